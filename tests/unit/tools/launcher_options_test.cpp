#include "launcher_options.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_env.h"

namespace upd::launcher {
namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

TEST(LauncherOptions, FillTheBlockFromBothForms) {
  _putenv("LAUNCHER_TEST_SECRET=s3cret");
  Options o;
  std::vector<std::string> mistakes;
  ASSERT_TRUE(ParseOptions(
      {"--server=http://127.0.0.1:8080/up/", "--program", "C:\\game", "--package-mode=2",
       "--protocol", "-1", "--attempts=5", "--proxy-mode", "2", "--proxy-type=4", "--proxy-host",
       "127.0.0.3", "--proxy-port", "1080", "--proxy-password-env=LAUNCHER_TEST_SECRET",
       "--retry-forever", "--log", "--quiet", "--dry-run"},
      o, mistakes))
      << Joined(mistakes);
  EXPECT_STREQ(o.params.serverUrl, "http://127.0.0.1:8080/up/");
  EXPECT_STREQ(o.params.programFolder, "C:\\game\\") << "the contract's folders end in a \\";
  EXPECT_EQ(o.params.packageMode, 2);
  EXPECT_EQ(o.params.clientProtocol, -1);
  EXPECT_EQ(o.params.maxAttempts, 5);
  EXPECT_EQ(o.params.proxyType, 4);
  EXPECT_EQ(o.params.proxyPort, 1080);
  EXPECT_STREQ(o.params.proxyPassword, "s3cret");
  EXPECT_EQ(o.params.retryForever, 1);
  EXPECT_EQ(o.params.logEnabled, 1);
  EXPECT_TRUE(o.quiet);
  EXPECT_TRUE(o.dryRun);
}

TEST(LauncherOptions, TheLimitInEffectIsShown) {
  struct Case {
    std::vector<std::string> args;
    int limit;
    const char* shown;
  } cases[] = {
      {{"--server", "http://x/"},
       0,
       "speed limit: 10485760 bytes per second (the updater's default)"},
      {{"--server", "http://x/", "--speed-limit", "5000"},
       5000,
       "speed limit: 5000 bytes per second"},
      {{"--server", "http://x/", "--no-speed-limit"},
       2147483647,
       "speed limit: none (--no-speed-limit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Options o;
    std::vector<std::string> mistakes;
    ASSERT_TRUE(ParseOptions(c.args, o, mistakes)) << Joined(mistakes);
    EXPECT_EQ(o.params.speedLimit, c.limit);
    EXPECT_EQ(LimitInEffect(o.params), c.shown);
  }
}

TEST(LauncherOptions, HelpAndVersionNeedNothingElse) {
  for (const char* arg : {"--help", "-h", "/?", "--version"}) {
    SCOPED_TRACE(arg);
    Options o;
    std::vector<std::string> mistakes;
    ASSERT_TRUE(ParseOptions({arg}, o, mistakes)) << Joined(mistakes);
    EXPECT_TRUE(o.showHelp || o.showVersion);
  }
}

TEST(LauncherOptions, EachMistakeIsOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* lines;
  } cases[] = {
      {{}, "--server: missing; the update server's address is needed\n"},
      {{"--server"},
       "--server: needs a value\n--server: missing; the update server's address is needed\n"},
      {{"--server", "http://x/", "--attempts", "many"}, "--attempts many: not a number\n"},
      {{"--server", "http://x/", "--attempts=99999999999"},
       "--attempts 99999999999: not a number\n"},
      {{"--server", std::string(300, 'h')}, "--server: longer than 259 bytes\n"},
      {{"--server", "http://x/", "--frobnicate", "1"},
       "--frobnicate: unknown option\n1: unknown option\n"},
      {{"--server", "http://x/", "--log=1"}, "--log: takes no value\n"},
      {{"--server", "http://x/", "--proxy-password-env", "LAUNCHER_TEST_UNSET_VAR"},
       "--proxy-password-env LAUNCHER_TEST_UNSET_VAR: the variable is unset or too long\n"},
      {{"--server", "127.0.0.1/up/"},
       "--server 127.0.0.1/up/: no scheme: begin it with http://, https:// or ftp://\n"},
      {{"--server", "htp://127.0.0.1/up/"},
       "--server htp://127.0.0.1/up/: unknown scheme \"htp\": use http://, https:// or ftp://\n"},
      {{"--server", "http://127.0.0.1:8080/up"},
       "--server http://127.0.0.1:8080/up: must end with / (file names are appended to it)\n"},
      {{"--server", "https://127.0.0.1:8443/"},
       "--server https://127.0.0.1:8443/: HTTPS needs the server's host name (its certificate "
       "names it), not an address\n"},
      {{"--server", "ftp://user:pass@/up/"}, "--server ftp://user:pass@/up/: no host\n"},
      {{"--server", "http://x/", "--speed-limit", "-5", "--package-mode", "7", "--source-mode=2"},
       "--speed-limit -5: out of range (0 for the default, or bytes per second)\n"
       "--package-mode 7: out of range (0 no package action, 1 base, 2 update, 3 no packages)\n"
       "--source-mode 2: out of range (0 download, 1 source folder)\n"},
      {{"--server", "http://x/", "--proxy-mode", "2", "--proxy-type", "9"},
       "--proxy-type 9: out of range (1 HTTP, 2 refused, 3 SOCKS4, 4 SOCKS4a, 5 SOCKS5 with "
       "proxyMode "
       "2)\n--proxy-port 0: out of range (1 to 65535 with proxyMode 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Options o;
    std::vector<std::string> mistakes;
    EXPECT_FALSE(ParseOptions(c.args, o, mistakes));
    EXPECT_EQ(Joined(mistakes), c.lines);
  }
}

TEST(LauncherOptions, TheProgramFolderAndTheVersionSectionAreCheckedOnDisk) {
  test::TempFolder dir;
  test::MakeFolders(dir / "exe");
  test::MakeFolders(dir / "game");
  test::WriteFileBytes(dir / "file", "x");
  const std::string exe = dir / "exe\\";
  struct Case {
    const char* why;
    std::string program;
    const char* section;
    bool create;
    bool withVersionFile;
    std::string lines;
  } cases[] = {
      {"an existing folder", dir / "game\\", "Client", false, true, ""},
      {"no version.cfg yet: any section", dir / "game\\", "Other", false, false, ""},
      {"a mistyped folder", dir / "gmae\\", "Client", false, true,
       "--program " + (dir / "gmae\\") +
           ": no such folder (check the path, or add --create to make it)\n"},
      {"a file", dir / "file", "Client", false, true,
       "--program " + (dir / "file\\") + ": not a folder\n"},
      {"created on request", dir / "new\\sub\\", "Client", true, true, ""},
      {"an unknown section", dir / "game\\", "Clinet", false, true,
       "--version-section Clinet: not a section of " + exe +
           "version.cfg (it has Client, Tools)\n"},
      {"no section given", dir / "game\\", "", false, true,
       "--version-section: missing: not a section of " + exe +
           "version.cfg (it has Client, Tools)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.withVersionFile) {
      test::WriteFileBytes(exe + "version.cfg",
                           "[Client]\r\nVersion=3\r\n[Tools]\r\nVersion=1\r\n");
    } else {
      ::DeleteFileA((exe + "version.cfg").c_str());
    }
    Options o;
    std::vector<std::string> mistakes;
    ASSERT_TRUE(ParseOptions(
        {"--server", "http://x/", "--program", c.program, "--version-section", c.section}, o,
        mistakes))
        << Joined(mistakes);
    o.create = c.create;
    EXPECT_EQ(CheckOnDisk(o, exe, mistakes), c.lines.empty());
    EXPECT_EQ(Joined(mistakes), c.lines);
    if (c.create) {
      EXPECT_TRUE(test::PathExists(c.program));
    }
  }
}

}  // namespace
}  // namespace upd::launcher
