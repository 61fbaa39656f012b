/*
 * Checks the archive writer, the in-place merge of an update archive into an existing one, and the
 * merge of the two index tables. Most tests build bytes with RawArchive, write them to a temporary
 * folder, run WriteArchive or MergeArchive and read the file back as raw bytes. Header fields and
 * table rows are then picked out with U32At, so the results do not depend on the library's own
 * reader. Failing merges are also checked for leaving the archive file byte for byte as it was.
 * The last test works in memory and compares two ways of merging tables on random input.
 */
#include "package/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "format_builders.h"
#include "test_env.h"

namespace upd {
namespace {

using test::RawArchive;
using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

// Reads four bytes as a little-endian number, starting with the highest at offset + 3. The cast to
// unsigned char matters: a byte such as 0xFF would otherwise be sign-extended and overwrite the
// bits already collected.
std::uint32_t U32At(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

TEST(ArchiveWriter, MatchesTheLayoutByteForByte) {
  TempFolder tmp;
  std::string path = tmp / "a.pak";
  // The entries go in with keys 9, 2, 5 and are expected on disk in key order. With the data
  // starting at 32, "tw" lies at 32, the empty item at 34 and "nine" also at 34, so the index
  // starts at 38.
  ASSERT_TRUE(
      WriteArchive(path, 0x11223344, {{9, 27, ~9u, "nine"}, {2, 6, ~2u, "tw"}, {5, 15, ~5u, ""}}));
  RawArchive expected = RawArchive::Make({{2, "tw"}, {5, ""}, {9, "nine"}});
  // Make fills these 16 header bytes with a text, while the writer stores zeros there.
  expected.rest = std::string(16, '\0');
  EXPECT_EQ(ReadFileBytes(path), expected.Bytes());
  // Two entries with the same key are refused, and the refusal must not leave a file behind.
  EXPECT_FALSE(WriteArchive(tmp / "dup.pak", 0, {{1, 0, 0, "a"}, {1, 0, 0, "b"}}));
  EXPECT_FALSE(test::PathExists(tmp / "dup.pak"));
}

// A merge appends to the archive: first the update's data, then a complete new table, while the
// old data and old table stay where they were. In the first row the archive has 32 + 15 + 48 = 95
// bytes and the update brings the 6 bytes "new-20". The new index therefore starts at 101 and the
// file ends at 101 + 48 = 149.
TEST(ArchiveMerge, TablesOffsetsAndLength) {
  struct Case {
    std::vector<std::uint32_t> archiveKeys;
    std::vector<std::uint32_t> updateKeys;
    std::vector<std::uint32_t> mergedKeys;
    const char* why;
  } cases[] = {
      {{10, 20, 30}, {20}, {10, 20, 30}, "equal key keeps position and count"},
      {{10, 20, 30}, {5}, {5, 10, 20, 30}, "smaller than all becomes first"},
      {{10, 20, 30}, {40}, {10, 20, 30, 40}, "larger than all is appended"},
      {{10, 20, 30},
       {0, 15, 30, 0xFFFFFFFF},
       {0, 10, 15, 20, 30, 0xFFFFFFFF},
       "smallest and largest keys, unsigned order"},
      {{}, {1, 2}, {1, 2}, "empty archive"},
      {{0x80000000u}, {1}, {1, 0x80000000u}, "keys compare unsigned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder tmp;
    std::vector<std::pair<std::uint32_t, std::string>> aItems, uItems;
    // The texts for old and new items differ in content and length, so an entry that still points
    // to the old data after an update is noticed.
    for (std::uint32_t k : c.archiveKeys) aItems.push_back({k, "old" + std::to_string(k)});
    for (std::uint32_t k : c.updateKeys) uItems.push_back({k, "new-" + std::to_string(k)});
    RawArchive a = RawArchive::Make(aItems);
    RawArchive u = RawArchive::Make(uItems);
    std::string before = a.Bytes();
    ASSERT_TRUE(WriteFileBytes(tmp / "a.pak", before));
    ASSERT_TRUE(WriteFileBytes(tmp / "u.pak", u.Bytes()));
    ASSERT_TRUE(MergeArchive(tmp / "a.pak", tmp / "u.pak"));

    std::string after = ReadFileBytes(tmp / "a.pak");
    // The update's data area ends where its index begins, so the difference is the number of bytes
    // the merge has to append.
    std::uint32_t dataLength = u.indexOffset - u.dataOffset;
    std::uint32_t count = U32At(after, 4);
    ASSERT_EQ(count, c.mergedKeys.size());
    EXPECT_EQ(U32At(after, 8), before.size() + dataLength);
    EXPECT_EQ(after.size(), before.size() + dataLength + 16 * count);
    EXPECT_EQ(after.substr(0, 4), before.substr(0, 4));
    // Bytes 12 to 31 are the dataOffset field and the 16 bytes after it. Only the count at 4 and
    // the index offset at 8 may change in the header.
    EXPECT_EQ(after.substr(12, 20), before.substr(12, 20)) << "dataOffset and rest unchanged";
    EXPECT_EQ(after.substr(0, before.size()).substr(32), before.substr(32)) << "old bytes stay";
    for (std::uint32_t i = 0; i < count; ++i) {
      std::size_t at = U32At(after, 8) + 16 * i;
      std::uint32_t key = U32At(after, at);
      EXPECT_EQ(key, c.mergedKeys[i]);
      bool updated = std::count(c.updateKeys.begin(), c.updateKeys.end(), key) != 0;
      std::string item = (updated ? "new-" : "old") + std::to_string(key);
      // The offset is read from the merged table. For an updated key it must have been moved from
      // its place in the update file to the place of the appended copy.
      EXPECT_EQ(after.substr(U32At(after, at + 4), item.size()), item) << key;
      EXPECT_EQ(U32At(after, at + 8), key * 3);
      EXPECT_EQ(U32At(after, at + 12), ~key);
    }
  }
}

// The archive is 32 + 1 + 16 = 49 bytes long. Appending even an unchanged table would add another
// 16, so equal bytes show that the file was not rewritten.
TEST(ArchiveMerge, EmptyUpdateLeavesTheArchiveUnchanged) {
  TempFolder tmp;
  std::string before = RawArchive::Make({{1, "x"}}).Bytes();
  ASSERT_TRUE(WriteFileBytes(tmp / "a.pak", before));
  ASSERT_TRUE(WriteFileBytes(tmp / "u.pak", RawArchive::Make({}).Bytes()));
  EXPECT_TRUE(MergeArchive(tmp / "a.pak", tmp / "u.pak"));
  EXPECT_EQ(ReadFileBytes(tmp / "a.pak"), before);
}

// Builds tables of N entries without data (all items empty at offset 32).
RawArchive ArchiveOfCount(std::uint32_t count, std::uint32_t firstKey) {
  RawArchive a;
  a.entryCount = count;
  // Without data the index follows the 32-byte header directly, so indexOffset equals dataOffset.
  a.indexOffset = 32;
  a.table.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) a.table.push_back({firstKey + i, 32, 0, 0});
  return a;
}

TEST(ArchiveMerge, EntryLimitCountsBothTables) {
  TempFolder tmp;
  std::string before = ArchiveOfCount(kMaxArchiveEntries - 800, 0).Bytes();
  ASSERT_TRUE(WriteFileBytes(tmp / "a.pak", before));
  ASSERT_TRUE(WriteFileBytes(tmp / "over.pak", ArchiveOfCount(801, 0).Bytes()));
  // The limit is applied to the sum of both counts before duplicates are removed: (limit - 800) +
  // 801 is one too many, even though both tables start at key 0 and overlap.
  EXPECT_FALSE(MergeArchive(tmp / "a.pak", tmp / "over.pak"));
  EXPECT_EQ(ReadFileBytes(tmp / "a.pak"), before);
  // Duplicates still count: 800 equal keys reach the limit exactly and are accepted.
  ASSERT_TRUE(WriteFileBytes(tmp / "exact.pak", ArchiveOfCount(800, 0).Bytes()));
  EXPECT_TRUE(MergeArchive(tmp / "a.pak", tmp / "exact.pak"));
  EXPECT_EQ(U32At(ReadFileBytes(tmp / "a.pak"), 4), kMaxArchiveEntries - 800);
}

// Each row damages one part of an otherwise valid pair of files. The count 0x10000001 times 16 is
// 0x100000010, which would wrap to 16 in 32 bits and look like the real one-entry table. Likewise
// 0xFFFFFFF0 plus 16 would wrap to 0. Both are caught only if the sizes are computed in a wider
// type or checked before the arithmetic.
TEST(ArchiveMerge, HostileFilesFailAndLeaveTheArchiveUnchanged) {
  const RawArchive goodA = RawArchive::Make({{1, "one"}, {3, "three"}});
  const RawArchive goodU = RawArchive::Make({{2, "two"}});
  struct Case {
    void (*corrupt)(RawArchive& a, RawArchive& u);
    const char* why;
  } cases[] = {
      {[](RawArchive&, RawArchive& u) { u.dataOffset = 33; }, "update data not at 32"},
      {[](RawArchive&, RawArchive& u) { u.indexOffset = 20; }, "update index before its data"},
      {[](RawArchive&, RawArchive& u) { u.entryCount = 2; }, "update table past the end"},
      {[](RawArchive&, RawArchive& u) { u.entryCount = 0x10000001; },
       "update count whose size overflows 32 bits"},
      {[](RawArchive&, RawArchive& u) { u.indexOffset = 0xFFFFFFF0; }, "update index far out"},
      {[](RawArchive&, RawArchive& u) { u.table[0].offset = 4000; }, "item beyond the update data"},
      {[](RawArchive& a, RawArchive&) { a.entryCount = 3; }, "archive table past the end"},
      {[](RawArchive& a, RawArchive&) { a.dataOffset = 100; }, "archive index before its data"},
      {[](RawArchive&, RawArchive& u) { u.data.clear(); }, "update shorter than its header says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder tmp;
    // Fresh copies for each row keep the damage of one row out of the next.
    RawArchive a = goodA, u = goodU;
    c.corrupt(a, u);
    std::string before = a.Bytes();
    ASSERT_TRUE(WriteFileBytes(tmp / "a.pak", before));
    ASSERT_TRUE(WriteFileBytes(tmp / "u.pak", u.Bytes()));
    EXPECT_FALSE(MergeArchive(tmp / "a.pak", tmp / "u.pak"));
    EXPECT_EQ(ReadFileBytes(tmp / "a.pak"), before);
  }
  TempFolder tmp;
  std::string before = goodA.Bytes();
  ASSERT_TRUE(WriteFileBytes(tmp / "a.pak", before));
  // The header is 32 bytes long, so 31 bytes are one short of a complete one.
  ASSERT_TRUE(WriteFileBytes(tmp / "short.pak", goodU.Bytes().substr(0, 31)));
  EXPECT_FALSE(MergeArchive(tmp / "a.pak", tmp / "short.pak")) << "header cut short";
  EXPECT_FALSE(MergeArchive(tmp / "a.pak", tmp / "missing.pak"));
  EXPECT_FALSE(MergeArchive(tmp / "missing.pak", tmp / "short.pak"));
  EXPECT_EQ(ReadFileBytes(tmp / "a.pak"), before);
}

// The sizes are compared first because std::equal with three iterators would read past the end of
// a shorter y. Offsets count as well, since they tell which of several entries with the same key
// was kept.
bool SameTables(const std::vector<ArchiveIndexEntry>& x, const std::vector<ArchiveIndexEntry>& y) {
  return x.size() == y.size() &&
         std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
           return p.key == q.key && p.offset == q.offset && p.value2 == q.value2 &&
                  p.value3 == q.value3;
         });
}

// The linear merge must give the scan's table for every input, including unsorted and
// duplicate keys (which send it to its fallback or group handling).
TEST(ArchiveMerge, LinearMergeEqualsTheScan) {
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // Odd rounds draw keys from 0 to 20, which makes duplicates frequent with up to 29 entries per
    // table. Even rounds use the full 32-bit range.
    std::uniform_int_distribution<std::uint32_t> key(0, round % 2 ? 20 : 0xFFFFFFFF);
    std::vector<ArchiveIndexEntry> a(rng() % 30), u(rng() % 30);
    std::uint32_t n = 0;
    // Braced lists are evaluated from left to right, so the first entry gets offset 0 and the
    // values 1 and 1. The running number makes each offset unique across both tables.
    for (auto& e : a) e = {key(rng), n++, n, n};
    for (auto& e : u) e = {key(rng), n++, n, n};
    // The two conditions together give every mix of order: round 0 sorts both tables, round 1 only
    // the archive's, round 3 only the update's and round 7 neither.
    if (round % 4 != 3) {
      std::sort(a.begin(), a.end(), [](auto& p, auto& q) { return p.key < q.key; });
    }
    if (round % 3 == 0) {
      std::sort(u.begin(), u.end(), [](auto& p, auto& q) { return p.key < q.key; });
    }
    // At most 29 + 29 = 58 entries meet a limit of 1000, so the limit plays no part in the
    // comparison.
    EXPECT_TRUE(SameTables(MergeIndexTables(a, u, 1000), MergeIndexTablesByScan(a, u, 1000)));
  }
}

}  // namespace
}  // namespace upd
