#include "package/tak_package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "format_builders.h"
#include "index/crc32.h"
#include "package/archive.h"
#include "test_env.h"

namespace upd {
namespace {

using test::RawArchive;
using test::RawTak;
using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

// Size and checksum are derived from the data, so an entry built here is consistent in itself.
// Empty data leaves loaded false, with size 0 and the checksum of no bytes.
TakEntry MemoryEntry(const std::string& name, const std::string& data, std::uint32_t kind = 1) {
  TakEntry e;
  e.name = name;
  e.size = static_cast<std::uint32_t>(data.size());
  e.crc = Crc32(0, data.data(), data.size());
  e.kind = kind;
  e.loaded = !data.empty();
  e.data = data;
  return e;
}

// The marker text keeps a failed extraction apart from an entry that extracts to an empty file,
// which gives "". Calls with the same tmp write the same path, so a later call replaces the
// earlier result.
std::string ExtractToString(const CTakPackage& p, const TakEntry& e, const TempFolder& tmp) {
  std::string out = tmp / "extracted";
  return p.Extract(out, e) ? ReadFileBytes(out) : "<failed>";
}

TEST(TakPackage, WriteMatchesTheLayoutInUnsignedNameOrder) {
  TempFolder tmp;
  CTakPackage p;
  p.SetVersion(107);
  // Unsigned byte order: "B" < "a" < "ab" (prefix first) < a GBK name.
  p.Insert(MemoryEntry("\xB0\xA1.dat", "gbk"));
  // The names go in from highest to lowest, so the expected order cannot come from the order of
  // insertion. With signed bytes 0xB0 would be negative and the GBK name would land before "B"
  // (0x42).
  p.Insert(MemoryEntry("ab", "second"));
  p.Insert(MemoryEntry("a", "first"));
  p.Insert(MemoryEntry("B", ""));
  ASSERT_TRUE(p.Write(tmp / "p.tak"));
  RawTak expected =
      RawTak::Make(107, {{"B", ""}, {"a", "first"}, {"ab", "second"}, {"\xB0\xA1.dat", "gbk"}});
  EXPECT_EQ(ReadFileBytes(tmp / "p.tak"), expected.Bytes());
  EXPECT_TRUE(p.IsOpen()) << "a written package stays open";
  EXPECT_EQ(ExtractToString(p, *p.Find("ab"), tmp), "second");
}

TEST(TakPackage, OpenIsLazyLaterDuplicateWinsAndExtractGivesTheBytes) {
  TempFolder tmp;
  RawTak t = RawTak::Make(5, {{"x", "old"}, {"empty", ""}, {"x", "newer"}});
  t.trailers = {std::string(128, 'T')};
  t.Fill();
  ASSERT_TRUE(WriteFileBytes(tmp / "p.tak", t.Bytes()));
  CTakPackage p;
  ASSERT_TRUE(p.Open(tmp / "p.tak", true));
  EXPECT_EQ(p.Version(), 5u);
  EXPECT_EQ(p.TrailerCount(), 1u);
  ASSERT_EQ(p.Entries().size(), 2u);
  TakEntry* x = p.Find("x");
  ASSERT_NE(x, nullptr);
  // Opening with true reads the entry table but leaves the data on disk. Extract works on such an
  // entry as it is; LoadData is what fills the data field.
  EXPECT_FALSE(x->loaded);
  EXPECT_EQ(ExtractToString(p, *x, tmp), "newer");
  ASSERT_TRUE(p.LoadData(*x));
  EXPECT_EQ(x->data, "newer");
  EXPECT_EQ(ExtractToString(p, *p.Find("empty"), tmp), "") << "size 0 gives an empty file";

  CTakPackage eager;
  ASSERT_TRUE(eager.Open(tmp / "p.tak", false));
  EXPECT_TRUE(eager.Find("x")->loaded);
  // Reset empties the entry list, so the pointer x from Find must not be used after it.
  p.Reset();
  EXPECT_FALSE(p.IsOpen());
  EXPECT_TRUE(p.Entries().empty());
}

TEST(TakPackage, HostileFilesAreRefused) {
  const RawTak good = RawTak::Make(1, {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  struct Case {
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*corrupt)(RawTak& t);
    const char* why;
  } cases[] = {
      {[](RawTak& t) { t.magic[3] = 'X'; }, "TAK with a bad fourth byte"},
      {[](RawTak& t) { t.magic = "TAR\0"; }, "wrong magic"},
      {[](RawTak& t) { t.entryCount = 3; }, "entry table past the end"},
      {[](RawTak& t) { t.entryCount = 0x2222223; }, "entry count whose size overflows 32 bits"},
      {[](RawTak& t) { t.entryTableOffset = 0xFFFFFFF0; }, "entry table far out"},
      {[](RawTak& t) { t.trailerCount = 1; }, "trailer table past the end"},
      {[](RawTak& t) { t.entries[1].offset = 0xFFFFFF00; }, "entry data beyond the file"},
      {[](RawTak& t) { t.entries[1].size = 400; }, "entry size beyond the file"},
      {[](RawTak& t) { t.entries[0].nameField = std::string(100, 'n'); },
       "name without its terminating zero"},
      {[](RawTak& t) { t.entries[0].nameField = "..\\..\\evil.dll"; }, "name climbs out"},
      {[](RawTak& t) { t.entries[0].nameField = "C:\\evil.dll"; }, "absolute name"},
      {[](RawTak& t) { t.entries[0].nameField = ""; }, "empty name"},
  };
  // Each case damages its own copy of the good file in its own folder, so no case can affect the
  // next. After a refused Open the object must look as if it had never been opened.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder tmp;
    RawTak t = good;
    c.corrupt(t);
    ASSERT_TRUE(WriteFileBytes(tmp / "p.tak", t.Bytes()));
    CTakPackage p;
    EXPECT_FALSE(p.Open(tmp / "p.tak", true));
    EXPECT_FALSE(p.IsOpen());
    EXPECT_TRUE(p.Entries().empty());
  }
  TempFolder tmp;
  ASSERT_TRUE(WriteFileBytes(tmp / "short.tak", good.Bytes().substr(0, 47)));
  CTakPackage p;
  EXPECT_FALSE(p.Open(tmp / "short.tak", true)) << "header cut short";
  EXPECT_FALSE(p.Open(tmp / "missing.tak", true));
}

TEST(TakPackage, DataCutAfterOpenFailsLoadExtractAndWrite) {
  TempFolder tmp;
  std::string bytes = RawTak::Make(1, {{"a", std::string(5000, 'a')}}).Bytes();
  ASSERT_TRUE(WriteFileBytes(tmp / "p.tak", bytes));
  CTakPackage p;
  ASSERT_TRUE(p.Open(tmp / "p.tak", true));
  p.Reset();
  ASSERT_TRUE(p.Open(tmp / "p.tak", true));
  // Another copy of the same file, cut short behind the open package's back.
  ASSERT_TRUE(WriteFileBytes(tmp / "cut.tak", bytes));
  CTakPackage cut;
  ASSERT_TRUE(cut.Open(tmp / "cut.tak", true));
  // The file shrinks to 100 bytes after Open has accepted its table. The entry still claims 5000
  // bytes, so Find succeeds and the shortage shows only when the data is read.
  ASSERT_TRUE(WriteFileBytes(tmp / "cut.tak", bytes.substr(0, 100)));
  TakEntry* e = cut.Find("a");
  EXPECT_FALSE(cut.LoadData(*e));
  EXPECT_FALSE(cut.Extract(tmp / "out", *e));
  EXPECT_FALSE(test::PathExists(tmp / "out")) << "no silently short file";
  CTakPackage copy;
  // The entry goes in without its data, because LoadData failed above. Write cannot supply the
  // 5000 bytes and has to fail without leaving an output file.
  copy.Insert(*e);
  EXPECT_FALSE(copy.Write(tmp / "copy.tak"));
  EXPECT_FALSE(test::PathExists(tmp / "copy.tak"));
}

PackageFileRecord Record(const std::string& dir, const char* name, const char* crc, int type,
                         int relate) {
  PackageFileRecord r;
  CopyText(r.name, name);
  CopyText(r.directory, dir);
  CopyText(r.crc, crc);
  r.fileType = type;
  r.fileRelate = relate;
  return r;
}

TEST(TakPackage, BuildFromFilesTakesRecordsAndKeepsACurrentFile) {
  TempFolder tmp;
  test::MakeFolders(tmp / "game/data");
  ASSERT_TRUE(WriteFileBytes(tmp / "game/data/x.bin", "xx"));
  ASSERT_TRUE(WriteFileBytes(tmp / "game/y.pak", "yyy"));
  std::string game = tmp / "game/";
  std::vector<PackageFileRecord> records = {
      Record(game, "data\\x.bin", "4294967295", 3, 1),
      Record(game, "y.pak", "-1", 2, 0),
      Record(game, "missing.txt", "1", 1, 0),
  };
  CTakPackage p;
  ASSERT_TRUE(p.BuildFromFiles(tmp / "base_7.tak", 7, records));
  // Unlike Write, a build leaves the object closed, so the result must be opened before its
  // entries can be read.
  EXPECT_FALSE(p.IsOpen());
  ASSERT_TRUE(p.Open(tmp / "base_7.tak", true));
  EXPECT_EQ(p.Version(), 7u);
  ASSERT_EQ(p.Entries().size(), 2u) << "a file that does not open is skipped";
  const TakEntry& x = *p.Find("data\\x.bin");
  EXPECT_EQ(x.size, 2u);
  // The checksum is taken from the record's decimal text, not computed from the file. "4294967295"
  // and "-1" both end up as 0xFFFFFFFF.
  EXPECT_EQ(x.crc, 0xFFFFFFFFu);
  EXPECT_EQ(x.kind, 3u);
  EXPECT_EQ(x.deferred, 1u);
  EXPECT_EQ(ExtractToString(p, x, tmp), "xx");
  EXPECT_EQ(p.Find("y.pak")->crc, 0xFFFFFFFFu);
  p.Reset();

  std::string first = ReadFileBytes(tmp / "base_7.tak");
  // y.pak grows from 3 to 7 bytes, so a real rebuild would change the package. Unchanged output
  // shows that an existing file of version 7 is accepted as current.
  ASSERT_TRUE(WriteFileBytes(tmp / "game/y.pak", "changed"));
  EXPECT_TRUE(p.BuildFromFiles(tmp / "base_7.tak", 7, records));
  EXPECT_EQ(ReadFileBytes(tmp / "base_7.tak"), first) << "same version: file untouched";

  // A file that cannot be opened only drops its own record, but a name that climbs out of the
  // folder fails the whole build. The new version and path keep the current-file shortcut from
  // answering first.
  records.push_back(Record(game, "..\\escape.txt", "0", 1, 0));
  EXPECT_FALSE(p.BuildFromFiles(tmp / "base_8.tak", 8, records)) << "refused name";
  EXPECT_FALSE(test::PathExists(tmp / "base_8.tak"));
}

// One package file with the given entries, opened lazily.
void MakePackage(CTakPackage& p, const std::string& path, std::uint32_t version,
                 const std::vector<TakEntry>& entries) {
  CTakPackage writer;
  writer.SetVersion(version);
  for (const TakEntry& e : entries) writer.Insert(e);
  // A failing ASSERT leaves only this helper; the calling test still goes on.
  ASSERT_TRUE(writer.Write(path));
  // Write leaves the package open, so the writer lets go of the file before p opens it.
  writer.Reset();
  ASSERT_TRUE(p.Open(path, true));
}

std::string ArchiveBytes(std::vector<std::pair<std::uint32_t, std::string>> items) {
  return RawArchive::Make(items).Bytes();
}

TEST(TakPackage, MergePackagesLaterWinsAndArchivesAreMergedInStaging) {
  TempFolder tmp;
  std::string root = tmp.Path();
  CTakPackage p1, p2;
  MakePackage(p1, tmp / "1.tak", 1,
              {MemoryEntry("same.txt", "from 1"), MemoryEntry("only1.txt", "one"),
               MemoryEntry("res.pak", ArchiveBytes({{1, "A"}}), kTakKindArchive)});
  MakePackage(p2, tmp / "2.tak", 2,
              {MemoryEntry("same.txt", "from 2"),
               MemoryEntry("res.pak", ArchiveBytes({{2, "B"}}), kTakKindArchive)});
  CTakPackage out;
  ASSERT_TRUE(out.MergePackages(tmp / "out.tak", 9, {&p1, &p2}, root, nullptr));
  ASSERT_TRUE(out.Open(tmp / "out.tak", true));
  EXPECT_EQ(out.Version(), 9u);
  EXPECT_EQ(ExtractToString(out, *out.Find("same.txt"), tmp), "from 2");
  EXPECT_EQ(ExtractToString(out, *out.Find("only1.txt"), tmp), "one");
  const TakEntry& res = *out.Find("res.pak");
  EXPECT_EQ(res.kind, 2u);
  std::string merged = ReadFileBytes(tmp / "updatetmp/res.pak");
  EXPECT_EQ(ExtractToString(out, res, tmp), merged);
  EXPECT_EQ(res.crc, Crc32(0, merged.data(), merged.size()));
  EXPECT_EQ(merged[4], 2) << "both items in the merged archive";
  EXPECT_FALSE(test::PathExists(tmp / "res.pak")) << "nothing written beside the installation";
}

// A merge into a base leaves the archive entries out and hands them over in order, for the
// caller's switch; nothing installed changes.
TEST(TakPackage, MergePackagesArchiveDirectAndFailure) {
  TempFolder tmp;
  std::string root = tmp.Path();
  test::MakeFolders(tmp / "pak");
  const std::string overlay = ArchiveBytes({{5, "E"}});
  ASSERT_TRUE(WriteFileBytes(tmp / "pak/update.pak", overlay));
  CTakPackage p1, p2;
  MakePackage(p1, tmp / "1.tak", 1,
              {MemoryEntry("a.pak", ArchiveBytes({{6, "F"}}), kTakKindArchive),
               MemoryEntry("f.txt", "file")});
  MakePackage(p2, tmp / "2.tak", 2,
              {MemoryEntry("a.pak", ArchiveBytes({{7, "G"}}), kTakKindArchive)});
  CTakPackage out;
  std::vector<std::string> direct;
  ASSERT_TRUE(out.MergePackages(tmp / "out.tak", 3, {&p1, &p2}, root, &direct));
  ASSERT_TRUE(out.Open(tmp / "out.tak", true));
  EXPECT_EQ(out.Entries().size(), 1u) << "archives are not packed";
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(ReadFileBytes(direct[0]), ArchiveBytes({{6, "F"}}));
  EXPECT_EQ(ReadFileBytes(direct[1]), ArchiveBytes({{7, "G"}}));
  EXPECT_EQ(ReadFileBytes(tmp / "pak/update.pak"), overlay) << "the installed archive waits";

  CTakPackage bad;
  MakePackage(bad, tmp / "bad.tak", 1,
              {MemoryEntry("a.pak", "not an archive at all, too short?", kTakKindArchive)});
  ASSERT_TRUE(WriteFileBytes(tmp / "updatetmp/a.pak", ArchiveBytes({{1, "x"}})));
  CTakPackage failed;
  // The second package's archive entry must merge into the first's copy, and fails.
  EXPECT_FALSE(failed.MergePackages(tmp / "fail.tak", 4, {&p1, &bad}, root, nullptr));
  EXPECT_FALSE(test::PathExists(tmp / "fail.tak")) << "output deleted on failure";

  std::string input = ReadFileBytes(tmp / "1.tak");
  EXPECT_FALSE(failed.MergePackages(tmp / "1.tak", 4, {&p1}, root, nullptr));
  EXPECT_EQ(ReadFileBytes(tmp / "1.tak"), input) << "an input is never the output";
}

}  // namespace
}  // namespace upd
