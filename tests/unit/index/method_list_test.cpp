/*
 * Checks the walk over a method list separated by semicolons. ForEachMethodItem hands each item to
 * a callback, and Walk turns the items into short texts that a table can compare. MethodListIsSafe
 * judges the same lists, and both stop at an empty item: a bad package name behind it is neither
 * visited nor held against the list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/file_record.h"

namespace upd {
namespace {

// The items a walk visits, as "copy", "other" or "package(name)" ("package(name" when the
// name is not closed, "package" without one).
std::vector<std::string> Walk(std::string_view methods) {
  std::vector<std::string> seen;
  ForEachMethodItem(methods, [&](const MethodItem& item) {
    switch (item.kind) {
      case MethodKind::kCopy:
        seen.push_back("copy");
        break;
      case MethodKind::kPackage:
        seen.push_back(!item.hasName
                           ? "package"
                           : "package(" + std::string(item.name) + (item.nameClosed ? ")" : ""));
        break;
      default:
        seen.push_back("other");
        break;
    }
    // True asks for the next item, so the walk goes through the whole list.
    return true;
  });
  return seen;
}

TEST(MethodList, WalkAndSafety) {
  struct Case {
    const char* methods;
    std::vector<std::string> items;
    bool safe;
  } cases[] = {
      {"Copy;Package(a.pak);Something", {"copy", "package(a.pak)", "other"}, true},
      {"copy;PACKAGE", {"copy", "package"}, true},
      {"Copy;;Package(..\\x.pak)", {"copy"}, true},  // an empty item ends the list
      {"Copy;", {"copy"}, true},
      {"", {}, true},
      {";Copy", {}, true},
      {"Package(x.pak;Copy", {"package(x.pak", "copy"}, false},
      {"Copy;Package(..\\x.pak)", {"copy", "package(..\\x.pak)"}, false},
      {"Package()", {"package()"}, false},
      {"Package(data\\res.pak)x", {"package(data\\res.pak)"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.methods);
    EXPECT_EQ(Walk(c.methods), c.items);
    EXPECT_EQ(MethodListIsSafe(c.methods), c.safe);
  }
}

TEST(MethodList, AVisitThatEndsTheWalkEndsIt) {
  int visits = 0;
  // The second visit returns false, as 2 < 2 does not hold. The third item is then not visited,
  // and the walk itself returns false.
  EXPECT_FALSE(
      ForEachMethodItem("Copy;Copy;Copy", [&](const MethodItem&) { return ++visits < 2; }));
  EXPECT_EQ(visits, 2);
  EXPECT_TRUE(ForEachMethodItem("Copy;Copy", [](const MethodItem&) { return true; }));
}

}  // namespace
}  // namespace upd
