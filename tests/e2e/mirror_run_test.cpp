// Update runs whose files come from mirrors: update2.ini names them, the launcher's server
// (a fault server here) serves the descriptors and some files, then fails, and the rest of
// the files must come from the mirrors that still answer, each server's log showing what it
// served.
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "update_run_fixture.h"

namespace {

// Where the servers of mirror_run_test listen (tests/e2e/CMakeLists.txt).
constexpr char kMirrorNginxHost[] = "127.0.0.2";
constexpr char kFaultHost[] = "127.0.0.3";
// Nothing listens there: connections are refused.
constexpr char kDeadServer[] = "http://127.0.0.5:9/";

class MirrorRun : public UpdateRun {
 protected:
  std::string Fault(const std::string& mode, const std::string& key) const {
    return "http://" + std::string(kFaultHost) + ":" +
           std::to_string(upd::test::ServerPort("e2e_mirror_fault")) + "/" + mode + "/" + key +
           "/" + tree;
  }
  std::string MirrorNginx() const {
    return "http://" + std::string(kMirrorNginxHost) + ":" +
           std::to_string(upd::test::ServerPort("e2e_mirror_nginx")) + "/" + tree;
  }

  // A fresh client and a tree of its own for case `name`.
  void Fresh(const std::string& name, const std::vector<ServerFile>& files) {
    ::DeleteFileA(versionFile.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir / "down", ignored);
    for (const ServerFile& f : files) ::DeleteFileA(Game(f.name).c_str());
    ::DeleteFileA(Game("log\\update.log").c_str());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tree = std::string(info->name()) + "/" + name + "/";
    docroot = upd::test::ToNativePath(upd::test::ServerStateFile("e2e_nginx", "docroot")) + "\\" +
              info->name() + "\\" + name + "\\";
    upd::test::MakeFolders(docroot + "base100");
  }

  // The tree of `files`, with the mirror section naming `mirrors`.
  void PublishWithMirrors(const std::vector<ServerFile>& files,
                          const std::vector<std::string>& mirrors) {
    Publish(files);
    std::string list = ReadFileBytes(docroot + "update2.ini");
    // The section Publish wrote for a cap, else a new one.
    std::string section = list.find("[Mirrors]") == std::string::npos ? "[Mirrors]\r\n" : "";
    section += "Protocol=-1\r\n";
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
      section += "Mirror" + std::to_string(i + 1) + "=" + mirrors[i] + "\r\n";
    }
    WriteFileBytes(docroot + "update2.ini", list + section);
  }

  int RunFrom(const std::string& primary) {
    std::strcpy(params.serverUrl, primary.c_str());
    if (init(params) != UPDATE_RESULT_HELD) return -1;
    const int r = Run();
    uninit();
    return r;
  }
};

// The seconds between the first two requests of `key` the fault server logged.
double FirstGap(const std::string& key) {
  std::istringstream log(upd::test::ServerStateFile("e2e_mirror_fault", "requests.log"));
  std::vector<double> times;
  std::string seconds, k, path, answer;
  while (log >> seconds >> k >> path >> answer) {
    if (k == key) times.push_back(std::atof(seconds.c_str()));
  }
  return times.size() < 2 ? 0 : times[1] - times[0];
}

TEST_F(MirrorRun, TheFilesOfAFailingServerGoToTheMirrorsThatAnswer) {
  // One transfer at a time: each answer below is the one request the run had in flight.
  listedConnections = 1;
  std::vector<ServerFile> files;
  for (int i = 1; i <= 6; ++i)
    files.emplace_back("f" + std::to_string(i) + ".dat", Bytes(20000 + i, i));
  struct Case {
    const char* name;
    const char* firstMirror;  // "dead", or a fault server mode with its argument
    bool secondMirror;        // nginx on 127.0.0.2
    std::vector<std::string> firstAnswers;
    int changes;  // server changes the log names
    const char* why;
  } cases[] = {
      {"refused", "dead", true, {}, 2, "the first mirror's port is closed"},
      {"errors", "status/503", true, {"503"}, 2, "the first mirror answers 503"},
      {"busy",
       "busy-once/1",
       false,
       {"429", "200", "200", "200", "200"},
       1,
       "the only mirror asks for a second's rest, and gets it: no server is free before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The primary serves the three descriptors and two files, then resets every connection.
    Fresh(c.name, files);
    const std::string primaryKey = std::string(c.name) + "-primary";
    const std::string mirrorKey = std::string(c.name) + "-mirror";
    std::string first =
        c.firstMirror == std::string("dead") ? kDeadServer + tree : Fault(c.firstMirror, mirrorKey);
    std::vector<std::string> mirrors{first};
    if (c.secondMirror) mirrors.push_back(MirrorNginx());
    PublishWithMirrors(files, mirrors);
    const std::string primary = Fault("die-after/5", primaryKey);

    ASSERT_EQ(RunFrom(primary), UPDATE_RESULT_DONE) << Log();
    for (const ServerFile& f : files) EXPECT_EQ(ReadFileBytes(Game(f.name)), f.bytes) << f.name;

    EXPECT_EQ(MirrorFaultAnswers(primaryKey), (std::vector<std::string>{"200", "200", "reset"}));
    EXPECT_EQ(MirrorFaultAnswers(mirrorKey), c.firstAnswers);
    const int fromSecond = Count(upd::test::ServerStateFile("e2e_mirror_nginx", "access.log"),
                                 "GET /" + tree + "base100/f");
    EXPECT_EQ(fromSecond, c.secondMirror ? 4 : 0);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Files from "), 1 + c.changes) << log;
    EXPECT_NE(log.find("Files from " + primary + " (" + std::to_string(mirrors.size()) +
                       " mirrors besides)"),
              std::string::npos)
        << log;
    const std::string summary = "Files by server: " + primary + " 2, " + first + " " +
                                (c.secondMirror ? "0, " + MirrorNginx() + " 4" : "4");
    EXPECT_NE(log.find(summary), std::string::npos) << log;
    if (!c.secondMirror) {
      EXPECT_NE(log.find("(Retry-After 1 s)"), std::string::npos) << log;
      // A lower bound only: the file waited out the second the server asked for.
      EXPECT_GE(FirstGap(mirrorKey), 0.9);
    }
  }
}

TEST_F(MirrorRun, AListWithoutMirrorsKeepsTheOneServerAndItsLog) {
  const std::vector<ServerFile> files{{"f1.dat", Bytes(3000, 1)}, {"f2.dat", Bytes(4000, 2)}};
  Fresh("plain", files);
  PublishWithMirrors(files, {});
  // A section with no usable address is the same as none.
  WriteFileBytes(docroot + "update2.ini",
                 ReadFileBytes(docroot + "update2.ini") + "Mirror1=file://c:/game/\r\n");
  ASSERT_EQ(RunFrom("http://127.0.0.1:" + std::to_string(upd::test::ServerPort("e2e_nginx")) + "/" +
                    tree),
            UPDATE_RESULT_DONE)
      << Log();
  for (const ServerFile& f : files) EXPECT_EQ(ReadFileBytes(Game(f.name)), f.bytes);
  EXPECT_EQ(Log().find("Files from"), std::string::npos);
  EXPECT_EQ(Log().find("Files by server"), std::string::npos);
}

}  // namespace
