// Update runs with several files in flight: nginx and vsftpd that serve each file slowly, so
// the transfers of a run must overlap, and their logs show how many ran at once and on how
// many connections; cancel and a killed run among several transfers; mirrors that fail or
// trickle while several transfers use them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "download/transfer_pool.h"
#include "update_run_fixture.h"

namespace {

// Where the servers of parallel_run_test listen (tests/e2e/CMakeLists.txt). The slow ones
// send 16 KiB a second per connection, so a file of kFileBytes takes seconds.
constexpr char kSlowNginx[] = "e2e_parallel_nginx";
constexpr char kSlowFtp[] = "e2e_parallel_ftp";
constexpr char kMirrorNginxHost[] = "127.0.0.2";
constexpr char kFaultHost[] = "127.0.0.3";
constexpr std::size_t kFileBytes = 40000;

std::vector<ServerFile> SlowFiles(int count) {
  std::vector<ServerFile> files;
  for (int i = 1; i <= count; ++i) {
    files.emplace_back("f" + std::to_string(i) + ".dat", Bytes(kFileBytes + i, i));
  }
  return files;
}

// The most requests of the tree's files that ran at the same time, and on how many
// connections they came, from nginx's timing log: "<connection> <end seconds> <seconds
// taken> <status> "<request line>"".
struct Overlap {
  std::size_t most = 0;
  std::size_t connections = 0;
};
Overlap NginxOverlap(const std::string& log, const std::string& tree) {
  std::istringstream lines(log);
  std::vector<std::pair<double, int>> edges;  // +1 at a start, -1 at an end
  std::set<std::string> connections;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/" + tree + "base100/f") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string connection;
    double end = 0, taken = 0;
    if (!(fields >> connection >> end >> taken)) continue;
    connections.insert(connection);
    edges.emplace_back(end - taken, 1);
    edges.emplace_back(end, -1);
  }
  // Ends sort before starts at the same moment: a request that follows another on its
  // connection is no overlap.
  std::sort(edges.begin(), edges.end());
  Overlap o;
  o.connections = connections.size();
  long now = 0;
  for (const auto& e : edges) o.most = std::max<std::size_t>(o.most, now += e.second);
  return o;
}

// The same from the lines vsftpd logged for a run, in the order its sessions wrote them: a
// session's RETR of a file (not a descriptor) starts a transfer, its next "DOWNLOAD:" line
// ("OK" or "FAIL") ends it.
Overlap FtpOverlap(const std::string& log) {
  std::istringstream lines(log);
  std::set<std::string> sessions, inFlight;
  Overlap o;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("[pid ");
    if (at == std::string::npos) continue;
    const std::string pid = line.substr(at, line.find(']', at) - at);
    const bool retr = line.find("\"RETR ") != std::string::npos;
    if (retr && (line.find("base100/f") != std::string::npos ||
                 line.find("\"RETR f") != std::string::npos)) {
      sessions.insert(pid);
      inFlight.insert(pid);
      o.most = std::max(o.most, inFlight.size());
    } else if (line.find("DOWNLOAD:") != std::string::npos) {
      inFlight.erase(pid);
    }
  }
  o.connections = sessions.size();
  return o;
}

// The tree's file requests nginx answered with 206 (a continued download).
int Resumed(const std::string& accessLog, const std::string& tree) {
  int resumed = 0;
  std::istringstream lines(accessLog);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/" + tree + "base100/f") != std::string::npos &&
        line.find("\" 206 ") != std::string::npos) {
      ++resumed;
    }
  }
  return resumed;
}

class ParallelRun : public UpdateRun {
 protected:
  // The tree of `files` in the docroot of `server` (nginx's docroot is e2e_nginx's), with
  // the list's mirror section `mirrorSection` when given; the server's address of it.
  std::string PublishOn(const std::string& server, const std::string& scheme,
                        const std::vector<ServerFile>& files,
                        const std::string& mirrorSection = "") {
    if (scheme == "ftp") {
      docroot =
          upd::test::ToNativePath(upd::test::ServerStateFile(server, "docroot")) + "\\" + tree;
      for (char& c : docroot) c = c == '/' ? '\\' : c;
      upd::test::MakeFolders(docroot + "base100");
    }
    Publish(files);
    if (!mirrorSection.empty()) {
      WriteFileBytes(docroot + "update2.ini",
                     ReadFileBytes(docroot + "update2.ini") + mirrorSection);
    }
    return scheme + "://127.0.0.1:" + std::to_string(upd::test::ServerPort(server)) + "/" + tree;
  }

  // A fresh client for the next case, in a tree folder of its own.
  void NextCase(const std::string& name) {
    ::DeleteFileA(versionFile.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir / "down", ignored);
    std::filesystem::remove_all(dir / "game", ignored);
    upd::test::MakeFolders(dir / "game\\log");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tree = std::string(info->name()) + "/" + name + "/";
    docroot = upd::test::ToNativePath(upd::test::ServerStateFile("e2e_nginx", "docroot")) + "\\" +
              info->name() + "\\" + name + "\\";
    upd::test::MakeFolders(docroot + "base100");
  }

  // The tree on nginx at full speed.
  std::string FastUrl() const {
    return "http://127.0.0.1:" + std::to_string(upd::test::ServerPort("e2e_nginx")) + "/" + tree;
  }

  int RunFrom(const std::string& url) {
    std::strcpy(params.serverUrl, url.c_str());
    if (init(params) != UPDATE_RESULT_HELD) return -1;
    const int r = Run();
    uninit();
    return r;
  }

  void ExpectInstalled(const std::vector<ServerFile>& files) {
    for (const ServerFile& f : files) EXPECT_EQ(ReadFileBytes(Game(f.name)), f.bytes) << f.name;
  }

  // How many files of SlowFiles lie partly downloaded ("f<i>.dat.tmp" shorter than the file)
  // with their validator beside them.
  std::size_t ResumablePartials() const {
    std::size_t partials = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "down", ignored)) {
      const std::string name = entry.path().filename().string();
      const std::uintmax_t size = entry.file_size(ignored);
      if (name.size() > 9 && name[0] == 'f' && name.compare(name.size() - 8, 8, ".dat.tmp") == 0 &&
          size > 0 && size < kFileBytes + std::atoi(name.c_str() + 1) &&
          upd::test::PathExists(entry.path().string() + ".validator")) {
        ++partials;
      }
    }
    return partials;
  }

  // A run stopped with two or more files partly done: the next run, from the fast server
  // over the same tree, continues each of them (nginx answers 206) and installs them all.
  void ExpectEveryPartialResumed(const std::vector<ServerFile>& files) {
    const std::size_t partials = ResumablePartials();
    ASSERT_GE(partials, 2u);
    ASSERT_EQ(RunFrom(FastUrl()), UPDATE_RESULT_DONE) << Log();
    ExpectInstalled(files);
    EXPECT_EQ(Resumed(upd::test::ServerStateFile("e2e_nginx", "access.log"), tree),
              static_cast<int>(partials));
  }
};

TEST_F(ParallelRun, FilesOverlapEachOnAConnectionOfItsOwn) {
  // More files than transfers, so every slot serves several over its kept connection.
  const std::vector<ServerFile> files = SlowFiles(static_cast<int>(upd::kDefaultTransfers) + 3);
  struct Case {
    const char* server;
    const char* scheme;
    const char* section;  // the list's mirror section
    std::size_t transfers;
  } cases[] = {
      // A cap out of range is no cap.
      {kSlowNginx, "http", "[Mirrors]\r\nProtocol=-1\r\nConnections=12\r\n",
       upd::kDefaultTransfers},
      {kSlowNginx, "http", "[Mirrors]\r\nProtocol=-1\r\nConnections=2\r\n", 2},
      {kSlowFtp, "ftp", "", upd::kDefaultTransfers},
      {kSlowFtp, "ftp", "[Mirrors]\r\nProtocol=-1\r\nConnections=3\r\n", 3},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.scheme) + std::to_string(c.transfers);
    SCOPED_TRACE(name);
    NextCase(name);
    const std::string url = PublishOn(c.server, c.scheme, files, c.section);
    const bool ftp = std::string(c.scheme) == "ftp";
    const std::size_t mark = ftp ? upd::test::ServerStateFile(c.server, "vsftpd.log").size() : 0;
    ASSERT_EQ(RunFrom(url), UPDATE_RESULT_DONE) << Log();
    ExpectInstalled(files);
    const Overlap o =
        ftp ? FtpOverlap(upd::test::ServerStateFile(c.server, "vsftpd.log").substr(mark))
            : NginxOverlap(upd::test::ServerStateFile(c.server, "timing.log"), tree);
    EXPECT_EQ(o.most, c.transfers) << "transfers at once";
    EXPECT_EQ(o.connections, c.transfers) << (ftp ? "FTP sessions" : "connections");
    EXPECT_EQ(Log().find("Connections=12 ignored") != std::string::npos,
              std::string(c.section).find("=12") != std::string::npos)
        << Log();
    // Message 4 counts completed files, whatever order they complete in.
    int last = -1;
    for (const std::string& m : g_messages) {
      if (m.rfind("4/", 0) != 0) continue;
      const int percent = std::atoi(m.c_str() + 2);
      EXPECT_GE(percent, last) << Messages();
      last = percent;
    }
    EXPECT_EQ(last, 100) << Messages();
  }
}

TEST_F(ParallelRun, CancelDuringSeveralTransfersLeavesThemResumable) {
  const std::vector<ServerFile> files = SlowFiles(static_cast<int>(upd::kDefaultTransfers) + 2);
  NextCase("cancel");
  const std::string slow = PublishOn(kSlowNginx, "http", files);
  std::strcpy(params.serverUrl, slow.c_str());
  ASSERT_EQ(init(params), UPDATE_RESULT_HELD);
  // The stop comes once two or more files are partly on disk, from another thread, bounded.
  std::thread stopper([this] {
    for (int i = 0; i < 600 && ResumablePartials() < 2; ++i) ::Sleep(50);
    cancel();
  });
  const int result = Run();
  stopper.join();
  uninit();
  EXPECT_EQ(result, UPDATE_RESULT_DOWNLOAD_FAILED) << "a cancelled file phase fails the check";
  for (const ServerFile& f : files) EXPECT_FALSE(upd::test::PathExists(Game(f.name))) << f.name;
  ExpectEveryPartialResumed(files);
}

// The launcher tool killed while several files are partly downloaded: the next run resumes
// every one of them.
TEST_F(ParallelRun, AKilledRunsPartialFilesAreAllResumed) {
  const std::vector<ServerFile> files = SlowFiles(static_cast<int>(upd::kDefaultTransfers) + 2);
  NextCase("kill");
  const std::string slow = PublishOn(kSlowNginx, "http", files);
  // The tool in a folder of its own: it keeps version.cfg beside itself.
  const std::string tool = dir / "tool\\";
  upd::test::MakeFolders(tool);
  ASSERT_TRUE(::CopyFileA(upd::test::ToNativePath(UPDATE_LAUNCHER_PATH).c_str(),
                          (tool + "update_launcher.exe").c_str(), FALSE));
  ASSERT_TRUE(::CopyFileA(upd::test::ToNativePath(UPDATE_DLL_PATH).c_str(),
                          (tool + "UpdateDLL.dll").c_str(), FALSE));
  std::string command = "\"" + tool +
                        "update_launcher.exe\" --quiet --package-mode 3 "
                        "--protocol -1 --server " +
                        slow + " --program \"" + (dir / "game") + "\" --download \"" +
                        (dir / "down") + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               tool.c_str(), &startup, &process));
  for (int i = 0; i < 600 && ResumablePartials() < 2; ++i) ::Sleep(50);
  ::TerminateProcess(process.hProcess, 99);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  ExpectEveryPartialResumed(files);
}

// The launcher's server resets every file request; of the mirrors one answers 503 and one
// trickles. Each transfer meets each bad server at most once before it is left out, and the
// healthy mirror serves the rest.
TEST_F(ParallelRun, AFailingAndATricklingMirrorAmongSeveralTransfers) {
  std::vector<ServerFile> files;
  for (int i = 1; i <= 16; ++i)
    files.emplace_back("f" + std::to_string(i) + ".dat", Bytes(3000 + i, i));
  NextCase("mirrors");
  const auto fault = [this](const std::string& mode, const std::string& key) {
    return "http://" + std::string(kFaultHost) + ":" +
           std::to_string(upd::test::ServerPort("e2e_mirror_fault")) + "/" + mode + "/" + key +
           "/" + tree;
  };
  const std::string healthy = "http://" + std::string(kMirrorNginxHost) + ":" +
                              std::to_string(upd::test::ServerPort("e2e_mirror_nginx")) + "/" +
                              tree;
  const std::string failing = fault("status/503", "m503");
  const std::string trickling = fault("trickle/-", "mtrickle");
  PublishOn("e2e_nginx", "http", files,
            "[Mirrors]\r\nProtocol=-1\r\nMirror1=" + failing + "\r\nMirror2=" + trickling +
                "\r\nMirror3=" + healthy + "\r\n");
  // The three descriptors, then resets.
  ASSERT_EQ(RunFrom(fault("die-after/3", "primary")), UPDATE_RESULT_DONE) << Log();
  ExpectInstalled(files);
  const std::size_t slots = upd::kDefaultTransfers;
  EXPECT_LE(MirrorFaultAnswers("primary").size(), slots);
  EXPECT_LE(MirrorFaultAnswers("m503").size(), slots);
  EXPECT_LE(MirrorFaultAnswers("mtrickle").size(), slots);
  const int fromHealthy = Count(upd::test::ServerStateFile("e2e_mirror_nginx", "access.log"),
                                "GET /" + tree + "base100/f");
  EXPECT_GE(fromHealthy, static_cast<int>(files.size() - slots));
  EXPECT_NE(Log().find("Files by server: "), std::string::npos) << Log();
}

}  // namespace
