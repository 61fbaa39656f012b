// Figures for the socket: how late a cancel is noticed by a waiting receive, and how fast
// bytes and lines come through the ring on loopback. Everything stays in this process.
#include <winsock2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/win_handles.h"
#include "net/buf_socket.h"

namespace {

using upd::CBufSocket;

// A connected pair on 127.0.0.1: `client` dialled, `server` accepted.
bool MakePair(CBufSocket& client, CBufSocket& server) {
  // The listener is needed only until the connection is accepted and goes away on return. Port 0
  // lets the system pick a free port, which GetLocalAddress then reports for the dial.
  CBufSocket listener;
  unsigned short port = 0;
  char text[32] = {};
  if (!listener.Create(AF_INET, SOCK_STREAM, 0, upd::kListenerRingSize) || !listener.BindPort(0) ||
      !listener.Listen(1) || !listener.GetLocalAddress(text, sizeof text, &port) ||
      !client.Create(AF_INET, SOCK_STREAM, 0, upd::kTransferRingSize) ||
      !client.ConnectHost("127.0.0.1", port, 5000)) {
    return false;
  }
  // One thread can dial first and accept afterwards, because the system completes the connection
  // in the listen backlog.
  upd::UniqueSocket accepted = listener.Accept(nullptr, nullptr, nullptr, 5000);
  return accepted.IsValid() &&
         server.Create(AF_INET, SOCK_STREAM, 0, upd::kTransferRingSize, std::move(accepted));
}

void CancelLatency() {
  CBufSocket client, server;
  if (!MakePair(client, server)) return (void)std::puts("cancel: no loopback pair");
  // A manual-reset event stays signalled until it is reset, hence the ResetEvent at the start of
  // each round.
  upd::UniqueHandle cancel(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  client.SetCancelEvent(cancel.Get());
  std::vector<DWORD> latencies;
  for (int i = 0; i < 20; ++i) {
    ::ResetEvent(cancel.Get());
    DWORD signalledAt = 0;
    // The delay varies from round to round between 150 and 349 ms: i = 6 gives 150 + 222 % 200 =
    // 172.
    std::thread canceller([&] {
      ::Sleep(150 + 37 * i % 200);
      signalledAt = ::GetTickCount();
      ::SetEvent(cancel.Get());
    });
    char byte;
    // The server end sends nothing, so the wait is meant to end by the cancel event, well before
    // its 10 s limit.
    client.Recv(&byte, 1, 10000);
    DWORD returnedAt = ::GetTickCount();
    // The join must come before signalledAt is read, as the other thread writes it. The tick count
    // moves in steps of roughly 10 to 16 ms, so small latencies show up as 0 or one step.
    canceller.join();
    latencies.push_back(returnedAt - signalledAt);
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("cancel latency over %zu waits: min %lu ms, median %lu ms, max %lu ms\n",
              latencies.size(), static_cast<unsigned long>(latencies.front()),
              static_cast<unsigned long>(latencies[latencies.size() / 2]),
              static_cast<unsigned long>(latencies.back()));
}

void Throughput(bool lines) {
  CBufSocket client, server;
  if (!MakePair(client, server)) return (void)std::puts("throughput: no loopback pair");
  const int total = 64 << 20;
  std::string block(1 << 16, 'x');
  if (lines) {
    for (std::size_t i = 99; i < block.size(); i += 100) block[i] = '\n';  // 100-byte lines
  }
  // Sending needs its own thread: 64 MiB don't fit in the socket buffers, so a sender on the
  // receiving thread would block with nobody reading.
  std::thread sender([&] {
    for (int sent = 0; sent < total; sent += static_cast<int>(block.size())) {
      if (server.SendAll(block.data(), static_cast<int>(block.size()), 10000) !=
          static_cast<int>(block.size())) {
        break;
      }
    }
    // Closing ends the stream, so the receiver also finishes when sending broke off early.
    server.Close();
  });
  DWORD start = ::GetTickCount();
  long long received = 0;
  long long count = 0;
  std::vector<char> buffer(10240);
  for (long long i = 0; i < total && received < total; ++i) {
    // ReadLine's result gives no length here, so a line counts as its nominal 100 bytes.
    int n = lines ? (client.ReadLine(buffer.data(), 1024, 10000) == 0 ? 100 : -1)
                  : client.Read(buffer.data(), static_cast<int>(buffer.size()), 10000);
    if (n <= 0) break;
    received += n;
    ++count;
  }
  // At least 1 ms, so that the rate never divides by zero.
  DWORD elapsed = std::max<DWORD>(::GetTickCount() - start, 1);
  sender.join();
  std::printf("%s: %lld bytes in %lu ms = %.1f MB/s (%lld calls)\n",
              lines ? "ReadLine, 100-byte lines" : "Read, 10240-byte ring", received,
              static_cast<unsigned long>(elapsed), received / 1048576.0 / (elapsed / 1000.0),
              count);
}

}  // namespace

int main() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  CancelLatency();
  Throughput(false);
  Throughput(true);
  ::WSACleanup();
  return 0;
}
