#include "net/buf_socket.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/text.h"
#include "common/win_handles.h"
#include "net/line_reader.h"
#include "net/resolver.h"

namespace upd {

namespace {

// A peer can make every receive after a read event fail with WSAEWOULDBLOCK; each of those
// restarts the wait, so the restarts are capped.
constexpr int kMaxWouldBlockRestarts = 50;

// One wait of a socket for network events: a fresh auto-reset event bound to the socket for
// the events asked, unbound (mask 0) before the socket is used again.
class SocketWait {
 public:
  explicit SocketWait(SOCKET s)
      : socket_(s), event_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  // Runs before event_ is destroyed, so the socket is never left bound to a closed handle.
  ~SocketWait() { Unbind(); }
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

  bool Bind(long mask) {
    // WSAEventSelect also switches the socket to non-blocking mode, and unbinding does not switch
    // it back. The callers rely on this: their connect or accept returns at once instead of
    // hanging past the time-out.
    bound_ = event_.IsValid() && ::WSAEventSelect(socket_, event_.Get(), mask) == 0;
    return bound_;
  }
  void Unbind() {
    if (bound_) ::WSAEventSelect(socket_, event_.Get(), 0);
    bound_ = false;
  }
  // Waits up to `timeout` for the bound events, or for `extra` when given; true, with the
  // socket's events enumerated, only when the socket's event fired. Unbinds either way.
  bool Wait(DWORD timeout, HANDLE extra, WSANETWORKEVENTS& events) {
    HANDLE waits[2] = {event_.Get(), extra};
    DWORD count = extra != nullptr ? 2 : 1;
    DWORD start = ::GetTickCount();
    DWORD woke = WSA_WAIT_TIMEOUT;
    for (;;) {
      // Alertable: an I/O completion routine ending the wait is no answer; wait on.
      DWORD elapsed = ::GetTickCount() - start;
      // The unsigned difference stays right when the tick count wraps. A time-out of 0 ends here
      // without a wait and counts as timed out.
      if (timeout != INFINITE && elapsed >= timeout) break;
      // Only the rest of the time-out is passed on: with 1000 ms asked and a completion routine
      // after 300 ms, the next wait gets 700 ms.
      woke = ::WSAWaitForMultipleEvents(count, waits, FALSE,
                                        timeout == INFINITE ? INFINITE : timeout - elapsed, TRUE);
      if (woke != WSA_WAIT_IO_COMPLETION) break;
    }
    // Cleared first, so a caller finds no events after a time-out or a signalled `extra`.
    events = WSANETWORKEVENTS();
    // Index 0 is the socket's event; `extra` at index 1 wakes the wait but reads as false. If both
    // are signalled the lower index is reported, so the socket wins.
    bool fired =
        woke == WSA_WAIT_EVENT_0 && ::WSAEnumNetworkEvents(socket_, event_.Get(), &events) == 0;
    Unbind();
    return fired;
  }

 private:
  SOCKET socket_;
  UniqueHandle event_;
  bool bound_ = false;
};

bool SetBlockingOf(SOCKET s, bool blocking) {
  // FIONBIO takes the opposite sense: nonzero means non-blocking. The call fails while an event is
  // still bound to the socket, so unbind first.
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

bool SetReuseAddressOf(SOCKET s) {
  int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) ==
         0;
}

}  // namespace

CBufSocket::~CBufSocket() { Close(); }

bool CBufSocket::Create(int family, int type, int protocol, int ringCapacity, UniqueSocket existing,
                        DWORD flags) {
  // `existing` owns the socket until the last step, whether opened here or adopted, so each early
  // return below closes it.
  if (!existing.IsValid()) {
    existing.Reset(::WSASocketA(family, type, protocol, nullptr, 0, flags));
    if (!existing.IsValid()) {
      RecordLastError();
      return false;
    }
  }
  if (type == SOCK_STREAM) {
    if (ringCapacity <= 0 || ringCapacity > kMaxRingSize) return false;
    if (!SetReuseAddressOf(existing.Get())) {
      RecordLastError();
      return false;
    }
    // The nothrow forms turn a lack of memory into a false result instead of an exception.
    std::unique_ptr<RecvRing> ring(new (std::nothrow) RecvRing);
    if (!ring) return false;
    ring->capacity = static_cast<std::size_t>(ringCapacity);
    ring->storage.reset(new (std::nothrow) unsigned char[ring->capacity]());
    if (!ring->storage) return false;
    // Stored only after the last step that can fail, so a failed Create leaves no ring without its
    // socket.
    ring_ = std::move(ring);
  }
  socket_ = std::move(existing);
  return true;
}

CBufSocket::Idle CBufSocket::IdleInput() const {
  if (!IsOpen()) return Idle::kClosed;
  if (ring_ && ring_->buffered > 0) return Idle::kBytes;
  // The socket is non-blocking (WSAEventSelect made it so): a peek returns at once.
  char byte = 0;
  int got = ::recv(socket_.Get(), &byte, 1, MSG_PEEK);
  if (got > 0) return Idle::kBytes;
  if (got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return Idle::kQuiet;
  return Idle::kClosed;
}

int CBufSocket::Close() {
  ring_.reset();
  if (!socket_.IsValid()) return -1;
  // Release gives up ownership first, so the handle is closed once and closesocket's result can
  // still be returned.
  return ::closesocket(socket_.Release());
}

bool CBufSocket::ConnectHost(const char* host, unsigned short port, DWORD timeout) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ResolveHost(host, timeout, cancelEvent_);
  if (address.sin_addr.s_addr == INADDR_NONE) {
    RecordLastError();
    return false;
  }
  return Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout);
}

bool CBufSocket::Connect(const sockaddr* address, int addressLength, DWORD timeout) {
  SocketWait wait(socket_.Get());
  // Bound before connecting, for two reasons: the socket becomes non-blocking, so WSAConnect
  // cannot hang, and the outcome cannot slip by before the event is listening.
  if (!wait.Bind(FD_CONNECT)) {
    RecordLastError();
    return false;
  }
  if (::WSAConnect(socket_.Get(), address, addressLength, nullptr, nullptr, nullptr, nullptr) ==
      0) {
    return true;
  }
  // WSAEWOULDBLOCK only means that the connect is under way; other codes are final.
  if (::WSAGetLastError() != WSAEWOULDBLOCK) {
    RecordLastError();
    return false;
  }
  WSANETWORKEVENTS events;
  if (!wait.Wait(timeout, nullptr, events) || (events.lNetworkEvents & FD_CONNECT) == 0) {
    RecordLastError();
    return false;
  }
  // FD_CONNECT also fires for a refused or unreachable peer. The reason is then in the event
  // record, not in WSAGetLastError, so it is stored by hand.
  if (events.iErrorCode[FD_CONNECT_BIT] != 0) {
    lastError_ = events.iErrorCode[FD_CONNECT_BIT];
    return false;
  }
  return true;
}

// Tries first and waits only after WSAEWOULDBLOCK. The time-out bounds each wait, not the whole
// call, which may make up to 51 attempts with a pause before each wait.
int CBufSocket::Send(const void* buffer, int length, DWORD timeout) {
  WSABUF piece;
  piece.len = static_cast<u_long>(length);
  piece.buf = static_cast<char*>(const_cast<void*>(buffer));
  for (int restarts = 0; restarts <= kMaxWouldBlockRestarts; ++restarts) {
    DWORD sent = 0;
    if (::WSASend(socket_.Get(), &piece, 1, &sent, 0, nullptr, nullptr) == 0) {
      // May be less than `length`; SendAll exists to send the rest.
      return static_cast<int>(sent);
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      RecordLastError();
      return -1;
    }
    ::Sleep(kSocketPollMs);
    SocketWait wait(socket_.Get());
    WSANETWORKEVENTS events;
    // The comparisons are exact on purpose: FD_CLOSE together with FD_WRITE is no failure yet, and
    // the next WSASend decides.
    if (!wait.Bind(FD_WRITE | FD_CLOSE) || !wait.Wait(timeout, nullptr, events) ||
        events.lNetworkEvents == FD_CLOSE ||
        (events.lNetworkEvents == FD_WRITE && events.iErrorCode[FD_WRITE_BIT] != 0)) {
      RecordLastError();
      return -1;
    }
  }
  return -1;
}

int CBufSocket::SendAll(const void* buffer, int length, DWORD timeout) {
  const char* bytes = static_cast<const char*>(buffer);
  int total = 0;
  while (total < length) {
    // Each round continues after the bytes already taken: of 1000 bytes, a first send of 600
    // leaves 400 for the next. The time-out starts afresh with each one.
    int sent = Send(bytes + total, length - total, timeout);
    if (sent <= 0) break;  // a send that takes nothing would loop for ever
    total += sent;
  }
  return total;
}

// Goes past the ring, so a direct call while the ring still holds bytes would return later data
// before earlier data. Read and FillRing call it where that order is kept.
int CBufSocket::Recv(void* buffer, int length, DWORD timeout) {
  // A cancel wins over data that is already waiting.
  if (cancelEvent_ != nullptr && ::WaitForSingleObject(cancelEvent_, 0) == WAIT_OBJECT_0) {
    RecordLastError();
    return -1;
  }
  const SOCKET s = socket_.Get();
  WSABUF piece;
  piece.len = static_cast<u_long>(length);
  piece.buf = static_cast<char*>(buffer);
  DWORD received = 0;
  DWORD flags = 0;
  // Data already there costs one call; the event is set up only when there is none yet.
  // Connect and Accept leave every socket non-blocking, so this call never waits. A close
  // seen here goes through the event below, which tells it as before.
  if (::WSARecv(s, &piece, 1, &received, &flags, nullptr, nullptr) == 0) {
    // Zero bytes mean that the peer closed; the code then falls through to the wait loop.
    if (received > 0) return static_cast<int>(received);
  } else if (::WSAGetLastError() != WSAEWOULDBLOCK) {
    RecordLastError();
    return -1;
  }
  for (int restarts = 0;; ++restarts) {
    // The data and the cancel are waited for together: data is taken as it arrives and a
    // cancel is noticed at once.
    SocketWait wait(s);
    WSANETWORKEVENTS events;
    // Only a lone FD_CLOSE is a failure. When FD_READ comes with it, the peer closed after sending
    // and the remaining data must still be received.
    if (!wait.Bind(FD_READ | FD_CLOSE) || !wait.Wait(timeout, cancelEvent_, events) ||
        events.lNetworkEvents == FD_CLOSE ||
        (events.lNetworkEvents == FD_READ && events.iErrorCode[FD_READ_BIT] != 0)) {
      RecordLastError();
      return -1;
    }
    // WSARecv reads `flags` as well as writing it, so what the previous call left there must not
    // be passed back in.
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
  }
}

// Receives into one unbroken stretch of storage. With capacity 10, readPos 3, writePos 7 and 4
// bytes buffered, the room is 10 - 7 = 3; once wrapped, with readPos 6, writePos 2 and 6 buffered,
// it is 10 - 6 = 4, up to the read position.
int CBufSocket::FillRing(DWORD timeout) {
  if (!ring_) return 0;
  RecvRing& ring = *ring_;
  // Starting over at 0 makes the whole capacity available in one piece.
  if (ring.buffered == 0) ring.readPos = ring.writePos = 0;
  // The free space that follows the write position in one piece.
  std::size_t room = ring.writePos >= ring.readPos && ring.buffered < ring.capacity
                         ? ring.capacity - ring.writePos
                         : ring.capacity - ring.buffered;
  // A full ring has equal positions, just like an empty one; `buffered` tells them apart.
  if (room == 0) return 0;
  int got = Recv(ring.storage.get() + ring.writePos, static_cast<int>(room), timeout);
  if (got <= 0) return got;
  // A write that ends exactly at the end of the storage wraps to 0, so the position always stays
  // below the capacity.
  ring.writePos = (ring.writePos + static_cast<std::size_t>(got)) % ring.capacity;
  ring.buffered += static_cast<std::size_t>(got);
  return got;
}

int CBufSocket::GetByte(DWORD timeout) {
  if (!ring_) return kNoByte;
  // Refills only when empty, so buffered bytes are handed out without a receive call. Time-out,
  // cancel, close and error all come out as kNoByte.
  if (ring_->buffered == 0 && FillRing(timeout) <= 0) return kNoByte;
  RecvRing& ring = *ring_;
  int byte = ring.storage[ring.readPos];
  ring.readPos = (ring.readPos + 1) % ring.capacity;
  --ring.buffered;
  return byte;
}

int CBufSocket::ReadLine(char* buffer, int bufferSize, DWORD timeout) {
  if (!ring_) return -1;
  return ReadLineFrom(*this, buffer, bufferSize, timeout);
}

int CBufSocket::Read(void* buffer, int length, DWORD timeout) {
  if (!ring_ || length <= 0) return -1;
  RecvRing& ring = *ring_;
  if (ring.buffered == 0) {
    // Going past the ring keeps the order because it is empty here. An ask of 65536 bytes with a
    // ring of 10240 saves a copy and is not cut to the ring's size.
    if (static_cast<std::size_t>(length) >= ring.capacity) {
      int got = Recv(buffer, length, timeout);
      return got > 0 ? got : -1;
    }
    if (FillRing(timeout) <= 0) return -1;
  }
  std::size_t count = std::min(static_cast<std::size_t>(length), ring.buffered);
  // The data may run past the end of the storage. With capacity 10, readPos 8, 5 bytes buffered
  // and an ask of 4, `first` is 2: bytes 8 and 9 are copied, then 0 and 1, leaving readPos 2 and 1
  // byte buffered.
  std::size_t first = std::min(count, ring.capacity - ring.readPos);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, ring.storage.get() + ring.readPos, first);
  std::memcpy(out + first, ring.storage.get(), count - first);
  ring.readPos = (ring.readPos + count) % ring.capacity;
  ring.buffered -= count;
  return static_cast<int>(count);
}

bool CBufSocket::Bind(const sockaddr* address, int addressLength) {
  if (::bind(socket_.Get(), address, addressLength) == 0) return true;
  RecordLastError();
  return false;
}

bool CBufSocket::BindPort(unsigned short port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_ANY);
  return Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

bool CBufSocket::Listen(int backlog) {
  if (::listen(socket_.Get(), backlog) == 0) return true;
  RecordLastError();
  return false;
}

UniqueSocket CBufSocket::Accept(sockaddr* address, int* addressLength, HANDLE extraEvent,
                                DWORD timeout) {
  const SOCKET listener = socket_.Get();
  SocketWait wait(listener);
  // Makes the listener non-blocking, so the WSAAccept below returns at once when no connection is
  // queued.
  if (!wait.Bind(FD_ACCEPT)) {
    RecordLastError();
    return UniqueSocket();
  }
  // A connection already queued is taken without a wait, even if `extraEvent` is signalled.
  UniqueSocket accepted(::WSAAccept(listener, address, addressLength, nullptr, 0));
  if (!accepted.IsValid()) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      RecordLastError();
      return UniqueSocket();
    }
    WSANETWORKEVENTS events;
    if (!wait.Wait(timeout, extraEvent, events) || (events.lNetworkEvents & FD_ACCEPT) == 0) {
      RecordLastError();
      return UniqueSocket();
    }
    if (events.iErrorCode[FD_ACCEPT_BIT] != 0) {
      lastError_ = events.iErrorCode[FD_ACCEPT_BIT];
      return UniqueSocket();
    }
    // The event only announces a connection; the client may be gone by now, and that is a failure
    // rather than a new wait.
    accepted.Reset(::WSAAccept(listener, address, addressLength, nullptr, 0));
    if (!accepted.IsValid()) {
      RecordLastError();
      return UniqueSocket();
    }
  }
  wait.Unbind();
  // An accepted socket inherits the listener's event binding; drop it before FIONBIO.
  ::WSAEventSelect(accepted.Get(), nullptr, 0);
  // On failure `accepted` closes the new socket as it goes out of scope.
  if (!SetBlockingOf(accepted.Get(), false) || !SetReuseAddressOf(accepted.Get())) {
    RecordLastError();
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
  // inet_ntoa returns a buffer that its next call on this thread overwrites, so the text is copied
  // at once. Either output may be null when the caller does not need it.
  if (text != nullptr && textSize > 0) CopyText(text, textSize, ::inet_ntoa(address.sin_addr));
  // After BindPort(0) this is how to learn which port the system chose.
  if (port != nullptr) *port = ::ntohs(address.sin_port);
  return true;
}

// Blocking mode lasts only until the next method that binds an event, since WSAEventSelect makes
// the socket non-blocking again.
bool CBufSocket::SetBlocking(bool blocking) {
  if (SetBlockingOf(socket_.Get(), blocking)) return true;
  RecordLastError();
  return false;
}

bool CBufSocket::SetReuseAddress() {
  if (SetReuseAddressOf(socket_.Get())) return true;
  RecordLastError();
  return false;
}

}  // namespace upd
