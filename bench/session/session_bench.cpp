// Update runs through the real DLL, loaded as a launcher does, against a server tree this
// program writes into nginx's docroot.
//   session_bench full DOCROOT URL WORK FILES MEGABYTES [DOWNLOADS]
//                                                         a full update of FILES files, the
//                                                         downloads in WORK\down\ or DOWNLOADS
//   session_bench small DOCROOT URL WORK FILES [BYTES]  a full update of FILES files of BYTES
//                                                         (1024) in one folder, per file
//   session_bench cancel DOCROOT URL WORK ROUNDS          Update_Cancel to Update_Start's return
//   session_bench idle DOCROOT URL WORK FILES             a run with nothing to do on a
//                                                         tree and client run.sh made
//   session_bench tree DOCROOT URL WORK FILES [repeated]  a full update of FILES files of 4 KiB
//                                                         in folders of ten; "repeated": the
//                                                         same ten names in every folder
//   session_bench signed DOCROOT URL WORK FILES MEGABYTES KEYFILE SIGNED_DLL
//                                                         the full update unsigned with the
//                                                         product DLL, then signed with a DLL
//                                                         that trusts KEYFILE's key
//   session_bench mirrors DOCROOT URL WORK FILES MEGABYTES MIRRORS LABEL=PRIMARY...
//                                                         the full update with update2.ini
//                                                         naming MIRRORS (comma-separated),
//                                                         from each PRIMARY in turn ("%d" in
//                                                         it: the round), three rounds
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "index/crc32.h"
#include "index/index_pack.h"
#include "sign.h"
#include "update_api.h"

namespace {

struct Dll {
  HMODULE module = nullptr;
  Update_InitFn init = nullptr;
  Update_UnInitFn uninit = nullptr;
  Update_StartFn start = nullptr;
  Update_CancelFn cancel = nullptr;
};

template <typename Fn>
bool Bind(HMODULE m, const char* name, Fn& fn) {
  FARPROC p = ::GetProcAddress(m, name);
  std::memcpy(&fn, &p, sizeof fn);
  return p != nullptr;
}

bool Load(Dll& d, const char* path = "UpdateDLL.dll") {
  d.module = ::LoadLibraryA(path);
  return d.module && Bind(d.module, "Update_Init", d.init) &&
         Bind(d.module, "Update_UnInit", d.uninit) && Bind(d.module, "Update_Start", d.start) &&
         Bind(d.module, "Update_Cancel", d.cancel);
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

std::string Bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return s;
}

std::string Crc(const std::string& b) { return std::to_string(upd::Crc32(0, b.data(), b.size())); }

std::string Sha256(const std::string& b) {
  upd::publisher::Sha256Stream hash;
  upd::Sha256Digest digest{};
  hash.Add(b.data(), b.size());
  hash.Finish(&digest);
  return upd::HexText(digest);
}

enum class Layout { kFlat, kFolders, kRepeatedNames };

// update2.ini, increment.txt, index.dat and the files under DOCROOT\bench\base100\: named
// f<i>.dat in one folder, or in folders d<i/10>\ as f<i>.dat or (repeated) f<i%10>.dat. With
// `key` also the "SHA256" keys and the three signatures (the data files are written only when
// `writeFiles`).
void Publish(const std::string& docroot, const std::vector<std::string>& files,
             Layout layout = Layout::kFlat, const upd::publisher::SigningKey* key = nullptr,
             bool writeFiles = true) {
  std::string root = docroot + "\\bench\\";
  ::CreateDirectoryA(root.c_str(), nullptr);
  ::CreateDirectoryA((root + "base100").c_str(), nullptr);
  Write(root + "update2.ini", "[base100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=3\r\n");
  Write(root + "base100\\increment.txt", "; none\r\n");
  std::string index = "[Version]\r\nVersion=7\r\nMajorVersion=1\r\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t shown = layout == Layout::kRepeatedNames ? i % 10 : i;
    std::string name = "f" + std::to_string(shown) + ".dat";
    std::string folder = layout == Layout::kFlat ? "" : "d" + std::to_string(i / 10);
    index += "[" + (folder.empty() ? name : folder + "/" + name) +
             "]\r\nUpdateFileFlag=TRUE\r\nFileName=" + name +
             "\r\nFileSize=" + std::to_string(files[i].size()) +
             "\r\nVersion=1\r\nCRC=" + Crc(files[i]) +
             "\r\nReboot=FALSE\r\nBelong=1\r\nFileRelate=1\r\n";
    if (key) index += "SHA256=" + Sha256(files[i]) + "\r\n";
    if (!folder.empty()) {
      index += "RemotePath=" + folder + "/\r\nLocalPath=%PROGRAMDIR\\" + folder + "\\\r\n";
      ::CreateDirectoryA((root + "base100\\" + folder).c_str(), nullptr);
      folder += "\\";
    }
    if (writeFiles) Write(root + "base100\\" + folder + name, files[i]);
  }
  const std::string container = upd::PackIndexFile(index);
  Write(root + "base100\\index.dat", container);
  if (!key) return;
  const std::int32_t expires = upd::publisher::TodayDayNumber() + 30;
  auto sign = [&](const std::string& name, const std::string& bytes) {
    std::string path = root + name + ".sig";
    for (char& c : path) c = c == '/' ? '\\' : c;
    Write(path, upd::publisher::SignDescriptor(*key, bytes, name, 7, expires));
  };
  sign("update2.ini", "[base100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=3\r\n");
  sign("base100/increment.txt", "; none\r\n");
  sign("base100/index.dat", container);
}

std::atomic<DWORD> g_progressTick{0};
// Ticks of 3/100 (index processed), 4/100 (downloads checked) and 6/0 (installation begins).
DWORD g_indexTick = 0, g_downloadedTick = 0, g_installTick = 0;
int UPDATE_CALL Notify(unsigned int message, int param) {
  DWORD now = ::GetTickCount();
  if (message == UPDATE_MSG_TRANSFER_PROGRESS && g_progressTick == 0) g_progressTick = now;
  if (message == UPDATE_MSG_INDEX && param == 100) g_indexTick = now;
  if (message == UPDATE_MSG_DOWNLOAD && param == 100) g_downloadedTick = now;
  if (message == UPDATE_MSG_INSTALL && param == 0) g_installTick = now;
  return 0;
}

UpdateInitParams Params(const std::string& url, const std::string& work) {
  UpdateInitParams p;
  std::memset(&p, 0, sizeof p);
  std::strcpy(p.versionSection, "Bench");
  p.clientProtocol = -1;
  p.packageMode = 3;
  p.maxAttempts = 3;
  p.speedLimit = 1 << 30;
  p.notify = &Notify;
  p.logEnabled = 1;
  std::snprintf(p.serverUrl, sizeof p.serverUrl, "%s/bench/", url.c_str());
  std::snprintf(p.downloadFolder, sizeof p.downloadFolder, "%s\\down\\", work.c_str());
  std::snprintf(p.programFolder, sizeof p.programFolder, "%s\\game\\", work.c_str());
  ::CreateDirectoryA(work.c_str(), nullptr);
  ::CreateDirectoryA(p.programFolder, nullptr);
  ::CreateDirectoryA((std::string(p.programFolder) + "log").c_str(), nullptr);
  return p;
}

// The session keeps version.cfg beside the executable; the index selects its files for a
// client without one.
void ForgetInstalledVersion() {
  char exe[MAX_PATH];
  ::GetModuleFileNameA(nullptr, exe, sizeof exe);
  std::string path = exe;
  ::DeleteFileA((path.substr(0, path.rfind('\\') + 1) + "version.cfg").c_str());
  ::DeleteFileA((path.substr(0, path.rfind('\\') + 1) + "release.cfg").c_str());
}

// CPU time of this process (both threads of a run) in ms: steadier than the wall clock on a
// machine busy with other work.
DWORD CpuMs() {
  FILETIME created, exited, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000;
  };
  return static_cast<DWORD>(ms(kernel) + ms(user));
}

int Run(Dll& d, const UpdateInitParams& p) {
  ForgetInstalledVersion();
  d.init(p);
  int r = d.start();
  d.uninit();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: session_bench full|cancel|idle DOCROOT URL WORK N [MB]\n");
    return 2;
  }
  std::string mode = argv[1], docroot = argv[2], url = argv[3], work = argv[4];
  int n = std::atoi(argv[5]);
  Dll d;
  if (!Load(d)) return 3;
  UpdateInitParams p = Params(url, work);

  if (mode == "full") {
    std::size_t total = static_cast<std::size_t>(std::atoi(argc > 6 ? argv[6] : "300")) << 20;
    // Downloads on another volume than the client are copied at install, not moved.
    if (argc > 7) std::snprintf(p.downloadFolder, sizeof p.downloadFolder, "%s\\", argv[7]);
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) files.push_back(Bytes(total / n, i));
    Publish(docroot, files);
    DWORD begin = ::GetTickCount();
    int r = Run(d, p);
    DWORD end = ::GetTickCount();
    std::printf(
        "full update: %d files, %zu MB, result %d, %lu ms (descriptors and index %lu, "
        "downloads with their CRC check %lu, installation %lu)\n",
        n, total >> 20, r, end - begin, g_indexTick - begin, g_downloadedTick - g_indexTick,
        end - g_installTick);
  } else if (mode == "small") {
    const std::size_t size = static_cast<std::size_t>(argc > 6 ? std::atoi(argv[6]) : 1024);
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) files.push_back(Bytes(size, i));
    Publish(docroot, files);
    DWORD begin = ::GetTickCount();
    int r = Run(d, p);
    DWORD end = ::GetTickCount();
    std::printf(
        "small files: %d of %zu bytes, result %d, %lu ms, %.2f ms per file (downloads with "
        "their CRC check %.2f ms per file, installation %.2f)\n",
        n, size, r, end - begin, static_cast<double>(end - begin) / n,
        static_cast<double>(g_downloadedTick - g_indexTick) / n,
        static_cast<double>(end - g_installTick) / n);
  } else if (mode == "signed" && argc > 8) {
    std::size_t total = static_cast<std::size_t>(std::atoi(argv[6])) << 20;
    std::ifstream keyFile(argv[7], std::ios::binary);
    std::string keyText((std::istreambuf_iterator<char>(keyFile)),
                        std::istreambuf_iterator<char>());
    auto key = upd::publisher::ParseKeyFile(keyText);
    Dll s;
    if (!key || !Load(s, argv[8])) return 3;
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) files.push_back(Bytes(total / n, i));
    // Each run into a fresh client of its own, so every run downloads everything.
    int runs = 0;
    auto timed = [&](Dll& dll, const char* folder, const char* what) {
      UpdateInitParams q = Params(url, work + "\\" + folder + std::to_string(++runs));
      DWORD cpu = CpuMs();
      DWORD begin = ::GetTickCount();
      int r = Run(dll, q);
      DWORD end = ::GetTickCount();
      cpu = CpuMs() - cpu;
      std::printf(
          "%s: %d files, %zu MB, result %d, %lu ms (descriptors and index %lu, downloads with "
          "their checks %lu, installation %lu), CPU %lu ms\n",
          what, n, total >> 20, r, end - begin, g_indexTick - begin, g_downloadedTick - g_indexTick,
          end - g_installTick, cpu);
      return end - begin;
    };
    // Rounds alternate, so a machine busy with other work weighs on both; the best of each.
    DWORD plain = ~0u, signedRun = ~0u;
    for (int round = 0; round < 3; ++round) {
      Publish(docroot, files, Layout::kFlat, nullptr, round == 0);
      plain = std::min(plain, timed(d, "plain", "unsigned, no key built in"));
      Publish(docroot, files, Layout::kFlat, &*key, false);
      signedRun = std::min(signedRun, timed(s, "signed", "signed, SHA-256 per file"));
    }
    std::printf("best of 3: unsigned %lu ms, signed %lu ms; signing adds %.1f %% to the run\n",
                plain, signedRun, 100.0 * (static_cast<double>(signedRun) - plain) / plain);
    ::FreeLibrary(s.module);
  } else if (mode == "mirrors" && argc > 8) {
    std::size_t total = static_cast<std::size_t>(std::atoi(argv[6])) << 20;
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) files.push_back(Bytes(total / n, i));
    Publish(docroot, files);
    std::string section = "[Mirrors]\r\nProtocol=-1\r\n";
    std::string mirrors = argv[7];
    for (std::size_t at = 0, k = 1; at < mirrors.size(); ++k) {
      std::size_t comma = std::min(mirrors.find(',', at), mirrors.size());
      section += "Mirror" + std::to_string(k) + "=" + mirrors.substr(at, comma - at) + "\r\n";
      at = comma + 1;
    }
    Write(docroot + "\\bench\\update2.ini",
          "[base100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=3\r\n" + section);
    std::vector<std::vector<DWORD>> times(static_cast<std::size_t>(argc - 8));
    int runs = 0;
    // Rounds alternate, so a machine busy with other work weighs on every primary alike.
    for (int round = 0; round < 3; ++round) {
      for (int k = 8; k < argc; ++k) {
        std::string arg = argv[k];
        std::string label = arg.substr(0, arg.find('='));
        std::string primary = arg.substr(arg.find('=') + 1);
        const std::size_t mark = primary.find("%d");
        if (mark != std::string::npos) primary.replace(mark, 2, std::to_string(round));
        UpdateInitParams q = Params(url, work + "\\m" + std::to_string(++runs));
        std::snprintf(q.serverUrl, sizeof q.serverUrl, "%s", primary.c_str());
        DWORD begin = ::GetTickCount();
        int r = Run(d, q);
        DWORD spent = ::GetTickCount() - begin;
        times[static_cast<std::size_t>(k - 8)].push_back(spent);
        std::printf("%s: %d files, %zu MB, result %d, %lu ms\n", label.c_str(), n, total >> 20, r,
                    spent);
      }
    }
    for (int k = 8; k < argc; ++k) {
      std::vector<DWORD>& t = times[static_cast<std::size_t>(k - 8)];
      std::sort(t.begin(), t.end());
      std::string arg = argv[k];
      std::printf("median of 3, %s: %lu ms\n", arg.substr(0, arg.find('=')).c_str(), t[1]);
    }
  } else if (mode == "tree") {
    const bool repeated = argc > 6 && std::string(argv[6]) == "repeated";
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) files.push_back(Bytes(4096, i));
    Publish(docroot, files, repeated ? Layout::kRepeatedNames : Layout::kFolders);
    DWORD begin = ::GetTickCount();
    int r = Run(d, p);
    DWORD end = ::GetTickCount();
    std::printf(
        "tree update: %d files of 4 KiB in folders of ten%s, result %d, %lu ms, %.2f ms per "
        "file (downloads with their CRC check %lu ms, installation %lu ms)\n",
        n, repeated ? ", ten names repeated in every folder" : "", r, end - begin,
        static_cast<double>(end - begin) / n, g_downloadedTick - g_indexTick, end - g_installTick);
  } else if (mode == "cancel") {
    Publish(docroot, {Bytes(50u << 20, 1)});
    p.speedLimit = 1 << 20;
    std::vector<DWORD> latencies;
    for (int i = 0; i < n; ++i) {
      ::DeleteFileA((std::string(p.downloadFolder) + "f0.dat").c_str());
      g_progressTick = 0;
      ForgetInstalledVersion();
      d.init(p);
      DWORD cancelTick = 0;
      std::atomic<bool> over{false};
      std::thread canceller([&] {
        while (g_progressTick == 0 && !over) ::Sleep(1);
        if (over) return;
        ::Sleep(200);
        cancelTick = ::GetTickCount();
        d.cancel();
      });
      int r = d.start();
      DWORD end = ::GetTickCount();
      over = true;
      canceller.join();
      if (cancelTick == 0) {
        std::printf("run %d ended with %d before any progress\n", i, r);
        return 1;
      }
      d.uninit();
      latencies.push_back(end - cancelTick);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("cancel latency over %d runs: median %lu ms, max %lu ms\n", n,
                latencies[latencies.size() / 2], latencies.back());
  } else if (mode == "idle") {
    DWORD begin = ::GetTickCount();
    int r = Run(d, p);
    DWORD end = ::GetTickCount();
    std::printf(
        "nothing to do on a %d-file client: result %d, %lu ms (descriptors and index "
        "%lu ms, file phase %lu ms, installation %lu ms)\n",
        n, r, end - begin, g_indexTick - begin, g_installTick - g_indexTick, end - g_installTick);
  }
  ::FreeLibrary(d.module);
  return 0;
}
