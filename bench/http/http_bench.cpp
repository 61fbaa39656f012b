// Measures the HTTP client (run by hand through bench/http/run.sh, which starts the servers
// and runs curl beside it):
//   http_bench fetch URL FILE [LIMIT]   one Download; prints bytes, seconds, rate
//   http_bench many URLPREFIX COUNT DIR [fresh]  Download of URLPREFIX0..COUNT-1 with one
//                                       client (fresh: a new client, so a new connection, per
//                                       file); median ms per file
//   http_bench raw PORT PATH [FILE]     bare loop of 64 KiB receives (each written to FILE)
//   http_bench stop URL FILE COUNT      Stop during the body; median ms until Download returns
//   http_bench handshake HOST PORT COUNT  connection set-up, plain TCP beside TLS; median ms
//   http_bench pace URL FILE LIMIT      one Download at LIMIT B/s, the file's growth and the
//                                       meter sampled every 5 ms from another thread: the
//                                       fewest and most bytes of 100 ms and 1 s windows and the
//                                       average (times the limit), the meter's error
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_download.h"
#include "net/connection.h"

namespace {

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER f;
  ::QueryPerformanceFrequency(&f);
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(f.QuadPart);
}

LARGE_INTEGER Now() {
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  return t;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Fetch(const char* url, const char* file, unsigned long limit) {
  upd::CHttpDownload http;
  if (limit != 0) http.SetSpeedLimit(static_cast<std::uint32_t>(limit));
  LARGE_INTEGER start = Now();
  int result = http.Download(url, file, true);
  double s = Seconds(start, Now());
  double bytes = http.BytesSoFar();
  std::printf("result %d bytes %.0f seconds %.3f rate %.0f B/s", result, bytes, s, bytes / s);
  if (limit != 0) std::printf(" limit %lu ratio %.4f", limit, bytes / s / limit);
  std::printf("\n");
  return result;
}

int Many(const char* prefix, int count, const char* dir, bool fresh) {
  std::unique_ptr<upd::CHttpDownload> client(new upd::CHttpDownload);
  std::vector<double> ms;
  int failed = 0;
  LARGE_INTEGER all = Now();
  for (int i = 0; i < count; ++i) {
    std::string url = std::string(prefix) + std::to_string(i);
    std::string file = std::string(dir) + "\\f" + std::to_string(i);
    LARGE_INTEGER start = Now();
    if (fresh) client.reset(new upd::CHttpDownload);
    if (client->Download(url.c_str(), file.c_str(), true) != 0) ++failed;
    ms.push_back(Seconds(start, Now()) * 1000);
  }
  std::printf("files %d failed %d median %.2f ms total %.2f s\n", count, failed, Median(ms),
              Seconds(all, Now()));
  return failed == 0 ? 0 : 1;
}

int Raw(int port, const char* path, const char* file) {
  upd::UniqueHandle out;
  if (file != nullptr) {
    out.Reset(::CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!out.IsValid()) return 1;
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = ::htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  std::string request =
      std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(s, request.data(), static_cast<int>(request.size()), 0);
  static char buffer[64 * 1024];
  double bytes = 0;
  LARGE_INTEGER start = Now();
  for (int n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) {
    bytes += n;
    DWORD written = 0;
    if (out.IsValid()) ::WriteFile(out.Get(), buffer, static_cast<DWORD>(n), &written, nullptr);
  }
  double sec = Seconds(start, Now());
  ::closesocket(s);
  std::printf("raw bytes %.0f seconds %.3f rate %.0f B/s\n", bytes, sec, bytes / sec);
  return 0;
}

int StopLatency(const char* url, const char* file, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    upd::CHttpDownload http;
    LARGE_INTEGER stopped = {};
    std::thread stopper([&] {
      ::Sleep(300);
      stopped = Now();
      http.Stop();
    });
    int result = http.Download(url, file, true);
    LARGE_INTEGER back = Now();
    stopper.join();
    if (result != 2) std::printf("run %d: result %d\n", i, result);
    ms.push_back(Seconds(stopped, back) * 1000);
  }
  std::printf("stops %d median %.2f ms max %.2f ms\n", count, Median(ms),
              *std::max_element(ms.begin(), ms.end()));
  return 0;
}

// Median set-up time of COUNT connections to HOST:PORT: TCP alone, then TCP and the TLS
// handshake with the certificate check.
int Handshakes(const char* host, int port, int count) {
  upd::StopSignal stop;
  upd::TunnelTimeouts timeouts;
  for (bool tls : {false, true}) {
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      upd::Connection connection;
      upd::Endpoint server{host, static_cast<unsigned short>(port), tls};
      LARGE_INTEGER start = Now();
      int opened =
          connection.Open(server, upd::Route(), timeouts, stop, upd::TlsTrust::BuiltIn(), "bench");
      ms.push_back(Seconds(start, Now()) * 1000);
      if (opened != upd::kTunnelOk) ++failed;
    }
    std::printf("%s connections %d failed %d median %.2f ms\n", tls ? "tls" : "tcp", count, failed,
                Median(ms));
  }
  return 0;
}

// The bytes of a download on disk: its temporary file while it grows, then the file.
double BytesOnDisk(const std::string& file) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  for (const std::string& path : {file + ".tmp", file}) {
    if (::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
      return data.nFileSizeLow;
    }
  }
  return 0;
}

struct PaceSample {
  double s;      // since Download began
  double bytes;  // on disk
  double meter;  // GetCurrentSpeed
};

// Bytes on disk at `s`, between the samples around it.
double BytesAt(const std::vector<PaceSample>& samples, double s) {
  auto after = std::lower_bound(samples.begin(), samples.end(), s,
                                [](const PaceSample& p, double t) { return p.s < t; });
  if (after == samples.begin()) return after->bytes;
  if (after == samples.end()) return samples.back().bytes;
  auto before = after - 1;
  double f = (s - before->s) / (after->s - before->s);
  return before->bytes + f * (after->bytes - before->bytes);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int Pace(const char* url, const char* file, unsigned long limit) {
  const std::string local(file);
  ::DeleteFileA(local.c_str());
  ::DeleteFileA((local + ".tmp").c_str());
  upd::CHttpDownload http;
  http.SetSpeedLimit(static_cast<std::uint32_t>(limit));
  std::vector<PaceSample> samples;
  samples.reserve(16384);
  std::atomic<bool> done{false};
  int result = -1;
  LARGE_INTEGER start = Now();
  std::thread worker([&] {
    result = http.Download(url, file, true);
    done = true;
  });
  // Until a little over a second after the end, to see the meter fall.
  double until = 1e9;
  for (;;) {
    double s = Seconds(start, Now());
    samples.push_back({s, BytesOnDisk(local), static_cast<double>(http.GetCurrentSpeed())});
    if (done && until > 1e8) until = s + 1.3;
    if (s >= until) break;
    ::Sleep(5);
  }
  worker.join();
  const double total = samples.back().bytes;
  double first = 0, last = 0;  // the first sample with bytes, the first with all of them
  for (const PaceSample& p : samples) {
    if (first == 0 && p.bytes > 0) first = p.s;
    if (p.bytes >= total) {
      last = p.s;
      break;
    }
  }
  const double rate = static_cast<double>(limit);
  std::printf("result %d bytes %.0f seconds %.3f limit %lu average %.4f x\n", result, total, last,
              limit, total / last / rate);
  for (double width : {0.1, 1.0}) {
    double fewest = 1e18, most = 0;
    for (const PaceSample& p : samples) {
      if (p.s < first + width || p.s > last) continue;
      double x = (p.bytes - BytesAt(samples, p.s - width)) / (rate * width);
      fewest = std::min(fewest, x);
      most = std::max(most, x);
    }
    std::printf("%4.0f ms windows: %.3f .. %.3f x the limit\n", width * 1000, fewest, most);
  }
  // The meter against the bytes that came during the second before each sample.
  std::vector<double> steady;
  double afterEnd = 0, afterSecond = 0;
  for (const PaceSample& p : samples) {
    if (p.s < first + 1.0) continue;
    double truth = p.bytes - BytesAt(samples, p.s - 1.0);
    if (p.s <= last) {
      // A second without a byte (bursts a second apart) counts as wholly wrong unless 0.
      steady.push_back(truth > 0 ? std::fabs(p.meter - truth) / truth : (p.meter > 0 ? 1 : 0));
    } else {
      afterEnd = std::max(afterEnd, std::fabs(p.meter - truth) / rate);
      if (p.s >= last + 1.0) afterSecond = std::max(afterSecond, p.meter);
    }
  }
  std::printf("meter error while receiving: median %.1f%% p95 %.1f%% max %.1f%% (%zu samples)\n",
              Percentile(steady, 0.5) * 100, Percentile(steady, 0.95) * 100,
              Percentile(steady, 1.0) * 100, steady.size());
  std::printf("meter after the end: error up to %.1f%% of the limit, %.0f B/s a second later\n",
              afterEnd * 100, afterSecond);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  int rc = 2;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fetch" && argc >= 4) {
    rc = Fetch(argv[2], argv[3], argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0);
  } else if (mode == "many" && argc >= 5) {
    rc = Many(argv[2], std::atoi(argv[3]), argv[4], argc > 5 && std::string(argv[5]) == "fresh");
  } else if (mode == "raw" && argc >= 4) {
    rc = Raw(std::atoi(argv[2]), argv[3], argc > 4 ? argv[4] : nullptr);
  } else if (mode == "handshake" && argc == 5) {
    rc = Handshakes(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  } else if (mode == "pace" && argc == 5) {
    rc = Pace(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
  } else if (mode == "stop" && argc == 5) {
    rc = StopLatency(argv[2], argv[3], std::atoi(argv[4]));
  } else {
    std::fprintf(stderr, "usage: see the head of http_bench.cpp\n");
  }
  ::WSACleanup();
  return rc;
}
