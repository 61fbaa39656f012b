#include "env/folder_listing.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace upd {
namespace {

using test::TempFolder;
using test::WriteFileBytes;

TEST(FolderListing, OnlyNamesTheFolderNeverHeldAreKnownAbsent) {
  TempFolder dir;
  ASSERT_TRUE(WriteFileBytes(dir / "Held.dat", "x"));
  // "\xD6\xD0\xCE\xC4" is GBK for a two-character name; "\xB1\x5C" ends in a 0x5C trail byte.
  ASSERT_TRUE(WriteFileBytes(dir / "\xD6\xD0\xCE\xC4.dat", "x"));
  ASSERT_TRUE(WriteFileBytes(dir / "\xB1\x5C", "x"));
  FolderListing listing;
  struct Case {
    std::string path;
    bool absent;
  } cases[] = {
      {dir / "missing.dat", true},
      {dir / "Held.dat", false},
      {dir / "HELD.DAT", false},  // names match without regard to case
      {dir / "\xD6\xD0\xCE\xC4.dat", false},
      {dir / "\xB1\x5C", false},
      {dir.Path() + "/held.dat", false},  // "/" separates too
      {dir / "HELD~1.DAT", false},        // a short name may reach a long one
      {dir / "held.dat.", false},         // Windows drops a trailing dot
      {dir / "held.dat ", false},
      {dir / "h*.dat", false},
      {dir / "gone\\missing.dat", false},  // a folder that cannot be listed tells nothing
      {"missing.dat", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(listing.KnownAbsent(c.path), c.absent);
  }
}

TEST(FolderListing, ListsOnceAndForgetsTouchedNames) {
  TempFolder dir;
  FolderListing listing;
  ASSERT_TRUE(listing.KnownAbsent(dir / "a.tmp"));
  // Made behind the listing's back: the listing of the first question still answers.
  ASSERT_TRUE(WriteFileBytes(dir / "b.tmp", "x"));
  EXPECT_TRUE(listing.KnownAbsent(dir / "b.tmp"));
  listing.Touch(dir / "A.TMP");
  EXPECT_FALSE(listing.KnownAbsent(dir / "a.tmp"));
  listing.Clear();
  EXPECT_FALSE(listing.KnownAbsent(dir / "b.tmp")) << "listed again after Clear";
  EXPECT_TRUE(listing.KnownAbsent(dir / "a.tmp"));
}

}  // namespace
}  // namespace upd
