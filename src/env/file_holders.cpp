#include "env/file_holders.h"

#include <windows.h>

#include <restartmanager.h>

#include <cstddef>

#include "common/win_handles.h"
#include "env/wide_text.h"

namespace upd {
namespace {

// Enough to name the culprit; a file held by more programs is rare.
constexpr UINT kMaxHolders = 8;

using StartSessionFn = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
using RegisterResourcesFn = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT,
                                           LPCWSTR*);
using GetListFn = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, DWORD*);
using EndSessionFn = DWORD(WINAPI*)(DWORD);

template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

std::string ProgramsHoldingFile(const std::string& path) {
  // Loaded when needed: the library is not on every system and the updater imports only what
  // every system has.
  UniqueModule module(::LoadLibraryA("rstrtmgr.dll"));
  if (!module.IsValid()) return std::string();
  auto start = Entry<StartSessionFn>(module.Get(), "RmStartSession");
  auto registerFiles = Entry<RegisterResourcesFn>(module.Get(), "RmRegisterResources");
  auto getList = Entry<GetListFn>(module.Get(), "RmGetList");
  auto end = Entry<EndSessionFn>(module.Get(), "RmEndSession");
  if (!start || !registerFiles || !getList || !end) return std::string();
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (start(&session, 0, key) != ERROR_SUCCESS) return std::string();
  std::string holders;
  const std::wstring wide = WideFromAnsi(path);
  LPCWSTR files[] = {wide.c_str()};
  RM_PROCESS_INFO info[kMaxHolders];
  UINT needed = 0;
  UINT count = kMaxHolders;
  DWORD reasons = 0;
  if (!wide.empty() && registerFiles(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    DWORD status = getList(session, &needed, &count, info, &reasons);
    // With more holders than the array takes, nothing is filled in: their number is told.
    if (status == ERROR_SUCCESS) {
      for (UINT i = 0; i < count && i < kMaxHolders; ++i) {
        if (!holders.empty()) holders += ", ";
        holders += AnsiFromWide(info[i].strAppName) + " (process " +
                   std::to_string(info[i].Process.dwProcessId) + ")";
      }
    } else if (status == ERROR_MORE_DATA) {
      holders = std::to_string(needed) + " programs";
    }
  }
  end(session);
  return holders;
}

}  // namespace upd
