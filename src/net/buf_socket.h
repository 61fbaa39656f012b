// The one TCP socket of the transfer clients: non-blocking WinSock calls, each wait bounded
// by the caller's time-out through a short-lived WSAEventSelect event, the receive wait also
// cut short by a cancel event another thread signals. A receive ring serves text lines and
// blocks of data without a receive call per byte.
#pragma once

#include <winsock2.h>

#include <cstddef>
#include <memory>

#include "net/socket_traits.h"

namespace upd {

// Ring sizes the clients use, and the cap on any ring.
constexpr int kTransferRingSize = 10240;
constexpr int kListenerRingSize = 4096;
constexpr int kMaxRingSize = 1 << 20;
// What the clients ask for per read of a file's body: under Wine every receive costs a server
// round trip, so a fast link needs large reads, which go past the ring into the caller's buffer.
constexpr int kBodyReadSize = 256 * 1024;

// Back-off after WSAEWOULDBLOCK: before a send waits, and when a read event brought nothing.
constexpr DWORD kSocketPollMs = 100;

// Receive buffer of one open stream socket. It is refilled only when it is empty, so a
// refill receives straight into the storage from its start.
struct RecvRing {
  std::size_t capacity = 0;
  std::unique_ptr<unsigned char[]> storage;
  std::size_t buffered = 0;
  std::size_t readPos = 0;
  std::size_t writePos = 0;
};

class CBufSocket {
 public:
  CBufSocket() = default;
  virtual ~CBufSocket();
  CBufSocket(const CBufSocket&) = delete;
  CBufSocket& operator=(const CBufSocket&) = delete;

  // The owner's stop event (not owned); only the receive wait looks at it.
  void SetCancelEvent(HANDLE cancel) { cancelEvent_ = cancel; }
  HANDLE CancelEvent() const { return cancelEvent_; }

  bool IsOpen() const { return socket_.IsValid(); }
  // What came in since the last read, looked at without waiting or taking anything: bytes
  // (in the ring or the system's buffer), the peer's close (or an error), or nothing. With no
  // request outstanding, only kQuiet leaves the connection fit for the next one.
  enum class Idle { kQuiet, kBytes, kClosed };
  Idle IdleInput() const;

  // Opens a new socket (WSASocketA) or, when `existing` holds one, adopts it. Stream sockets
  // get SO_REUSEADDR and a ring of `ringCapacity` bytes. Does not close a socket already held:
  // callers Close first. On failure the object is left closed (an adopted socket is closed).
  bool Create(int family, int type, int protocol, int ringCapacity,
              UniqueSocket existing = UniqueSocket(), DWORD flags = WSA_FLAG_OVERLAPPED);
  // closesocket's result, or -1 when nothing was open. Releases the ring.
  int Close();

  // Resolves `host` (net/resolver.h) and connects to it.
  bool ConnectHost(const char* host, unsigned short port, DWORD timeout);
  bool Connect(const sockaddr* address, int addressLength, DWORD timeout);

  // Bytes the system accepted (>= 0) or -1.
  int Send(const void* buffer, int length, DWORD timeout);
  // Total sent; smaller than `length` when a Send failed.
  int SendAll(const void* buffer, int length, DWORD timeout);
  // Bytes received (> 0), 0 for an orderly close reported by the receive itself, -1 on
  // time-out, cancel or error (also for a peer that closed with nothing left to read).
  int Recv(void* buffer, int length, DWORD timeout);

  // One Recv into the ring's free space; its result, or 0 without a ring.
  int FillRing(DWORD timeout);
  // Next byte 0..255, or 256 when nothing could be had.
  int GetByte(DWORD timeout);
  // 0: a whole line (without "\n" and a "\r" right before it), 1: the buffer filled first
  // (the rest comes with the next call), -1: no ring or no byte (the partial line is lost).
  int ReadLine(char* buffer, int bufferSize, DWORD timeout);
  // 1..length bytes, receiving at most once; -1 when nothing could be had. What the ring
  // holds comes first; with an empty ring, an ask of at least the ring's size is received
  // straight into `buffer`.
  int Read(void* buffer, int length, DWORD timeout);

  bool Bind(const sockaddr* address, int addressLength);
  // Binds to INADDR_ANY and `port` (0: the system chooses).
  bool BindPort(unsigned short port);
  bool Listen(int backlog);
  // The accepted socket (non-blocking, SO_REUSEADDR), or an empty owner. A signalled
  // `extraEvent` ends the wait as a failure.
  UniqueSocket Accept(sockaddr* address, int* addressLength, HANDLE extraEvent, DWORD timeout);
  // Local IPv4 address as dotted-decimal text (terminated, cut to `textSize`) and port in
  // host order.
  bool GetLocalAddress(char* text, std::size_t textSize, unsigned short* port);

  bool SetBlocking(bool blocking);
  bool SetReuseAddress();

  int GetError() const { return lastError_; }
  void SetError(int code) { lastError_ = code; }

 private:
  void RecordLastError() { lastError_ = ::WSAGetLastError(); }

  HANDLE cancelEvent_ = nullptr;
  UniqueSocket socket_;
  std::unique_ptr<RecvRing> ring_;
  int lastError_ = 0;
};

}  // namespace upd
