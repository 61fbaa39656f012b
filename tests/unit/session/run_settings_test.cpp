/*
 * Checks how the run settings take over a launcher's parameter block and how they go back to their
 * start values. SampleBlock supplies a filled block, CopyFrom spreads it over the settings, their
 * proxy part and a separate LocalFolders, and the tests read the fields back. The settings hold a
 * pointer to the log passed at construction, so the copy and the reset are also visible as a
 * change in that log's enabled state.
 */
#include "session/run_settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace upd {
namespace {

// Zeroes the whole block first, so that a field not set below is 0 or an empty text rather than
// stack garbage.
UpdateInitParams SampleBlock() {
  UpdateInitParams p;
  std::memset(&p, 0, sizeof p);
  std::strcpy(p.versionSection, "Version");
  std::strcpy(p.serverUrl, "http://127.0.0.1:8080/up/");
  std::strcpy(p.downloadFolder, "C:\\dl\\");
  std::strcpy(p.programFolder, "C:\\game\\");
  std::strcpy(p.launcherName, "launcher.exe");
  std::strcpy(p.proxyHost, "127.0.0.2");
  std::strcpy(p.proxyUser, "u");
  std::strcpy(p.proxyPassword, "p");
  p.requestedVersion = 7;
  p.clientProtocol = -1;
  p.speedLimit = 1000;
  p.packageMode = 2;
  p.sourceMode = 1;
  p.maxAttempts = 3;
  p.retryForever = 1;
  p.holdRun = 1;
  p.proxyMode = 2;
  p.proxyType = 4;
  p.proxyPort = 1080;
  p.logEnabled = 0;
  return p;
}

TEST(UpdateRunSettings, CopiesTheBlockAndTheFolders) {
  UpdateLog log("");
  UpdateRunSettings s(log);
  LocalFolders folders;
  s.CopyFrom(SampleBlock(), folders);
  EXPECT_STREQ(s.versionSection, "Version");
  EXPECT_STREQ(s.serverUrl, "http://127.0.0.1:8080/up/");
  EXPECT_STREQ(s.launcherName, "launcher.exe");
  EXPECT_STREQ(folders.downloadFolder, "C:\\dl\\");
  EXPECT_STREQ(folders.programFolder, "C:\\game\\");
  EXPECT_EQ(s.requestedVersion, 7);
  EXPECT_EQ(s.clientProtocol, -1);
  EXPECT_EQ(s.packageMode, 2);
  EXPECT_EQ(s.sourceMode, 1);
  EXPECT_EQ(s.maxAttempts, 3);
  EXPECT_EQ(s.retryForever, 1);
  EXPECT_EQ(s.holdRun, 1);
  EXPECT_EQ(s.proxy.proxyMode, 2);
  EXPECT_EQ(s.proxy.proxyType, 4);
  EXPECT_STREQ(s.proxy.proxyHost, "127.0.0.2");
  EXPECT_EQ(s.proxy.proxyPort, 1080);
  EXPECT_STREQ(s.proxy.proxyUser, "u");
  EXPECT_STREQ(s.proxy.proxyPassword, "p");
  EXPECT_FALSE(log.IsEnabled());
}

// A field filled to its last byte has no NUL, so a plain string copy would run on into the
// neighbouring field. The copies must end at 259 and 99 characters, each followed by its
// terminator.
TEST(UpdateRunSettings, UnterminatedTextsAreCut) {
  UpdateInitParams p = SampleBlock();
  std::memset(p.serverUrl, 'h', sizeof p.serverUrl);
  std::memset(p.proxyHost, 'x', sizeof p.proxyHost);
  UpdateLog log("");
  UpdateRunSettings s(log);
  LocalFolders folders;
  s.CopyFrom(p, folders);
  EXPECT_EQ(std::strlen(s.serverUrl), 259u);
  EXPECT_EQ(std::strlen(s.proxy.proxyHost), 99u);
}

TEST(UpdateRunSettings, ResetRestoresTheStartValues) {
  UpdateLog log("");
  UpdateRunSettings s(log);
  LocalFolders folders;
  s.CopyFrom(SampleBlock(), folders);
  // Set to 0 by hand so that the 1 expected below can only come from Reset.
  s.resumeFiles = 0;
  s.Reset();
  EXPECT_EQ(s.resumeFiles, 1);
  EXPECT_STREQ(s.serverUrl, "");
  // Reset must keep the log it was constructed with. The sample block had switched that log off
  // through logEnabled = 0, and Reset switches it on again.
  EXPECT_EQ(s.log, &log);
  EXPECT_TRUE(log.IsEnabled());
}

}  // namespace
}  // namespace upd
