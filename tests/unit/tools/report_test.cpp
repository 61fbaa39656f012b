#include "report.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/messages.h"

namespace upd::launcher {
namespace {

TEST(LauncherReport, TheProgressLineGivesRateBytesLeftAndEta) {
  struct Case {
    std::uint32_t total, received, rate;
    const char* line;
  } cases[] = {
      {40000000, 10000000, 4194304,
       "  data.bin  9.5 MB of 38.1 MB (25%)  4.0 MB/s  28.6 MB left  ETA 0:08"},
      {1000, 0, 0, "  data.bin  0 B of 1000 B (0%)  0 B/s  1000 B left  ETA --:--"},
      {1000, 1000, 0, "  data.bin  1000 B of 1000 B (100%)  0 B/s  0 B left  ETA 0:00"},
      {0, 5000, 2048, "  data.bin  4.9 KB so far  2.0 KB/s"},
      {4000000000u, 0, 1024,
       "  data.bin  0 B of 3.7 GB (0%)  1.0 KB/s  3.7 GB left  ETA 1085:04:10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ProgressLine("data.bin", c.total, c.received, c.rate), c.line);
  }
}

TEST(LauncherReport, ARedrawBlanksWhatALongerLineLeft) {
  std::size_t drawn = 0;
  EXPECT_EQ(Redraw("71 KB/s", drawn), "\r71 KB/s");
  EXPECT_EQ(Redraw("1474 KB/s", drawn), "\r1474 KB/s");
  EXPECT_EQ(Redraw("9 KB/s", drawn), "\r9 KB/s   ");
  EXPECT_EQ(drawn, 6u);
}

TEST(LauncherReport, TheResultLineSaysWhatHappenedAndWhatToDo) {
  struct Case {
    int result;
    const char* reason;
    bool logOn;
    const char* line;
  } cases[] = {
      {10, "", true, "result 10: update finished. Start the game."},
      {2, "update2.ini could not be downloaded", true,
       "result 2: the server could not be reached (update2.ini could not be downloaded). Check "
       "the address, the network and the proxy, then try again."},
      {2, "", false,
       "result 2: the server could not be reached. Check the address, the network and the proxy, "
       "then try again. Run with --log for the reason."},
      {7, "", true,
       "result 7: a file failed to download or failed its check. Nothing was installed. Try "
       "again: finished downloads are kept."},
      {7,
       "disk full: the files not yet downloaded need 600000 bytes in C:\\down\\; free that much "
       "and try again",
       true,
       "result 7: a file failed to download or failed its check (disk full: the files not yet "
       "downloaded need 600000 bytes in C:\\down\\; free that much and try again). Free disk "
       "space as the reason says, then try again: finished downloads are kept."},
      {20, "", false, "result 20: stopped by the launcher. Nothing was installed; try again."},
      {0, "Update_Init refused: sourceMode 2 is out of range (0 download, 1 source folder)", true,
       "result 0: the session is not initialised (Update_Init refused: sourceMode 2 is out of "
       "range (0 download, 1 source folder)). Update_Init refused the settings or could not "
       "start."},
      {55, "", true, "result 55: unknown result."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ResultLine(c.result, c.reason, c.logOn), c.line);
  }
  // What "update finished" left of the packages in modes 2 and 3.
  EXPECT_EQ(ResultLine(10, "", true, 2),
            "result 10: update finished; packages downloaded, not installed. Start the game.");
  EXPECT_EQ(ResultLine(10, "", true, 3),
            "result 10: update finished; packages left to the launcher. Start the game.");
  EXPECT_EQ(ResultLine(7, "", true, 3),
            "result 7: a file failed to download or failed its check. Nothing was installed. Try "
            "again: finished downloads are kept.");
}

TEST(LauncherReport, TheReasonIsTheRunsLastTellingLogLine) {
  const std::string url = "http://127.0.0.1:9/up/";
  const std::string start = "20:01:02 UpdateDLL 1.0.0\r\n20:01:02 " + url + "\r\n";
  char verdict[128];
  std::snprintf(verdict, sizeof verdict, msg::kDownloadFileFailed, "a", "C:\\d\\a");
  const std::string failed = verdict;
  std::snprintf(verdict, sizeof verdict, msg::kDownloadFileOk, "b", "C:\\d\\b");
  const std::string arrived = verdict;
  struct Case {
    const char* why;
    std::string lines;
    const char* reason;
  } cases[] = {
      {"nothing but the markers", start + "20:01:03 Process Index.dat Failed!\r\n", ""},
      {"a descriptor alone",
       start + "20:01:03 update2.ini could not be downloaded\r\n20:01:03 Process Index.dat "
               "Failed!\r\n",
       "update2.ini could not be downloaded"},
      {"a descriptor with the transfer's line",
       start + "20:01:03 HTTP: " + url +
           "update2.ini: 404 Not Found\r\n20:01:03 update2.ini "
           "could not be downloaded\r\n20:01:03 Process Index.dat Failed!\r\n",
       "update2.ini could not be downloaded: HTTP: http://127.0.0.1:9/up/update2.ini: 404 Not "
       "Found"},
      {"a full disk, past the file's verdict",
       start +
           "20:01:03 Process Index.dat OK!\r\n20:01:04 cannot write C:\\d\\a.tmp: error "
           "112\r\n20:01:04 " +
           failed +
           "a\r\n20:01:04 disk full: 9 bytes\r\n20:01:04 "
           "Download Failed!\r\n",
       "disk full: 9 bytes"},
      {"a failed file, past the files that arrived",
       start + "20:01:03 Process Index.dat OK!\r\n20:01:04 " + failed + "\r\n20:01:05 " + arrived +
           "\r\n20:01:05 Download Failed!\r\n",
       failed.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ReasonFromLog(c.lines, url), c.reason);
  }
  // The run's first line is its address without the password.
  EXPECT_EQ(ReasonFromLog("20:01:02 ftp://user@127.0.0.1/up/\r\n20:01:03 Process Index.dat "
                          "Failed!\r\n",
                          "ftp://user:secret@127.0.0.1/up/"),
            "");
}

}  // namespace
}  // namespace upd::launcher
