// Complete update runs through the real DLL against hostile servers on loopback: the scripted
// fault server (tests/servers/http_fault_server.py) serving a tree the publisher made, framed,
// cut, stretched or trickled; and trees whose descriptors lost a bit. Every case ends with a
// failure code (or a complete update), leaves the installed client as it was, and keeps the
// download folder small; a later run against a good server then updates.
#include <chrono>

#include "update_run_fixture.h"

namespace {

namespace fs = std::filesystem;

struct HostileCase {
  const char* mode;
  int result;
  const char* why;
};

class HostileRun : public UpdateRun {
 protected:
  void SetUp() override {
    UpdateRun::SetUp();
    newFiles = {{"game.exe", Bytes(30000, 21)},
                {"data\\level.dat", Bytes(200000, 22)},
                {"readme.txt", Bytes(5000, 23)}};
    upd::test::MakeFolders(dir / "game\\data");
    for (const auto& [name, bytes] : newFiles) {
      upd::test::MakeFolders(fs::path(client / name).parent_path().string());
      WriteFileBytes(client / name, bytes);
    }
  }

  // The publisher's tree of the new client (version 2) in `folder`.
  void PublishTree(const std::string& folder) {
    upd::publisher::PublishOptions options;
    options.clientFolder = client.Path();
    options.treeFolder = folder;
    options.info.version = 2;
    // Without packages (mode 3) only sections with a FileRelate are listed.
    options.rulesText = "relate=1 **\n";
    std::vector<upd::publisher::Problem> problems;
    upd::publisher::PublishSummary summary;
    bool ok = upd::publisher::Publish(options, &problems, &summary);
    for (const auto& p : problems) ADD_FAILURE() << upd::publisher::FormatProblem(p);
    ASSERT_TRUE(ok);
  }
  void InstallOld() {
    for (const auto& [name, bytes] : newFiles) WriteFileBytes(Game(name), "old " + name);
    ::DeleteFileA(versionFile.c_str());
    fs::remove_all(fs::path(dir / "down"));
  }
  bool Installed() const {
    for (const auto& [name, bytes] : newFiles) {
      if (ReadFileBytes(Game(name)) != bytes) return false;
    }
    return true;
  }
  bool Untouched() const {
    for (const auto& [name, bytes] : newFiles) {
      if (ReadFileBytes(Game(name)) != "old " + name) return false;
    }
    return !upd::test::PathExists(versionFile);
  }
  std::uintmax_t DownloadFolderBytes() const {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fs::path(dir / "down"), ec), end; it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec)) total += it->file_size(ec);
    }
    return total;
  }
  std::uintmax_t TreeBytes() const {
    std::uintmax_t total = 0;
    for (const auto& [name, bytes] : newFiles) total += bytes.size();
    return total;
  }
  // Init with `url`, one run, UnInit.
  int RunAgainst(const std::string& url) {
    std::strcpy(params.serverUrl, url.c_str());
    if (init(params) != 1) return -1;
    int r = Run();
    uninit();
    return r;
  }

  // Each case's wall time is printed; the test's time-out (300 s) bounds them all, and the
  // trickles are the slow ones by design (24 s header deadline, 60 s low-speed window).
  void RunTable(const HostileCase* cases, std::size_t count) {
    const std::string docroot =
        upd::test::ToNativePath(upd::test::ServerStateFile("e2e_fault", "docroot")) + "\\";
    const std::string base =
        "http://127.0.0.1:" + std::to_string(upd::test::ServerPort("e2e_fault")) + "/tree/";
    for (std::size_t i = 0; i < count; ++i) {
      const HostileCase& c = cases[i];
      SCOPED_TRACE(c.why);
      const std::string name = std::string("hostile_") + c.mode;
      PublishTree(docroot + name);
      InstallOld();
      params.maxAttempts = 2;
      auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(RunAgainst(base + c.mode + "/" + name + "/"), c.result);
      std::printf("  %-14s %d in %.1f s\n", c.mode, c.result,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      EXPECT_LE(DownloadFolderBytes(), 2 * TreeBytes()) << "disk stays bounded";
      if (c.result == UPDATE_RESULT_DONE) {
        EXPECT_TRUE(Installed()) << "every file byte-identical\n" << Log();
        continue;
      }
      EXPECT_TRUE(Untouched()) << "nothing outside the download folder changed";
      EXPECT_EQ(RunAgainst(base + "plain/" + name + "/"), UPDATE_RESULT_DONE)
          << "a good server afterwards";
      EXPECT_TRUE(Installed());
    }
  }

  TempFolder client;
  std::vector<std::pair<std::string, std::string>> newFiles;
};

TEST_F(HostileRun, FramedCutAndStretchedResponses) {
  const HostileCase cases[] = {
      {"chunked", UPDATE_RESULT_DONE, "every response chunked, each cut once and resumed"},
      {"wrongrange", UPDATE_RESULT_DONE, "206 of another range: the file starts again"},
      {"twolengths", UPDATE_RESULT_DESCRIPTOR_FAILED, "two Content-Length headers (a cut file)"},
      {"lengthchunked", UPDATE_RESULT_DESCRIPTOR_FAILED, "Content-Length beside chunked"},
      {"endless", UPDATE_RESULT_DESCRIPTOR_FAILED, "update2.ini without end: stops at its cap"},
      {"grow206", UPDATE_RESULT_DESCRIPTOR_FAILED, "every response cut half-way"},
      {"bigger", UPDATE_RESULT_INDEX_FAILED, "index.dat with more bytes than the list says"},
      {"i-endless", UPDATE_RESULT_INDEX_FAILED,
       "index.dat without end: stops at the size the list gives"},
      {"f-bigger", UPDATE_RESULT_DOWNLOAD_FAILED, "files larger than the index says"},
      {"f-grow206", UPDATE_RESULT_DOWNLOAD_FAILED, "206 answers that would grow the files"},
      {"f-endless", UPDATE_RESULT_DOWNLOAD_FAILED, "files without end: stop at their size"},
      {"f-twolengths", UPDATE_RESULT_DOWNLOAD_FAILED, "files cut under a second length"},
  };
  RunTable(cases, std::size(cases));
}

TEST_F(HostileRun, TrickledHeadersAndBodies) {
  const HostileCase cases[] = {
      {"trickleheader", UPDATE_RESULT_DESCRIPTOR_FAILED,
       "a header a byte every half second: the 24 s deadline"},
      {"tricklebody", UPDATE_RESULT_DESCRIPTOR_FAILED,
       "update2.ini a byte a second: the low-speed floor after 60 s"},
      // Two attempts at each of three files would cost six windows, past the test's time-out.
      {"f-tricklebody", UPDATE_RESULT_DOWNLOAD_FAILED,
       "files a byte a second: one 60 s window, then every attempt fails at once"},
  };
  RunTable(cases, std::size(cases));
}

// FTP servers whose listing describes another file, or whose RETR does not end, for every
// descriptor and file of the tree (the quirk folders apply to everything below them).
TEST_F(HostileRun, FtpListingsOfAnotherFileAndEndlessTransfers) {
  const std::string root =
      upd::test::ToNativePath(upd::test::ServerStateFile("e2e_quirks", "docroot")) + "\\";
  const std::string base =
      "ftp://127.0.0.1:" + std::to_string(upd::test::ServerPort("e2e_quirks")) + "/";
  struct Case {
    const char* folder;
    int result;
    const char* why;
  } cases[] = {
      {"nosize/otherlist/", UPDATE_RESULT_DONE,
       "a listing line of another file of 100 bytes, no SIZE: read until the server closes"},
      {"otherlist/", UPDATE_RESULT_DONE, "the same with SIZE: SIZE wins"},
      {"nosize/total/endless/", UPDATE_RESULT_DESCRIPTOR_FAILED,
       "RETR without a known size that never ends: update2.ini stops at its cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string folder = std::string(c.folder) + "tree/";
    PublishTree(root + folder);
    InstallOld();
    params.maxAttempts = 1;
    EXPECT_EQ(RunAgainst(base + folder), c.result);
    EXPECT_LE(DownloadFolderBytes(), 2 * TreeBytes());
    EXPECT_TRUE(c.result == UPDATE_RESULT_DONE ? Installed() : Untouched()) << Log();
  }
}

// One changed bit at every byte of a published tree's index.dat and update2.ini: a run ends
// with 10 only when every listed file is installed.
TEST_F(HostileRun, FlippedBitsInTheDescriptors) {
  const std::string docroot =
      upd::test::ToNativePath(upd::test::ServerStateFile("e2e_nginx", "docroot")) + "\\";
  const std::string base =
      "http://127.0.0.1:" + std::to_string(upd::test::ServerPort("e2e_nginx")) + "/";
  const std::string good = docroot + "flip_good";
  PublishTree(good);
  std::map<int, int> results;
  int cases = 0;
  for (const char* file : {"v2\\index.dat", "update2.ini"}) {
    const std::string bytes = ReadFileBytes(good + "\\" + file);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      SCOPED_TRACE(std::string(file) + " byte " + std::to_string(at));
      const std::string name = "flip_" + std::to_string(cases++);
      fs::copy(fs::path(good), fs::path(docroot + name), fs::copy_options::recursive);
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
      WriteFileBytes(docroot + name + "\\" + file, flipped);
      InstallOld();
      params.maxAttempts = 1;
      int r = RunAgainst(base + name + "/");
      ++results[r];
      if (r == UPDATE_RESULT_DONE) {
        EXPECT_TRUE(Installed()) << "10 with a file not updated";
      } else {
        EXPECT_TRUE(Untouched()) << "result " << r;
      }
      fs::remove_all(fs::path(docroot + name));
    }
  }
  for (const auto& [result, n] : results) std::printf("  result %d: %d cases\n", result, n);
}

}  // namespace
