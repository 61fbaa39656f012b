/*
 * Checks which settings CheckLauncherValues objects to and how DescribeMistake words each
 * objection. The messages for one block are joined into a single string and compared whole, so a
 * missing, extra or reordered mistake fails as surely as a changed word. Accepted blocks are those
 * that yield no text.
 */
#include "common/launcher_values.h"

#include <gtest/gtest.h>

namespace upd {
namespace {

std::string Described(const LauncherValues& v) {
  std::string all;
  for (const ValueMistake& m : CheckLauncherValues(v))
    all += (all.empty() ? "" : "; ") + DescribeMistake(m);
  return all;
}

TEST(LauncherValues, EachValueOutOfRangeIsNamed) {
  struct Case {
    const char* why;
    // The initializers follow the field order: sourceMode, packageMode, proxyMode, proxyType,
    // proxyPort, speedLimit, maxAttempts. Type 9 with port -1 passes under proxyMode 1, while type
    // 6 with port 65536 gives two mistakes under proxyMode 2.
    LauncherValues values;
    const char* described;  // "" when the block may be used
  } cases[] = {
      {"a zeroed block", {}, ""},
      {"every mode at its highest", {1, 3, 2, 5, 65535, 2147483647, 3}, ""},
      {"a proxy's kind and port are not read without proxyMode 2", {0, 0, 1, 9, -1, 0, 0}, ""},
      {"negative speed",
       {0, 0, 0, 0, 0, -5, 0},
       "speedLimit -5 is out of range (0 for the default, or bytes per second)"},
      {"package mode past 3",
       {0, 7, 0, 0, 0, 0, 0},
       "packageMode 7 is out of range (0 no package action, 1 base, 2 update, 3 no packages)"},
      {"source mode 2 is neither run",
       {2, 0, 0, 0, 0, 0, 0},
       "sourceMode 2 is out of range (0 download, 1 source folder)"},
      {"negative attempts", {0, 0, 0, 0, 0, 0, -1}, "maxAttempts -1 is out of range (0 or more)"},
      {"proxy mode 3",
       {0, 0, 3, 0, 0, 0, 0},
       "proxyMode 3 is out of range (0 none, 1 system settings, 2 the given proxy)"},
      {"the given proxy needs a kind and a port",
       {0, 0, 2, 6, 65536, 0, 0},
       "proxyType 6 is out of range (1 HTTP, 2 refused, 3 SOCKS4, 4 SOCKS4a, 5 SOCKS5 with "
       "proxyMode 2); proxyPort 65536 is out of range (1 to 65535 with proxyMode 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Described(c.values), c.described);
  }
}

}  // namespace
}  // namespace upd
