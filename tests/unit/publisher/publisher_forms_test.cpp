// Patches and compressed forms: which files get them, what the index says of them, and the
// faults verify finds in them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "forms.h"
#include "index/crc32.h"
#include "index/file_section.h"
#include "index/index_pack.h"
#include "ini_file.h"
#include "native_names.h"
#include "publisher.h"
#include "sign.h"
#include "test_env.h"

namespace upd::publisher {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

std::string Sha256Text(const std::string& bytes) {
  Sha256Stream hash;
  Sha256Digest digest;
  EXPECT_TRUE(hash.Add(bytes.data(), bytes.size()) && hash.Finish(&digest));
  return HexText(digest);
}

class PublishFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.clientFolder = client.Path();
    options.treeFolder = tree.Path();
  }

  void Publish(int version, const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) ASSERT_TRUE(WriteFileBytes(client / name, bytes));
    options.info.version = version;
    std::vector<Problem> problems;
    PublishSummary summary;
    ASSERT_TRUE(upd::publisher::Publish(options, &problems, &summary));
  }

  FileSection Section(int version, const std::string& name) {
    std::string text;
    EXPECT_EQ(DecodeIndexContainer(ReadFileBytes(At(version, "index.dat")), &text),
              ContainerStatus::kOk);
    IniText index(text);
    FileSectionRead read = ReadFileSection(index.Reader(), name, "");
    EXPECT_EQ(read.fault, SectionFault::kNone);
    return read.values;
  }

  std::string At(int version, const std::string& name) {
    return tree / ("v" + std::to_string(version) + "/" + name);
  }

  std::vector<Problem> Verified() {
    std::vector<Problem> problems;
    VerifySummary summary;
    Verify(tree.Path(), &problems, &summary);
    return problems;
  }

  TempFolder client, tree;
  PublishOptions options;
};

TEST_F(PublishFormsTest, PatchesChangedFilesAgainstTheLastVersions) {
  const std::string v1 = test::NoiseBytes(300000, 1);
  std::string v2 = v1;
  v2.replace(1000, 4, "EDIT");
  std::string v3 = v2;
  v3.replace(200000, 4, "MORE");
  const std::string same = test::NoiseBytes(5000, 2);
  Publish(1, {{"a.bin", v1}, {"same.bin", same}, {"new.bin", test::NoiseBytes(9000, 3)}});
  Publish(2, {{"a.bin", v2}, {"same.bin", same}, {"new.bin", test::NoiseBytes(9000, 4)}});
  Publish(3, {{"a.bin", v3}, {"same.bin", same}, {"new.bin", test::NoiseBytes(9000, 5)}});

  // One patch per earlier version (newest first), none for an unchanged file, none that is
  // not clearly smaller than the file itself.
  FileSection a = Section(3, "a.bin");
  ASSERT_EQ(a.forms.patches.size(), 2u);
  EXPECT_EQ(a.forms.patches[0].base.crc, Crc32(0, v2.data(), v2.size()));
  EXPECT_EQ(a.forms.patches[1].base.crc, Crc32(0, v1.data(), v1.size()));
  EXPECT_LT(a.forms.patches[0].patch.size, 1000u);
  EXPECT_TRUE(Section(3, "same.bin").forms.Empty());
  EXPECT_TRUE(Section(3, "new.bin").forms.Empty());
  EXPECT_FALSE(a.forms.compressed) << "compressed forms only when asked for";
  // The whole file stays in the tree; each patch lies beside it and rebuilds it.
  EXPECT_EQ(ReadFileBytes(At(3, "a.bin")), v3);
  const std::string patch =
      ReadFileBytes(At(3, PatchFileName("a.bin", a.forms.patches[1].base.crc)));
  EXPECT_EQ(CheckFrame(patch, v1, v3.size(), Crc32(0, v3.data(), v3.size())), "");
  EXPECT_TRUE(Verified().empty());

  options.patchVersions = 0;
  Publish(4, {{"a.bin", v1}});
  EXPECT_TRUE(Section(4, "a.bin").forms.Empty());
}

// The forms of a Chinese name lie beside the file under its real characters, where the
// updater's UTF-8 request finds them.
TEST_F(PublishFormsTest, FormsOfARealNameLieBesideIt) {
  const std::string gbk = "\xB5\xD8\xCD\xBC.txt";
#ifdef _WIN32
  const fs::path onDisk = PathOf(gbk);
#else
  const fs::path onDisk = u8"\u5730\u56fe.txt";
#endif
  options.compress = true;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "cell " + std::to_string(i) + "\n";
  auto write = [&](const std::string& bytes) {
    ASSERT_TRUE(WriteFileBytes(Native(fs::path(client.Path()) / onDisk), bytes));
  };
  write(text);
  Publish(1, {});
  std::string changed = text;
  changed.replace(20, 4, "CELL");
  write(changed);
  Publish(2, {});
  const FileSection s = Section(2, gbk);
  ASSERT_EQ(s.forms.patches.size(), 1u);
  const fs::path v2 = fs::path(tree.Path()) / "v2";
  const std::string name = Native(onDisk);
  EXPECT_TRUE(fs::exists(v2 / PathOf(PatchFileName(name, s.forms.patches[0].base.crc))));
  EXPECT_TRUE(fs::exists(v2 / PathOf(CompressedFileName(name))));
  EXPECT_TRUE(Verified().empty());
}

TEST_F(PublishFormsTest, CompressesFilesThatShrinkEnough) {
  options.compress = true;
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a text file\n";
  Publish(1, {{"text.txt", text}, {"noise.bin", test::NoiseBytes(50000, 6)}});
  FileSection t = Section(1, "text.txt");
  ASSERT_TRUE(t.forms.compressed);
  EXPECT_LT(t.forms.compressed->size * 10u, text.size());
  EXPECT_EQ(ReadFileBytes(At(1, "text.txt.zst")).size(), t.forms.compressed->size);
  EXPECT_FALSE(Section(1, "noise.bin").forms.compressed);
  EXPECT_FALSE(fs::exists(At(1, "noise.bin.zst")));
  EXPECT_TRUE(Verified().empty());
}

TEST_F(PublishFormsTest, ASignedTreeNamesEveryFormAndItsBaseByDigest) {
  std::optional<SigningKey> key = GenerateSigningKey();
  ASSERT_TRUE(key);
  options.signingKey = *key;
  options.expiresDay = TodayDayNumber() + 30;
  options.compress = true;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i) + "\n";
  std::string changed = text;
  changed.replace(50, 3, "new");
  Publish(1, {{"t.txt", text}});
  Publish(2, {{"t.txt", changed}});
  const FileSection s = Section(2, "t.txt");
  ASSERT_EQ(s.forms.patches.size(), 1u);
  EXPECT_EQ(s.forms.patches[0].base.sha256, Sha256Text(text));
  EXPECT_EQ(s.forms.patches[0].patch.sha256,
            Sha256Text(ReadFileBytes(At(2, PatchFileName("t.txt", s.forms.patches[0].base.crc)))));
  ASSERT_TRUE(s.forms.compressed);
  EXPECT_EQ(s.forms.compressed->sha256, Sha256Text(ReadFileBytes(At(2, "t.txt.zst"))));
  std::vector<Problem> problems;
  VerifySummary summary;
  EXPECT_TRUE(Verify(tree.Path(), &problems, &summary, &key->publicKey));
  for (const Problem& p : problems) ADD_FAILURE() << FormatProblem(p);
}

TEST_F(PublishFormsTest, VerifyFindsFormsThatDoNotGiveTheFile) {
  options.compress = true;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "entry " + std::to_string(i) + "\n";
  std::string changed = text;
  changed.replace(100, 5, "CHANG");
  Publish(1, {{"t.txt", text}});
  Publish(2, {{"t.txt", changed}});
  const FileSection s = Section(2, "t.txt");
  ASSERT_EQ(s.forms.patches.size(), 1u);
  const std::string patch = At(2, PatchFileName("t.txt", s.forms.patches[0].base.crc));
  const std::string zst = At(2, "t.txt.zst");
  const std::string goodPatch = ReadFileBytes(patch), goodZst = ReadFileBytes(zst);
  const std::string otherFrame = *EncodeFrame(text + "tail", {}, 3);
  // verify checks every version folder: the changed copy in v1 is one problem, the patch
  // that lost its base another.
  struct Case {
    std::string file;
    std::string bytes;
    const char* why;
    std::size_t problems = 1;
  } cases[] = {
      {patch, goodPatch + "x", "a patch of another size"},
      {zst, otherFrame.substr(0, goodZst.size()), "a compressed form with other bytes"},
      {At(1, "t.txt"), changed, "a patch whose base left the tree", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string before = ReadFileBytes(c.file);
    ASSERT_TRUE(WriteFileBytes(c.file, c.bytes));
    EXPECT_EQ(Verified().size(), c.problems);
    ASSERT_TRUE(WriteFileBytes(c.file, before));
  }
  EXPECT_TRUE(Verified().empty());
}

}  // namespace
}  // namespace upd::publisher
