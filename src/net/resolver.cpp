#include "net/resolver.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/text.h"
#include "common/win_handles.h"

namespace upd {
namespace {

unsigned long HostByName(const char* host) {
  const hostent* entry = ::gethostbyname(host);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
      entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
    return INADDR_NONE;
  }
  in_addr address;
  std::memcpy(&address, entry->h_addr_list[0], sizeof address);
  return address.s_addr;
}

LookupFn g_lookup = HostByName;

void FlushResolverCache() {
  UniqueModule dnsapi(::LoadLibraryA("dnsapi.dll"));
  if (!dnsapi.IsValid()) return;
  using FlushFn = BOOL(WINAPI*)();
  FARPROC entry = ::GetProcAddress(dnsapi.Get(), "DnsFlushResolverCache");
  if (entry != nullptr) reinterpret_cast<FlushFn>(reinterpret_cast<void (*)()>(entry))();
}

// Everything the lookup thread uses is its own: a caller that stopped waiting may return
// and the library may be unloaded while the lookup still runs, so the thread keeps the
// module loaded and frees its job itself.
struct LookupJob {
  char host[256] = {};
  LookupFn lookup = nullptr;
  HMODULE module = nullptr;
};

DWORD WINAPI LookupThread(void* param) {
  std::unique_ptr<LookupJob> job(static_cast<LookupJob*>(param));
  DWORD address = job->lookup(job->host);
  HMODULE module = job->module;
  job.reset();
  if (module != nullptr) ::FreeLibraryAndExitThread(module, address);
  return address;
}

// The address, or false when the lookup could not run on a thread of its own.
bool LookupOnThread(const char* host, DWORD timeout, HANDLE cancel, unsigned long* address) {
  std::unique_ptr<LookupJob> job(new (std::nothrow) LookupJob);
  if (!job || !CopyText(job->host, host)) return false;
  job->lookup = g_lookup;
  ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCSTR>(&LookupThread), &job->module);
  HMODULE module = job->module;
  UniqueHandle thread(::CreateThread(nullptr, 0, LookupThread, job.get(), 0, nullptr));
  if (!thread.IsValid()) {
    if (module != nullptr) ::FreeLibrary(module);
    return false;
  }
  job.release();  // the thread owns it now
  const HANDLE waits[] = {thread.Get(), cancel};
  if (::WaitForMultipleObjects(cancel != nullptr ? 2 : 1, waits, FALSE, timeout) != WAIT_OBJECT_0) {
    *address = INADDR_NONE;  // abandoned: the thread ends on its own
    return true;
  }
  DWORD code = 0;
  if (!::GetExitCodeThread(thread.Get(), &code)) return false;
  *address = code;
  return true;
}

bool IsNtPlatform() {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
#ifdef _MSC_VER
#pragma warning(suppress : 4996)
#endif
  return ::GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

}  // namespace

void SetLookupForTest(LookupFn lookup) { g_lookup = lookup ? lookup : HostByName; }

unsigned long ResolveHost(const char* host, DWORD timeout, HANDLE cancel) {
  if (host == nullptr) return INADDR_NONE;
  unsigned long address = ::inet_addr(host);
  if (address != INADDR_NONE) return address;
  FlushResolverCache();
  if (IsNtPlatform() && LookupOnThread(host, timeout, cancel, &address)) return address;
  return g_lookup(host);
}

}  // namespace upd
