// The fixture of the complete update runs: the real DLL, loaded with LoadLibraryA as a game
// launcher does, bound to its exports and initialised with a block for a client in a temporary
// folder; the callback's messages recorded; nginx on loopback serving the tree a test builds.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "index/crc32.h"
#include "index/index_pack.h"
#include "package/tak_package.h"
#include "publisher.h"
#include "test_env.h"
#include "update_api.h"

namespace {

using upd::test::ReadFileBytes;
using upd::test::TempFolder;
using upd::test::WriteFileBytes;

constexpr char kClientSemaphoreName[] = "Global\\CLIENT{35244801-0821-424f-ABCE-0936120869F5}";

// What the callback saw: every message but 5 as "message/param", and the count of 5s.
std::vector<std::string> g_messages;
std::atomic<int> g_progress{0};
// The file names message 5 carried, each once, in the order they came.
std::vector<std::string> g_progressNames;
// The message/param the callback answers nonzero to ("" for none).
std::string g_stopAt;
// Called on the first progress message (message 5), on the run's thread.
void (*g_onProgress)() = nullptr;

int UPDATE_CALL Record(unsigned int message, int param) {
  if (message == UPDATE_MSG_TRANSFER_PROGRESS) {
    const auto* info = reinterpret_cast<const DownloadProgressInfo*>(param);
    // Files in flight at once interleave their records: a name counts once.
    if (info && std::find(g_progressNames.begin(), g_progressNames.end(), info->fileName) ==
                    g_progressNames.end()) {
      g_progressNames.push_back(info->fileName);
    }
    if (g_progress++ == 0 && g_onProgress) g_onProgress();
    return 0;
  }
  std::string m = std::to_string(message) + "/" + std::to_string(param);
  if (message == UPDATE_MSG_RUN_BEFORE || message == UPDATE_MSG_RUN_AFTER ||
      message == UPDATE_MSG_FULL_CLIENT_NEEDED) {
    m = std::to_string(message) + "/" + reinterpret_cast<const char*>(param);
  }
  g_messages.push_back(m);
  return m == g_stopAt ? 1 : 0;
}

inline std::string CrcText(const std::string& bytes) {
  return std::to_string(upd::Crc32(0, bytes.data(), bytes.size()));
}

inline std::string Bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 97) % 251);
  return s;
}

struct ServerFile {
  ServerFile(std::string n, std::string b, bool on = true, std::string k = "")
      : name(std::move(n)), bytes(std::move(b)), onServer(on), keys(std::move(k)) {}
  std::string name;
  std::string bytes;     // what the index's CRC and size describe
  bool onServer = true;  // false: listed but missing on the server
  std::string keys;      // further keys of its section
};

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages.clear();
    g_progress = 0;
    g_progressNames.clear();
    g_stopAt.clear();
    g_onProgress = nullptr;
    // The session keeps version.cfg beside the executable, which is the test's own.
    char exe[MAX_PATH];
    ::GetModuleFileNameA(nullptr, exe, sizeof exe);
    versionFile = exe;
    versionFile = versionFile.substr(0, versionFile.rfind('\\') + 1) + "version.cfg";
    ::DeleteFileA(versionFile.c_str());

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tree = std::string(info->name()) + "/";
    docroot = upd::test::ToNativePath(upd::test::ServerStateFile("e2e_nginx", "docroot")) + "\\" +
              info->name() + "\\";
    upd::test::MakeFolders(docroot + "base100");
    upd::test::MakeFolders(dir / "game\\log");

    dll = ::LoadLibraryA(upd::test::ToNativePath(UPDATE_DLL_PATH).c_str());
    ASSERT_NE(dll, nullptr);
    Bind("Update_Init", init);
    Bind("Update_UnInit", uninit);
    Bind("Update_Start", start);
    Bind("Update_Cancel", cancel);
    Bind("Update_SpeedLimit", speedLimit);

    std::memset(&params, 0, sizeof params);
    std::strcpy(params.versionSection, "Client");
    params.clientProtocol = -1;
    params.packageMode = 3;
    params.maxAttempts = 3;
    params.logEnabled = 1;
    params.notify = &Record;
    std::string url =
        "http://127.0.0.1:" + std::to_string(upd::test::ServerPort("e2e_nginx")) + "/" + tree;
    std::strcpy(params.serverUrl, url.c_str());
    std::strcpy(params.downloadFolder, (dir / "down\\").c_str());
    std::strcpy(params.programFolder, (dir / "game\\").c_str());
    std::strcpy(params.launcherName, "launcher.exe");
  }

  void TearDown() override {
    if (dll) {
      uninit();
      ::FreeLibrary(dll);
    }
    ::DeleteFileA(versionFile.c_str());
  }

  template <typename Fn>
  void Bind(const char* name, Fn& fn) {
    FARPROC proc = ::GetProcAddress(dll, name);
    ASSERT_NE(proc, nullptr) << name;
    std::memcpy(&fn, &proc, sizeof fn);
  }

  // The server tree: update2.ini naming base100/ (and the transfers it allows at once, when
  // `listedConnections` is set), its index listing `files` (installed into the game folder,
  // selected for installed version 0) and the files themselves.
  void Publish(const std::vector<ServerFile>& files, const std::string& install = "",
               const std::string& version = "[Version]\r\nVersion=7\r\nMajorVersion=1\r\n") {
    std::string list = "[base100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=3\r\n";
    if (listedConnections != 0) {
      list += "[Mirrors]\r\nConnections=" + std::to_string(listedConnections) + "\r\n";
    }
    WriteFileBytes(docroot + "update2.ini", list);
    WriteFileBytes(docroot + "base100\\increment.txt", "; none\r\n");
    std::string index = version + install;
    for (const ServerFile& f : files) {
      index += "[" + f.name + "]\r\nUpdateFileFlag=TRUE\r\nFileName=" + f.name +
               "\r\nFileSize=" + std::to_string(f.bytes.size()) +
               "\r\nVersion=1\r\nCRC=" + CrcText(f.bytes) +
               "\r\nReboot=FALSE\r\nBelong=1\r\nFileRelate=1\r\n" + f.keys;
      if (f.onServer) WriteFileBytes(docroot + "base100\\" + f.name, f.bytes);
    }
    WriteFileBytes(docroot + "base100\\index.dat", upd::PackIndexFile(index));
  }

  std::string Game(const std::string& name) const { return dir / ("game\\" + name); }
  std::string Log() const { return ReadFileBytes(Game("log\\update.log")); }
  std::string Messages() const {
    std::string s;
    for (const std::string& m : g_messages) s += (s.empty() ? "" : " ") + m;
    return s;
  }
  int Run() {
    g_messages.clear();
    g_progress = 0;
    g_progressNames.clear();
    return start();
  }

  // A test that pins the order of files, messages or connections takes them one at a time.
  int listedConnections = 0;
  TempFolder dir;
  std::string versionFile;
  std::string tree;
  std::string docroot;
  HMODULE dll = nullptr;
  Update_InitFn init = nullptr;
  Update_UnInitFn uninit = nullptr;
  Update_StartFn start = nullptr;
  Update_CancelFn cancel = nullptr;
  Update_SpeedLimitFn speedLimit = nullptr;
  UpdateInitParams params;
};

// The answers the mirror fault server e2e_mirror_fault logged for `key`'s files (not the
// descriptors), in order.
inline std::vector<std::string> MirrorFaultAnswers(const std::string& key) {
  std::istringstream log(upd::test::ServerStateFile("e2e_mirror_fault", "requests.log"));
  std::vector<std::string> answers;
  std::string seconds, k, path, answer;
  while (log >> seconds >> k >> path >> answer) {
    if (k == key && path.find("/f") != std::string::npos) answers.push_back(answer);
  }
  return answers;
}

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

}  // namespace
