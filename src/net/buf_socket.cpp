#include "net/buf_socket.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/text.h"
#include "common/win_handles.h"
#include "net/transfer_guard.h"

namespace upd {

namespace {

// A peer can make every receive after a read event fail with WSAEWOULDBLOCK; each of those
// restarts the wait, so the restarts are capped.
constexpr int kMaxWouldBlockRestarts = 50;

UniqueHandle NewWaitEvent() { return UniqueHandle(::CreateEventA(nullptr, FALSE, FALSE, nullptr)); }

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

CBufSocket::LookupFn g_lookup = HostByName;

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
  CBufSocket::LookupFn lookup = nullptr;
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
bool LookupOnThread(const char* host, DWORD timeout, unsigned long* address) {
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
  if (::WaitForSingleObject(thread.Get(), timeout) != WAIT_OBJECT_0) {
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

CBufSocket::~CBufSocket() { Close(); }

void CBufSocket::SetLookupForTest(LookupFn lookup) { g_lookup = lookup ? lookup : HostByName; }

bool CBufSocket::Select(SOCKET s, WSAEVENT event, long mask) {
  if (::WSAEventSelect(s, event, mask) == 0) return true;
  RecordLastError();
  return false;
}

bool CBufSocket::Create(int family, int type, int protocol, int ringCapacity, UniqueSocket existing,
                        DWORD flags) {
  if (!existing.IsValid()) {
    existing.Reset(::WSASocketA(family, type, protocol, nullptr, 0, flags));
    if (!existing.IsValid()) {
      RecordLastError();
      return false;
    }
  }
  if (type == SOCK_STREAM) {
    if (ringCapacity <= 0 || ringCapacity > kMaxRingSize) return false;
    if (!SetReuseAddress(existing.Get())) return false;
    std::unique_ptr<RecvRing> ring(new (std::nothrow) RecvRing);
    if (!ring) return false;
    ring->capacity = static_cast<std::size_t>(ringCapacity);
    ring->storage.reset(new (std::nothrow) unsigned char[ring->capacity]());
    ring->scratch.reset(new (std::nothrow) unsigned char[ring->capacity]());
    if (!ring->storage || !ring->scratch) return false;
    ring->socket = existing.Get();
    ring_ = std::move(ring);
  }
  socket_ = std::move(existing);
  return true;
}

int CBufSocket::Close() {
  ring_.reset();
  if (!socket_.IsValid()) return -1;
  return ::closesocket(socket_.Release());
}

unsigned long CBufSocket::Resolve(const char* host, DWORD timeout) {
  if (host == nullptr) return INADDR_NONE;
  unsigned long address = ::inet_addr(host);
  if (address != INADDR_NONE) return address;
  FlushResolverCache();
  if (IsNtPlatform() && LookupOnThread(host, timeout, &address)) return address;
  return g_lookup(host);
}

bool CBufSocket::ConnectHost(const char* host, unsigned short port, DWORD timeout) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = Resolve(host, timeout);
  if (address.sin_addr.s_addr == INADDR_NONE) {
    RecordLastError();
    return false;
  }
  return Connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address,
                 timeout);
}

bool CBufSocket::Connect(SOCKET s, const sockaddr* address, int addressLength, DWORD timeout) {
  UniqueHandle event = NewWaitEvent();
  if (!event.IsValid()) return false;
  if (!Select(s, event.Get(), FD_CONNECT)) return false;
  bool ok = true;
  if (::WSAConnect(s, address, addressLength, nullptr, nullptr, nullptr, nullptr) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      RecordLastError();
      ok = false;
    } else {
      HANDLE wait = event.Get();
      WSANETWORKEVENTS events = {};
      if (::WSAWaitForMultipleEvents(1, &wait, FALSE, timeout, TRUE) != WSA_WAIT_EVENT_0 ||
          ::WSAEnumNetworkEvents(s, wait, &events) != 0 ||
          (events.lNetworkEvents & FD_CONNECT) == 0) {
        RecordLastError();
        ok = false;
      } else if (events.iErrorCode[FD_CONNECT_BIT] != 0) {
        lastError_ = events.iErrorCode[FD_CONNECT_BIT];
        ok = false;
      }
    }
  }
  ::WSAEventSelect(s, event.Get(), 0);
  return ok;
}

int CBufSocket::Send(SOCKET s, const void* buffer, int length, DWORD timeout) {
  UniqueHandle event = NewWaitEvent();
  if (!event.IsValid()) return -1;
  WSABUF piece;
  piece.len = static_cast<u_long>(length);
  piece.buf = static_cast<char*>(const_cast<void*>(buffer));
  for (int restarts = 0; restarts <= kMaxWouldBlockRestarts; ++restarts) {
    DWORD sent = 0;
    if (::WSASend(s, &piece, 1, &sent, 0, nullptr, nullptr) == 0) return static_cast<int>(sent);
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      RecordLastError();
      return -1;
    }
    ::Sleep(kSocketPollMs);
    if (!Select(s, event.Get(), FD_WRITE | FD_CLOSE)) return -1;
    HANDLE wait = event.Get();
    WSANETWORKEVENTS events = {};
    bool writable =
        ::WSAWaitForMultipleEvents(1, &wait, FALSE, timeout, TRUE) == WSA_WAIT_EVENT_0 &&
        ::WSAEnumNetworkEvents(s, wait, &events) == 0 && events.lNetworkEvents != FD_CLOSE &&
        !(events.lNetworkEvents == FD_WRITE && events.iErrorCode[FD_WRITE_BIT] != 0);
    if (!writable) RecordLastError();
    ::WSAEventSelect(s, wait, 0);
    if (!writable) return -1;
  }
  return -1;
}

int CBufSocket::SendAll(const void* buffer, int length, DWORD timeout) {
  const char* bytes = static_cast<const char*>(buffer);
  int total = 0;
  while (total < length) {
    int sent = Send(socket_.Get(), bytes + total, length - total, timeout);
    if (sent <= 0) break;  // a send that takes nothing would loop for ever
    total += sent;
  }
  return total;
}

int CBufSocket::Recv(SOCKET s, void* buffer, int length, DWORD timeout) {
  // A cancel wins over data that is already waiting.
  if (cancelEvent_ != nullptr && ::WaitForSingleObject(cancelEvent_, 0) == WAIT_OBJECT_0) {
    RecordLastError();
    return -1;
  }
  WSABUF piece;
  piece.len = static_cast<u_long>(length);
  piece.buf = static_cast<char*>(buffer);
  DWORD received = 0;
  DWORD flags = 0;
  // Data already there costs one call; the event is set up only when there is none yet.
  // Connect and Accept leave every socket non-blocking, so this call never waits. A close
  // seen here goes through the event below, which tells it as before.
  if (::WSARecv(s, &piece, 1, &received, &flags, nullptr, nullptr) == 0) {
    if (received > 0) return static_cast<int>(received);
  } else if (::WSAGetLastError() != WSAEWOULDBLOCK) {
    RecordLastError();
    return -1;
  }
  UniqueHandle event = NewWaitEvent();
  if (!event.IsValid()) return -1;
  HANDLE waits[2] = {event.Get(), cancelEvent_};
  DWORD count = cancelEvent_ != nullptr ? 2 : 1;
  if (!Select(s, waits[0], FD_READ | FD_CLOSE)) return -1;
  for (int restarts = 0;; ++restarts) {
    // Wait for the data and the cancel together: data is taken as it arrives and a cancel
    // is noticed at once.
    DWORD start = ::GetTickCount();
    DWORD woke = WSA_WAIT_TIMEOUT;
    for (;;) {
      DWORD elapsed = ::GetTickCount() - start;
      if (elapsed >= timeout) break;
      woke = ::WSAWaitForMultipleEvents(count, waits, FALSE, timeout - elapsed, TRUE);
      if (woke != WSA_WAIT_IO_COMPLETION) break;
    }
    WSANETWORKEVENTS events = {};
    if (woke != WSA_WAIT_EVENT_0 || ::WSAEnumNetworkEvents(s, waits[0], &events) != 0 ||
        events.lNetworkEvents == FD_CLOSE ||
        (events.lNetworkEvents == FD_READ && events.iErrorCode[FD_READ_BIT] != 0)) {
      RecordLastError();
      ::WSAEventSelect(s, waits[0], 0);
      return -1;
    }
    ::WSAEventSelect(s, waits[0], 0);
    received = 0;
    flags = 0;
    if (::WSARecv(s, &piece, 1, &received, &flags, nullptr, nullptr) == 0) {
      return static_cast<int>(received);
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK || restarts == kMaxWouldBlockRestarts) {
      RecordLastError();
      return -1;
    }
    ::Sleep(kSocketPollMs);
    if (!Select(s, waits[0], FD_READ | FD_CLOSE)) return -1;
  }
}

int CBufSocket::FillRing(DWORD timeout) {
  if (!ring_) return 0;
  RecvRing& ring = *ring_;
  int got = Recv(ring.socket, ring.scratch.get(), static_cast<int>(ring.capacity - ring.buffered),
                 timeout);
  if (got <= 0) return got;
  std::size_t count = static_cast<std::size_t>(got);
  std::size_t first = std::min(count, ring.capacity - ring.writePos);
  std::memcpy(ring.storage.get() + ring.writePos, ring.scratch.get(), first);
  std::memcpy(ring.storage.get(), ring.scratch.get() + first, count - first);
  ring.writePos = (ring.writePos + count) % ring.capacity;
  ring.buffered += count;
  return got;
}

int CBufSocket::GetByte(DWORD timeout) {
  if (!ring_) return 256;
  if (ring_->buffered == 0 && FillRing(timeout) <= 0) return 256;
  RecvRing& ring = *ring_;
  int byte = ring.storage[ring.readPos];
  ring.readPos = (ring.readPos + 1) % ring.capacity;
  --ring.buffered;
  return byte;
}

int CBufSocket::ReadLine(char* buffer, int bufferSize, DWORD timeout) {
  if (!ring_ || buffer == nullptr || bufferSize <= 0) return -1;
  int stored = 0;
  bool sawLineFeed = false;
  // The time-out bounds the whole line, not each byte: a peer that sends a byte now and then
  // cannot hold a line open for ever.
  const Deadline deadline(::GetTickCount(), timeout);
  while (stored < bufferSize - 1) {
    DWORD left = deadline.Left(::GetTickCount());
    if (left == 0 && ring_->buffered == 0) return -1;
    int byte = GetByte(left);
    if (byte == 256) return -1;
    if (byte == '\n') {
      if (stored > 0 && buffer[stored - 1] == '\r') --stored;
      sawLineFeed = true;
      break;
    }
    buffer[stored++] = static_cast<char>(byte);
  }
  buffer[stored] = '\0';
  return sawLineFeed ? 0 : 1;
}

int CBufSocket::Read(void* buffer, int length, DWORD timeout) {
  if (!ring_ || length <= 0) return -1;
  if (ring_->buffered == 0 && FillRing(timeout) <= 0) return -1;
  RecvRing& ring = *ring_;
  std::size_t count = std::min(static_cast<std::size_t>(length), ring.buffered);
  std::size_t first = std::min(count, ring.capacity - ring.readPos);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, ring.storage.get() + ring.readPos, first);
  std::memcpy(out + first, ring.storage.get(), count - first);
  ring.readPos = (ring.readPos + count) % ring.capacity;
  ring.buffered -= count;
  return static_cast<int>(count);
}

bool CBufSocket::Bind(SOCKET s, const sockaddr* address, int addressLength) {
  if (::bind(s, address, addressLength) == 0) return true;
  RecordLastError();
  return false;
}

bool CBufSocket::BindPort(unsigned short port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_ANY);
  return Bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

bool CBufSocket::Listen(int backlog) {
  if (::listen(socket_.Get(), backlog) == 0) return true;
  RecordLastError();
  return false;
}

UniqueSocket CBufSocket::Accept(sockaddr* address, int* addressLength, HANDLE extraEvent,
                                DWORD timeout) {
  UniqueHandle event = NewWaitEvent();
  if (!event.IsValid()) return UniqueSocket();
  SOCKET listener = socket_.Get();
  HANDLE waits[2] = {event.Get(), extraEvent};
  if (!Select(listener, waits[0], FD_ACCEPT)) return UniqueSocket();
  UniqueSocket accepted(::WSAAccept(listener, address, addressLength, nullptr, 0));
  if (!accepted.IsValid()) {
    bool ready = false;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      RecordLastError();
    } else {
      DWORD count = extraEvent != nullptr ? 2 : 1;
      WSANETWORKEVENTS events = {};
      if (::WSAWaitForMultipleEvents(count, waits, FALSE, timeout, TRUE) != WSA_WAIT_EVENT_0 ||
          ::WSAEnumNetworkEvents(listener, waits[0], &events) != 0 ||
          (events.lNetworkEvents & FD_ACCEPT) == 0) {
        RecordLastError();
      } else if (events.iErrorCode[FD_ACCEPT_BIT] != 0) {
        lastError_ = events.iErrorCode[FD_ACCEPT_BIT];
      } else {
        ready = true;
      }
    }
    ::WSAEventSelect(listener, waits[0], 0);
    if (!ready) return UniqueSocket();
    accepted.Reset(::WSAAccept(listener, address, addressLength, nullptr, 0));
    if (!accepted.IsValid()) {
      RecordLastError();
      return UniqueSocket();
    }
  } else {
    ::WSAEventSelect(listener, waits[0], 0);
  }
  // An accepted socket inherits the listener's event binding; drop it before FIONBIO.
  ::WSAEventSelect(accepted.Get(), waits[0], 0);
  if (!SetBlocking(accepted.Get(), false) || !SetReuseAddress(accepted.Get())) {
    return UniqueSocket();
  }
  return accepted;
}

bool CBufSocket::GetLocalAddress(char* text, std::size_t textSize, unsigned short* port) {
  sockaddr_in address = {};
  int length = sizeof address;
  if (::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    RecordLastError();
    return false;
  }
  if (text != nullptr && textSize > 0) CopyText(text, textSize, ::inet_ntoa(address.sin_addr));
  if (port != nullptr) *port = ::ntohs(address.sin_port);
  return true;
}

bool CBufSocket::SetBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) == 0) return true;
  RecordLastError();
  return false;
}

bool CBufSocket::SetReuseAddress(SOCKET s) {
  int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) ==
      0) {
    return true;
  }
  RecordLastError();
  return false;
}

}  // namespace upd
