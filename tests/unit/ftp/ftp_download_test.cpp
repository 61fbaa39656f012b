// CFtpDownload against real servers on loopback: vsftpd (passive, active, REST, SIZE) and the
// pyftpdlib quirks server (tests/servers/ftp_quirks.py) for the odd cases.
#include "ftp/ftp_download.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "../net/net_test_support.h"
#include "net/progress_record.h"
#include "test_env.h"

namespace upd {
namespace {

// Registered during static initialisation, so it is set up before the first test runs and torn
// down after the last. GoogleTest owns the object and deletes it.
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new test::WinsockEnvironment);

constexpr UINT kNotifyMessage = WM_APP + 20;

// Makes pseudo-random bytes with a linear congruential generator. The same size and seed give the
// same bytes, so a test can compare a whole download, and a block that is lost, doubled or moved
// shows up, which it would not in a file of equal bytes.
std::string Content(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after a few steps.
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// The folder a server serves, as a native path ending with the separator.
std::string Root(const std::string& server) {
  return test::ToNativePath(test::ServerStateFile(server, "docroot")) + test::kSep;
}

// Puts `bytes` at `name` (with "/" folders) below the server's root.
void Publish(const std::string& server, const std::string& name, const std::string& bytes) {
  std::string path = Root(server);
  for (char c : name) path += c == '/' ? test::kSep : c;
  // Root ends with a separator, so rfind finds one even for a name without folders, and substr
  // yields the folder to create.
  test::MakeFolders(path.substr(0, path.rfind(test::kSep)));
  ASSERT_TRUE(test::WriteFileBytes(path, bytes));
}

std::string Url(const std::string& server, const std::string& path) {
  return "ftp://127.0.0.1:" + std::to_string(test::ServerPort(server)) + path;
}

// The commands a server received, from its log: vsftpd's protocol log or the quirks
// server's commands.log.
std::vector<std::string> Commands(const std::string& server) {
  std::string log = test::ServerStateFile(server, "vsftpd.log");
  // An empty vsftpd.log text marks the other kind of server, whose log holds bare commands, one to
  // a line.
  bool vsftpd = !log.empty();
  if (!vsftpd) log = test::ServerStateFile(server, "commands.log");
  std::vector<std::string> commands;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    if (!vsftpd) {
      commands.push_back(line);
      continue;
    }
    // Lines without this text, such as replies, are skipped. In a line ending with Client "x",
    // "QUIT" the second search stops at the four characters between x and QUIT. The command begins
    // 4 further on, and the 5 taken off the length are those four and the closing quote.
    std::size_t at = line.find("FTP command: Client \"");
    if (at == std::string::npos) continue;
    at = line.find("\", \"", at);
    if (at == std::string::npos || line.size() < at + 5) continue;
    commands.push_back(line.substr(at + 4, line.size() - at - 5));
  }
  return commands;
}

// Commands received since `mark` (an earlier Commands(...).size()).
std::vector<std::string> CommandsSince(const std::string& server, std::size_t mark) {
  // A server's log grows from test to test, so a test notes its length first and then looks at
  // what was added. The mark must not exceed the present count, or the first iterator would lie
  // past the end.
  std::vector<std::string> all = Commands(server);
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

// Matches by prefix, so SIZE counts with whatever path follows it. A command shorter than the
// prefix compares unequal.
int Count(const std::vector<std::string>& commands, const std::string& prefix) {
  int n = 0;
  for (const std::string& c : commands) n += c.compare(0, prefix.size(), prefix) == 0;
  return n;
}

bool Has(const std::vector<std::string>& commands, const std::string& command) {
  for (const std::string& c : commands) {
    if (c == command) return true;
  }
  return false;
}

// Gives the last write time in seconds since 1970, or -1 when the attributes cannot be read. A
// FILETIME counts steps of 100 ns from 1601: the subtraction moves the starting point, and the
// division makes whole seconds that compare with RemoteTime() and mktime.
std::int64_t FileTimeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  ULARGE_INTEGER v;
  v.LowPart = data.ftLastWriteTime.dwLowDateTime;
  v.HighPart = data.ftLastWriteTime.dwHighDateTime;
  return (static_cast<std::int64_t>(v.QuadPart) - 116444736000000000LL) / 10000000;
}

void SetFileTimeOf(const std::string& path, std::int64_t seconds) {
  UniqueHandle file(
      ::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.IsValid());
  ULARGE_INTEGER v;
  // Reverses the conversion in FileTimeOf, so a time set here reads back as the same second.
  v.QuadPart = static_cast<ULONGLONG>(seconds * 10000000 + 116444736000000000LL);
  FILETIME ft{v.LowPart, v.HighPart};
  ASSERT_TRUE(::SetFileTime(file.Get(), nullptr, nullptr, &ft));
}

// A hidden message-only window that collects the progress records posted to it.
class RecordSink {
 public:
  // STATIC is a window class the system provides, so none has to be registered. Posted messages
  // wait in the queue of the thread that created the window, so Drain must be called on the thread
  // that built the sink.
  RecordSink()
      : window_(::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                  nullptr)) {}
  HWND Get() const { return window_.Get(); }

  struct Seen {
    WPARAM wParam;
    ProgressRecord record;
  };
  // Takes the waiting records in the order they were posted and returns when none is left, without
  // waiting for more. The tests call it after Download has returned.
  std::vector<Seen> Drain() {
    std::vector<Seen> seen;
    MSG msg;
    while (::PeekMessageA(&msg, window_.Get(), kNotifyMessage, kNotifyMessage, PM_REMOVE)) {
      seen.push_back({msg.wParam, *TakeProgress(msg.lParam)});
    }
    return seen;
  }

 private:
  UniqueWindow window_;
};

// The listing's date "Jan 15 10:30" of the "date/" folder, read in the current local year.
std::int64_t QuirkListingTime() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  std::tm t = {};
  // The tm structure counts years from 1900 and months from 0, so January is 0. The -1 for
  // tm_isdst leaves it to mktime to decide whether summer time applies.
  t.tm_year = now.wYear - 1900;
  t.tm_mon = 0;
  t.tm_mday = 15;
  t.tm_hour = 10;
  t.tm_min = 30;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

TEST(FtpDownload, VsftpdPassiveAndActive) {
  struct Case {
    const char* server;
    bool passiveAfter;
    const char* dataCommand;
    const char* why;
  } cases[] = {
      {"ftp_vsftpd", true, "PASV", "passive"},
      {"ftp_vsftpd_active", false, "PORT", "PASV refused by the server: active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string bytes = Content(300000, 1);
    Publish(c.server, "pub/plain.bin", bytes);
    test::TempFolder folder;
    std::size_t mark = Commands(c.server).size();
    CFtpDownload ftp;
    ftp.SetTimeouts(5000, 5000, 5000);
    ASSERT_EQ(ftp.Download(Url(c.server, "/pub/plain.bin").c_str(), folder.Path().c_str(), false),
              kTransferDone);
    EXPECT_EQ(test::ReadFileBytes(folder / "plain.bin"), bytes);
    // The data goes to plain.bin.tmp first, and that file must be gone once the download is
    // complete.
    EXPECT_FALSE(test::PathExists(folder / "plain.bin.tmp"));
    EXPECT_EQ(ftp.PassiveMode(), c.passiveAfter);
    EXPECT_EQ(ftp.TotalSize(), bytes.size());
    // The local file takes over the server's time, which lets a later download recognise it as
    // current.
    EXPECT_EQ(FileTimeOf(folder / "plain.bin"), ftp.RemoteTime());
    std::vector<std::string> sent = CommandsSince(c.server, mark);
    EXPECT_TRUE(Has(sent, "PASS <password>") || Has(sent, "PASS ******"));
    EXPECT_EQ(Count(sent, c.dataCommand), 2) << "one for the listing, one for the transfer";
    // Nothing is held yet, so this REST serves as a probe of whether the server can resume.
    EXPECT_TRUE(Has(sent, "REST 0"));
    EXPECT_TRUE(Has(sent, "RETR /pub/plain.bin"));
    EXPECT_EQ(Count(sent, "SIZE"), 1) << "SIZE is asked beside the listing: it wins";
  }
}

TEST(FtpDownload, AnonymousPasswordIsASetting) {
  Publish("ftp_vsftpd", "login.bin", "login");
  struct Case {
    const char* password;  // null: the default
    int result;
    const char* why;
  } cases[] = {
      {nullptr, kTransferDone, "default e-mail-style text"},
      {"guest@example.org", kTransferDone, "another text"},
      {"a@b\r\nDELE login.bin", kTransferFailed, "a line break never reaches the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempFolder folder;
    CFtpDownload ftp;
    ftp.SetTimeouts(5000, 5000, 5000);
    if (c.password != nullptr) ftp.SetLoginPassword(c.password);
    std::size_t mark = Commands("ftp_vsftpd").size();
    EXPECT_EQ(ftp.Download(Url("ftp_vsftpd", "/login.bin").c_str(), folder.Path().c_str(), false),
              c.result);
    std::string log = test::ServerStateFile("ftp_vsftpd", "vsftpd.log");
    if (c.result == kTransferDone) {
      // The command entries mask the password, so the expected text is looked up in the raw log,
      // where the server notes an anonymous login.
      std::string expected = c.password != nullptr ? c.password : kDefaultFtpPassword;
      EXPECT_NE(log.find("anon password \"" + expected + "\""), std::string::npos);
    } else {
      // Neither command went out: the password is rejected as a whole, not cut at the line break.
      EXPECT_EQ(Count(CommandsSince("ftp_vsftpd", mark), "PASS"), 0);
      EXPECT_EQ(Count(CommandsSince("ftp_vsftpd", mark), "DELE"), 0);
    }
  }
}

TEST(FtpDownload, TemporaryFileResumesOrStartsOver) {
  const std::string bytes = Content(50000, 2);
  Publish("ftp_vsftpd", "resume.bin", bytes);
  struct Case {
    // Content of resume.bin.tmp before the download. The first row holds the file's real leading
    // bytes, so resuming yields a whole file; the other rows hold x, which would show up in the
    // result if it were kept.
    std::string held;
    bool fresh;
    const char* rest;
    // Byte count in the first three records: 1000 when the transfer resumes, 0 when it starts
    // over.
    std::uint32_t firstReceived;
    const char* why;
  } cases[] = {
      {bytes.substr(0, 1000), false, "REST 1000", 1000, "resumes after 1000 bytes"},
      {std::string(1000, 'x'), true, "REST 0", 0, "fresh: the old temporary file is emptied"},
      {std::string(60000, 'x'), false, "REST 0", 0, "longer than the file: starts over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempFolder folder;
    ASSERT_TRUE(test::WriteFileBytes(folder / "resume.bin.tmp", c.held));
    RecordSink sink;
    CFtpDownload ftp;
    ftp.SetNotifyWindow(sink.Get(), kNotifyMessage, true);
    std::size_t mark = Commands("ftp_vsftpd").size();
    ASSERT_EQ(
        ftp.Download(Url("ftp_vsftpd", "/resume.bin").c_str(), folder.Path().c_str(), c.fresh),
        kTransferDone);
    EXPECT_EQ(test::ReadFileBytes(folder / "resume.bin"), bytes);
    EXPECT_TRUE(Has(CommandsSince("ftp_vsftpd", mark), c.rest));
    std::vector<RecordSink::Seen> seen = sink.Drain();
    // The loop below indexes three opening records and at least one more must report progress, so
    // a shorter list ends the test here.
    ASSERT_GE(seen.size(), 4u);
    int kinds[3] = {kProgressStarted, kProgressOpened, kProgressBytes};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(seen[i].wParam, kNotifyFtpRecord);
      EXPECT_EQ(seen[i].record.kind, kinds[i]);
      EXPECT_EQ(seen[i].record.totalSize, bytes.size());
      EXPECT_EQ(seen[i].record.received, c.firstReceived);
      EXPECT_EQ(seen[i].record.fileName, "resume.bin");
    }
    EXPECT_EQ(seen.back().record.kind, kProgressBytes);
    EXPECT_EQ(seen.back().record.received, bytes.size()) << "a record when complete";
  }
}

TEST(FtpDownload, AlreadyCurrentWithinTwoSeconds) {
  const std::string bytes = Content(7000, 3);
  Publish("ftp_plain", "date/current.bin", bytes);
  const std::int64_t listed = QuirkListingTime();
  struct Case {
    std::int64_t offset;
    int result;
    const char* why;
  } cases[] = {
      {2, kTransferCurrent, "2 s later"},
      {-2, kTransferCurrent, "2 s earlier"},
      {3, kTransferDone, "3 s later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempFolder folder;
    const std::string local = folder / "current.bin";
    // The size equals the server's, which leaves the time to decide. The different bytes show
    // whether the file was replaced: offsets 2 and -2 keep the o bytes, offset 3 brings the real
    // ones.
    const std::string old(bytes.size(), 'o');  // same size, other bytes
    ASSERT_TRUE(test::WriteFileBytes(local, old));
    SetFileTimeOf(local, listed + c.offset);
    CFtpDownload ftp;
    ASSERT_EQ(ftp.Download(Url("ftp_plain", "/date/current.bin").c_str(), local.c_str(), false),
              c.result);
    EXPECT_EQ(ftp.RemoteTime(), listed);
    EXPECT_EQ(test::ReadFileBytes(local), c.result == kTransferCurrent ? old : bytes);
    EXPECT_FALSE(test::PathExists(local + ".tmp")) << "nothing written";
    if (c.result == kTransferDone) {
      EXPECT_EQ(FileTimeOf(local), listed);
    }
  }
  test::TempFolder folder;
  ASSERT_TRUE(test::WriteFileBytes(folder / "current.bin", std::string(bytes.size(), 'o')));
  // Size and time now match the server exactly, so without the fresh flag this file would count as
  // current.
  SetFileTimeOf(folder / "current.bin", listed);
  CFtpDownload ftp;
  EXPECT_EQ(
      ftp.Download(Url("ftp_plain", "/date/current.bin").c_str(), folder.Path().c_str(), true),
      kTransferDone)
      << "fresh never trusts the local file";
  EXPECT_EQ(test::ReadFileBytes(folder / "current.bin"), bytes);
}

TEST(FtpDownload, OddServerLoginRestPasvAndTotalLine) {
  // ftp_odd: multi-line greeting, USER answered 230, REST 502, PASV 500.
  const std::string bytes = Content(40000, 4);
  Publish("ftp_odd", "total/odd.bin", bytes);
  test::TempFolder folder;
  // These 1000 valid bytes invite a resume. As the server refuses REST, it sends the file from its
  // beginning, and appending that would give 41000 bytes, so the download has to drop them first.
  ASSERT_TRUE(test::WriteFileBytes(folder / "odd.bin.tmp", bytes.substr(0, 1000)));
  CFtpDownload ftp;
  ftp.SetTimeouts(5000, 5000, 5000);
  std::size_t mark = Commands("ftp_odd").size();
  ASSERT_EQ(ftp.Download(Url("ftp_odd", "/total/odd.bin").c_str(), folder.Path().c_str(), false),
            kTransferDone);
  EXPECT_EQ(test::ReadFileBytes(folder / "odd.bin"), bytes) << "started at 0, not appended";
  EXPECT_FALSE(ftp.ResumeSupported());
  EXPECT_FALSE(ftp.PassiveMode());
  std::vector<std::string> sent = CommandsSince("ftp_odd", mark);
  EXPECT_EQ(Count(sent, "PASS"), 0) << "USER answered 230";
  EXPECT_EQ(Count(sent, "REST"), 1) << "only the probe";
  // The one refused PASV turns passive mode off, so both data connections, for the listing and for
  // the file, are made with PORT.
  EXPECT_EQ(Count(sent, "PASV"), 1);
  EXPECT_EQ(Count(sent, "PORT"), 2);
  EXPECT_TRUE(Has(sent, "SIZE /total/odd.bin")) << "the listing began with a total line";

  mark = Commands("ftp_odd").size();
  test::TempFolder again;
  ASSERT_EQ(ftp.Download(Url("ftp_odd", "/total/odd.bin").c_str(), again.Path().c_str(), false),
            kTransferDone);
  EXPECT_EQ(test::ReadFileBytes(again / "odd.bin"), bytes);
  sent = CommandsSince("ftp_odd", mark);
  EXPECT_EQ(Count(sent, "PASV"), 0) << "passive stays off for the object's life";
  EXPECT_EQ(Count(sent, "PORT"), 2);
}

TEST(FtpDownload, SessionsResumeAfterEarlyEndsAndStopWithoutProgress) {
  const std::string bytes = Content(10000, 5);
  // The folder names select what the server does: cut-3000 closes the data connection after 3000
  // bytes, cut-0 before the first one.
  Publish("ftp_plain", "cut-3000/f.bin", bytes);
  Publish("ftp_plain", "cut-0/f.bin", bytes);
  Publish("ftp_odd", "cut-3000/f.bin", bytes);
  struct Case {
    const char* server;
    const char* path;
    int result;
    // Sessions are counted by RETR. Resuming reaches 3000, 6000, 9000 and 10000 bytes, hence 4.
    // The failing rows agree with giving up after five sessions in a row without progress: cut-0
    // gains nothing in 5, and the server without REST gains 3000 bytes once and gets no further in
    // 5 more.
    int sessions;
    const char* why;
  } cases[] = {
      {"ftp_plain", "/cut-3000/f.bin", kTransferDone, 4, "each session resumes 3000 further"},
      {"ftp_plain", "/cut-0/f.bin", kTransferFailed, 5, "data always closed before any byte"},
      {"ftp_odd", "/cut-3000/f.bin", kTransferFailed, 6, "no REST: restarts at 0, cut at 3000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    test::TempFolder folder;
    CFtpDownload ftp;
    ftp.SetTimeouts(5000, 5000, 5000);
    std::size_t mark = Commands(c.server).size();
    EXPECT_EQ(ftp.Download(Url(c.server, c.path).c_str(), folder.Path().c_str(), false), c.result);
    std::vector<std::string> sent = CommandsSince(c.server, mark);
    EXPECT_EQ(Count(sent, "RETR"), c.sessions);
    if (c.result == kTransferDone) {
      EXPECT_EQ(test::ReadFileBytes(folder / "f.bin"), bytes);
      EXPECT_TRUE(Has(sent, "REST 3000") && Has(sent, "REST 6000") && Has(sent, "REST 9000"));
    }
  }
}

TEST(FtpDownload, WithoutAnySizeReadsUntilClose) {
  const std::string bytes = Content(123457, 6);
  Publish("ftp_plain", "total/nosize/f.bin", bytes);
  test::TempFolder folder;
  RecordSink sink;
  CFtpDownload ftp;
  ftp.SetNotifyWindow(sink.Get(), kNotifyMessage, true);
  ASSERT_EQ(ftp.Download(Url("ftp_plain", "/total/nosize/f.bin").c_str(),
                         (folder / "out.bin").c_str(), false),
            kTransferDone);
  EXPECT_EQ(test::ReadFileBytes(folder / "out.bin"), bytes);
  EXPECT_EQ(ftp.TotalSize(), 0u);
  std::vector<RecordSink::Seen> seen = sink.Drain();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.back().record.received, bytes.size());
  std::uint32_t previous = 0;
  // The first three records report the opening of the transfer with 0 bytes received, so the check
  // starts at index 3. From there each record must show more than the one before.
  for (std::size_t i = 3; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].record.received, previous) << "a kind 3 record after every block";
    previous = seen[i].record.received;
  }
}

// Sizes come from the file asked for, and a transfer without one still has a bound.
TEST(FtpDownload, SizesOfTheFileItselfAndTheLimit) {
  const std::string bytes = Content(110, 9);
  struct Case {
    const char* path;
    std::uint32_t limit;
    int result;
    std::uint32_t total;
    const char* why;
  } cases[] = {
      {"/nosize/otherlist/update2.ini", kNoSizeLimit, kTransferDone, 0,
       "a listing line of another file (100 bytes) says nothing: read until close"},
      {"/otherlist/update2.ini", kNoSizeLimit, kTransferDone, 110, "SIZE names the file"},
      {"/sized/update2.ini", 109, kTransferFailed, 0, "a file larger than it may be: no RETR"},
      {"/nosize/total/endless/update2.ini", 100000, kTransferFailed, 0,
       "RETR without a known size stops at the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Publish("ftp_plain", std::string(c.path).substr(1), bytes);
    test::TempFolder folder;
    CFtpDownload ftp;
    ftp.SetTimeouts(5000, 5000, 5000);
    ftp.SetSizeLimit(c.limit);
    EXPECT_EQ(ftp.Download(Url("ftp_plain", c.path).c_str(), (folder / "out.ini").c_str(), false),
              c.result);
    EXPECT_EQ(ftp.TotalSize(), c.total);
    EXPECT_EQ(ftp.GuardVerdict() == TransferGuard::Verdict::kTooLarge, c.result == kTransferFailed)
        << "the session tells a file too large from other failures";
    if (c.result == kTransferDone) {
      EXPECT_EQ(test::ReadFileBytes(folder / "out.ini"), bytes);
    } else {
      EXPECT_FALSE(test::PathExists(folder / "out.ini"));
      EXPECT_LE(test::ReadFileBytes(folder / "out.ini.tmp").size(), c.limit);
    }
  }
}

TEST(FtpDownload, AddressesAndLocalPaths) {
  const std::string bytes = Content(5000, 7);
  Publish("ftp_vsftpd", "forms/a.bin", bytes);
  const std::string port = std::to_string(test::ServerPort("ftp_vsftpd"));
  test::TempFolder folder;
  struct Case {
    std::string url;
    std::string local;
    int result;
    std::string lands;
    const char* why;
  } cases[] = {
      {"ftp://127.0.0.1:" + port + "/forms/a.bin", folder.Path(), kTransferDone, folder / "a.bin",
       "into a folder under the remote name"},
      {"  127.0.0.1:" + port + "/forms/a.bin \r\n", "  " + (folder / "b.bin") + " ", kTransferDone,
       folder / "b.bin", "no scheme, blanks around both"},
      {"", folder.Path(), kTransferFailed, "", "empty address"},
      {"ftp://127.0.0.1:" + port, folder.Path(), kTransferFailed, "", "nothing after the host"},
      {"ftp://127.0.0.1:" + port + "/forms/", folder.Path(), kTransferFailed, "",
       "a folder has no file name to store under"},
      {"ftp://127.0.0.1:" + port + "/forms/missing.bin", folder.Path(), kTransferFailed, "",
       "RETR refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CFtpDownload ftp;
    ftp.SetTimeouts(5000, 5000, 5000);
    EXPECT_EQ(ftp.Download(c.url.c_str(), c.local.c_str(), false), c.result);
    if (!c.lands.empty()) {
      EXPECT_EQ(test::ReadFileBytes(c.lands), bytes);
    }
  }
  {
    SCOPED_TRACE("a remote name that climbs out of the folder is refused before RETR");
    std::size_t mark = Commands("ftp_vsftpd").size();
    CFtpDownload climb;
    // The address splits at slashes, so the backslash stays part of the file name, which as a
    // Windows path would lead to the parent folder. One SIZE and no RETR show that the refusal
    // comes after the login and before the transfer.
    EXPECT_EQ(climb.Download(("ftp://127.0.0.1:" + port + "/forms/..\\a.bin").c_str(),
                             folder.Path().c_str(), false),
              kTransferFailed);
    EXPECT_EQ(Count(CommandsSince("ftp_vsftpd", mark), "RETR"), 0);
    EXPECT_EQ(Count(CommandsSince("ftp_vsftpd", mark), "SIZE"), 1) << "the session got that far";
  }
  // An empty local path stands for "C:\" (inside the test's Wine prefix).
  CFtpDownload ftp;
  ASSERT_EQ(ftp.Download(("ftp://127.0.0.1:" + port + "/forms/a.bin").c_str(), "", false),
            kTransferDone);
  // The file lands outside the temporary folder, so the test has to delete it itself.
  EXPECT_EQ(ftp.LocalPath(), "C:\\a.bin");
  EXPECT_EQ(test::ReadFileBytes("C:\\a.bin"), bytes);
  ::DeleteFileA("C:\\a.bin");
}

TEST(FtpDownload, BrokenRepliesAndSilentServersFail) {
  struct Case {
    const char* server;
    const char* why;
  } cases[] = {
      {"ftp_short", "a greeting continuation line shorter than three characters"},
      {"ftp_silent", "PORT accepted but the server never connects: bounded wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The file exists on both servers, so a failure comes from their replies and not from a
    // missing file.
    Publish(c.server, "f.bin", "x");
    test::TempFolder folder;
    CFtpDownload ftp;
    ftp.SetTimeouts(5000, 1500, 5000);
    // These servers never end the session: only the time-outs (5 s at most) can, or the
    // test's own time-out would.
    EXPECT_EQ(ftp.Download(Url(c.server, "/f.bin").c_str(), folder.Path().c_str(), false),
              kTransferFailed);
  }
}

TEST(FtpDownload, ThroughSocksProxies) {
  // dante goes out from 127.0.0.3 and microsocks from 127.0.0.4, so vsftpd's log shows
  // which way each session came.
  const int dante = test::ServerPort("ftp_dante");
  const int microsocks = test::ServerPort("ftp_microsocks");
  struct Case {
    // SOCKS4 carries an IPv4 address, while SOCKS4a and SOCKS5 can carry a host name for the proxy
    // to look up, hence localhost in some rows. In active mode the server connects back, so the
    // proxy has to listen in the client's place, which is what BIND asks for.
    int kind;
    int proxyPort;
    const char* user;
    const char* password;
    const char* server;
    const char* host;
    int result;
    const char* client;
    const char* why;
  } cases[] = {
      {kFtpProxySocks4, dante, "", "", "ftp_vsftpd", "127.0.0.1", kTransferDone, "127.0.0.3",
       "SOCKS4 CONNECT, passive"},
      {kFtpProxySocks4a, dante, "", "", "ftp_vsftpd", "localhost", kTransferDone, "127.0.0.3",
       "SOCKS4a with a name, passive"},
      {kFtpProxySocks5, dante, "", "", "ftp_vsftpd", "localhost", kTransferDone, "127.0.0.3",
       "SOCKS5, passive"},
      {kFtpProxySocks4, dante, "", "", "ftp_vsftpd_active", "127.0.0.1", kTransferDone, "127.0.0.3",
       "SOCKS4 BIND for the active connections"},
      {kFtpProxySocks4a, dante, "", "", "ftp_vsftpd_active", "localhost", kTransferDone,
       "127.0.0.3", "SOCKS4a BIND"},
      {kFtpProxySocks5, dante, "", "", "ftp_vsftpd_active", "127.0.0.1", kTransferDone, "127.0.0.3",
       "SOCKS5 BIND"},
      {kFtpProxySocks5, microsocks, "updater", "s3cret", "ftp_vsftpd", "127.0.0.1", kTransferDone,
       "127.0.0.4", "SOCKS5 with user name and password"},
      {kFtpProxySocks5, microsocks, "updater", "wrong", "ftp_vsftpd", "127.0.0.1", kTransferFailed,
       "", "wrong proxy password"},
      {kFtpProxySocks4, dante, "", "", "ftp_vsftpd", "127.0.0.2", kTransferFailed, "",
       "the proxy's rule denies the target"},
      {7, dante, "", "", "ftp_vsftpd", "127.0.0.1", kTransferFailed, "", "unknown proxy kind"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new name for each row ties the RETR entry found in the shared log to this row's session.
    const std::string name = "socks" + std::to_string(++n) + ".bin";
    const std::string bytes = Content(70000, 100 + n);
    Publish(c.server, name, bytes);
    test::TempFolder folder;
    CFtpDownload ftp;
    ftp.SetTimeouts(5000, 5000, 5000);
    ftp.SetProxy("127.0.0.1", c.proxyPort, true, true, c.user, c.password, c.kind);
    std::string url = "ftp://" + std::string(c.host) + ":" +
                      std::to_string(test::ServerPort(c.server)) + "/" + name;
    ASSERT_EQ(ftp.Download(url.c_str(), folder.Path().c_str(), false), c.result);
    if (c.result != kTransferDone) continue;
    EXPECT_EQ(test::ReadFileBytes(folder / name), bytes);
    std::string log = test::ServerStateFile(c.server, "vsftpd.log");
    // The bytes would also match after a direct connection; the client address in the log proves
    // that the session came through the proxy.
    EXPECT_NE(log.find("Client \"" + std::string(c.client) + "\", \"RETR /" + name + "\""),
              std::string::npos);
  }
}

TEST(FtpDownload, SystemSettingsUseTheirSocksEntry) {
  // A key of the test's own (in the test's Wine prefix) stands in for Internet Settings.
  static const char kKey[] = "Software\\UpdaterTests\\FtpProxy";
  // This setting is not tied to one CFtpDownload object, so it is put back with a null pointer
  // below.
  SetProxyServerKeyForTest(kKey);
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS);
  // The socks entry leads to the proxy, while http and ftp name another port, so picking one of
  // those could not produce the log entry checked at the end. The size stored with the value
  // counts the terminating zero, as REG_SZ asks.
  const std::string value =
      "http=127.0.0.1:9;socks=127.0.0.1:" + std::to_string(test::ServerPort("ftp_dante")) +
      ";ftp=127.0.0.1:9";
  ::RegSetValueExA(key, "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
  ::RegCloseKey(key);
  const std::string bytes = Content(20000, 9);
  Publish("ftp_vsftpd", "system.bin", bytes);
  test::TempFolder folder;
  CFtpDownload ftp;
  ftp.SetTimeouts(5000, 5000, 5000);
  ftp.SetProxy(nullptr, 0, true, true, nullptr, nullptr, kFtpProxySystem);
  // EXPECT lets the test go on to its clean-up after a failure. The inner key is deleted before
  // its parent because RegDeleteKey refuses a key that still has subkeys.
  EXPECT_EQ(ftp.Download(Url("ftp_vsftpd", "/system.bin").c_str(), folder.Path().c_str(), false),
            kTransferDone);
  ::RegDeleteKeyA(HKEY_CURRENT_USER, kKey);
  ::RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\UpdaterTests");
  SetProxyServerKeyForTest(nullptr);
  EXPECT_EQ(test::ReadFileBytes(folder / "system.bin"), bytes);
  EXPECT_NE(test::ServerStateFile("ftp_vsftpd", "vsftpd.log")
                .find("Client \"127.0.0.3\", \"RETR /system.bin\""),
            std::string::npos)
      << "through dante, the socks= entry";
}

TEST(FtpDownload, StopDuringTransferKeepsTheTemporaryFile) {
  // 4000000 bytes leave a wide gap between the 10000 waited for below and the end of the file, so
  // that Stop falls into a running transfer.
  Publish("ftp_plain", "slow/big.bin", Content(4000000, 8));
  test::TempFolder folder;
  CFtpDownload ftp;
  int result = -1;
  // Download blocks until it ends, so it runs on a second thread while this one calls Stop. The
  // lambda refers to ftp, folder and result, so they must outlive the thread, and result may be
  // read once join has returned.
  std::thread worker([&] {
    result = ftp.Download(Url("ftp_plain", "/slow/big.bin").c_str(), folder.Path().c_str(), false);
  });
  const std::string temp = folder / "big.bin.tmp";
  // Waits for 10000 bytes in the temporary file, in up to 200 rounds of 25 ms, so for about 5
  // seconds.
  for (int i = 0; i < 200 && test::ReadFileBytes(temp).size() < 10000; ++i) ::Sleep(25);
  ftp.Stop();
  worker.join();
  EXPECT_EQ(result, kTransferStopped);
  EXPECT_TRUE(ftp.IsStopped());
  EXPECT_GE(test::ReadFileBytes(temp).size(), 10000u) << "left for resuming";
  EXPECT_LT(test::ReadFileBytes(temp).size(), 4000000u) << "the stop ended the transfer";
}

// 数据/说明.txt as the index names it (GBK); its UTF-8 form begins E6 95 B0.
const char kGbkName[] = "\xCA\xFD\xBE\xDD/\xCB\xB5\xC3\xF7.txt";

TEST(FtpDownload, ManyFilesShareOneSession) {
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) {
    Publish("ftp_vsftpd", "many/f" + std::to_string(i) + ".bin", Content(3000 + i, 20 + i));
  }
  test::TempFolder folder;
  CFtpDownload ftp;
  ftp.SetTimeouts(5000, 5000, 5000);
  std::size_t mark = Commands("ftp_vsftpd").size();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    ASSERT_EQ(
        ftp.Download(Url("ftp_vsftpd", "/many/" + name).c_str(), (folder / name).c_str(), false),
        kTransferDone)
        << name;
    EXPECT_EQ(test::ReadFileBytes(folder / name), Content(3000 + i, 20 + i));
  }
  // The same file again: already current, decided before RETR, so the session stays usable.
  EXPECT_EQ(
      ftp.Download(Url("ftp_vsftpd", "/many/f0.bin").c_str(), (folder / "f0.bin").c_str(), false),
      kTransferCurrent);
  ASSERT_EQ(
      ftp.Download(Url("ftp_vsftpd", "/many/f1.bin").c_str(), (folder / "again").c_str(), false),
      kTransferDone);
  std::vector<std::string> sent = CommandsSince("ftp_vsftpd", mark);
  EXPECT_EQ(Count(sent, "USER"), 1) << "one login for every file";
  EXPECT_EQ(ftp.SessionsOpened(), 1);
  EXPECT_EQ(Count(sent, "RETR"), kFiles + 1);
  ftp.EndSession();
  EXPECT_TRUE(Has(CommandsSince("ftp_vsftpd", mark), "QUIT"));
}

TEST(FtpDownload, ChineseNamesInTheFormTheServerTakes) {
  const std::string utf8Retr =
      "RETR /v/" + std::string(6, '?') + "/" + std::string(6, '?') + ".txt";
  const std::string gbkRetr = "RETR /v/" + std::string(4, '?') + "/" + std::string(4, '?') + ".txt";
  struct Case {
    const char* server;
    NameForm form;  // the form that served
    // What the server's log shows (vsftpd shows each byte above 0x7F as "?"), in order.
    std::vector<std::string> retr;
    const char* why;
  } cases[] = {
      {"ftp_vsftpd_utf8", NameForm::kUtf8, {utf8Retr}, "FEAT lists UTF8: UTF-8 paths"},
      {"ftp_gbk",
       NameForm::kCodePage,
       {"RETR /v/\xE6\x95\xB0\xE6\x8D\xAE/\xE8\xAF\xB4\xE6\x98\x8E.txt"},
       "no UTF8 in FEAT: the code page's bytes (which this server decodes as GBK)"},
      {"ftp_vsftpd",
       NameForm::kUtf8,
       {gbkRetr, utf8Retr},
       "no UTF8 in FEAT, but the disk holds UTF-8: the bytes find nothing, UTF-8 does"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string bytes = Content(5000, 30);
    // Through the ANSI API (std::filesystem would not take the GBK name); Wine writes UTF-8.
    test::MakeFolders(Root(c.server) + "v");
    ::CreateDirectoryA((Root(c.server) + "v\\\xCA\xFD\xBE\xDD").c_str(), nullptr);
    Publish(c.server, std::string("v/") + kGbkName, bytes);
    test::TempFolder folder;
    RecordSink sink;
    CFtpDownload ftp;
    ftp.SetTimeouts(5000, 5000, 5000);
    ftp.SetNotifyWindow(sink.Get(), kNotifyMessage, true);
    std::size_t mark = Commands(c.server).size();
    const std::string url = Url(c.server, std::string("/v/") + kGbkName);
    ASSERT_EQ(ftp.Download(url.c_str(), (folder / "got.txt").c_str(), false), kTransferDone);
    EXPECT_EQ(ftp.PathForm(), c.form);
    std::vector<std::string> retr;
    for (const std::string& sent : CommandsSince(c.server, mark)) {
      if (sent.rfind("RETR", 0) == 0) retr.push_back(sent);
    }
    EXPECT_EQ(retr, c.retr);
    EXPECT_EQ(test::ReadFileBytes(folder / "got.txt"), bytes);
    std::vector<RecordSink::Seen> seen = sink.Drain();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].record.fileName, "\xCB\xB5\xC3\xF7.txt") << "the index's name";
  }
  // A Chinese name that is in neither form: both asked once, and the failure says why.
  CFtpDownload ftp;
  ftp.SetTimeouts(5000, 5000, 5000);
  test::TempFolder folder;
  std::size_t mark = Commands("ftp_vsftpd").size();
  const std::string url = Url("ftp_vsftpd", "/v/\xCA\xFD\xBE\xDD/\xD6\xD0.txt");
  EXPECT_EQ(ftp.Download(url.c_str(), (folder / "none.txt").c_str(), false), kTransferFailed);
  EXPECT_EQ(Count(CommandsSince("ftp_vsftpd", mark), "RETR"), 2);
  EXPECT_EQ(ftp.Failure().address, url);
  EXPECT_EQ(ftp.Failure().reason.rfind("FTP RETR: 550", 0), 0u) << ftp.Failure().reason;
}

TEST(FtpDownload, LoginFromTheAddressAndASessionThatDrops) {
  // ftp_login: user studio, password s3cret; it ends the session after every transfer.
  Publish("ftp_login", "a.bin", Content(4000, 40));
  Publish("ftp_login", "b.bin", Content(4100, 41));
  const std::string base =
      "ftp://studio:s3cret@127.0.0.1:" + std::to_string(test::ServerPort("ftp_login"));
  test::TempFolder folder;
  CFtpDownload ftp;
  ftp.SetTimeouts(5000, 5000, 5000);
  std::size_t mark = Commands("ftp_login").size();
  ASSERT_EQ(ftp.Download((base + "/a.bin").c_str(), (folder / "a.bin").c_str(), false),
            kTransferDone);
  ASSERT_EQ(ftp.Download((base + "/b.bin").c_str(), (folder / "b.bin").c_str(), false),
            kTransferDone)
      << "the dropped session is opened again once";
  EXPECT_EQ(test::ReadFileBytes(folder / "b.bin"), Content(4100, 41));
  EXPECT_EQ(ftp.SessionsOpened(), 2);
  std::vector<std::string> sent = CommandsSince("ftp_login", mark);
  EXPECT_EQ(Count(sent, "USER studio"), 2);
  EXPECT_EQ(Count(sent, "USER anonymous"), 0);

  const std::string wrong =
      "ftp://studio:wrong-pw@127.0.0.1:" + std::to_string(test::ServerPort("ftp_login")) + "/a.bin";
  EXPECT_EQ(ftp.Download(wrong.c_str(), (folder / "c.bin").c_str(), false), kTransferFailed);
  EXPECT_EQ(ftp.Failure().reason.rfind("FTP PASS: 530", 0), 0u) << ftp.Failure().reason;
  EXPECT_EQ(ftp.Failure().Text().find("wrong-pw"), std::string::npos) << "no password in the log";
  EXPECT_NE(ftp.Failure().Text().find("ftp://studio@127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace upd
