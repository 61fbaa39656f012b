/*
 * Exercises the launcher's option parser without loading the DLL: word lists go into ParseOptions,
 * and the resulting block, flags and error text are checked. The accepted cases also pass their
 * block to LimitInEffect where the displayed speed limit matters. One test sets an environment
 * variable before parsing, because the proxy password is read from there.
 */
#include "launcher_options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace upd::launcher {
namespace {

// Mixes each kind of option: texts, numbers, a negative number as a value, a password taken by
// variable name, and switches without a value. The three switches stand together at the end, so
// one that wrongly took the next word as its value would swallow its neighbour.
TEST(LauncherOptions, FillTheBlock) {
  // Must come before ParseOptions, which looks the variable up while parsing. It stays set for the
  // rest of the test process.
  _putenv("LAUNCHER_TEST_SECRET=s3cret");
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--server",
                            "http://127.0.0.1:8080/up/",
                            "--program",
                            "C:\\game\\",
                            "--package-mode",
                            "2",
                            "--protocol",
                            "-1",
                            "--attempts",
                            "5",
                            "--proxy-mode",
                            "2",
                            "--proxy-type",
                            "4",
                            "--proxy-host",
                            "127.0.0.3",
                            "--proxy-port",
                            "1080",
                            "--proxy-password-env",
                            "LAUNCHER_TEST_SECRET",
                            "--retry-forever",
                            "--log",
                            "--quiet"},
                           o, error))
      << error;
  EXPECT_STREQ(o.params.serverUrl, "http://127.0.0.1:8080/up/");
  EXPECT_STREQ(o.params.programFolder, "C:\\game\\");
  EXPECT_EQ(o.params.packageMode, 2);
  EXPECT_EQ(o.params.clientProtocol, -1);
  EXPECT_EQ(o.params.maxAttempts, 5);
  EXPECT_EQ(o.params.proxyType, 4);
  EXPECT_EQ(o.params.proxyPort, 1080);
  EXPECT_STREQ(o.params.proxyPassword, "s3cret");
  EXPECT_EQ(o.params.retryForever, 1);
  EXPECT_EQ(o.params.logEnabled, 1);
  EXPECT_TRUE(o.quiet);
}

// The block keeps 0 when no limit is given, and only the displayed line turns that into the
// default, 10 * 1024 * 1024 = 10485760. The last case shows that "none" is stored as the largest
// int, not as 0.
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
    std::string error;
    ASSERT_TRUE(ParseOptions(c.args, o, error)) << error;
    EXPECT_EQ(o.params.speedLimit, c.limit);
    EXPECT_EQ(LimitInEffect(o.params), c.shown);
  }
}

// The second member only labels a failing case in the test output and is not compared with the
// parser's message. For example, 99999999999 is labelled "out of range", while the parser reports
// it as not a number.
TEST(LauncherOptions, RejectsBadInput) {
  struct Case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{}, "no server"},
      {{"--server"}, "missing value"},
      {{"--server", "http://x/", "--attempts", "many"}, "not a number"},
      {{"--server", "http://x/", "--attempts", "99999999999"}, "out of range"},
      {{"--server", std::string(300, 'h')}, "too long for the field"},
      {{"--server", "http://x/", "--frobnicate", "1"}, "unknown option"},
      {{"--server", "http://x/", "--proxy-password-env", "LAUNCHER_TEST_UNSET_VAR"}, "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Options o;
    std::string error;
    EXPECT_FALSE(ParseOptions(c.args, o, error));
    EXPECT_FALSE(error.empty());
  }
}

// Asking for the version lifts the requirement for a server address, which an empty command line
// fails on in the test above.
TEST(LauncherOptions, VersionNeedsNoServer) {
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--version"}, o, error)) << error;
  EXPECT_TRUE(o.showVersion);
}

}  // namespace
}  // namespace upd::launcher
