// A published tree read back with the updater's own readers: the server list, the index
// container and the index processing, with the system's profile functions.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "index/crc32.h"
#include "index/index_pack.h"
#include "native_names.h"
#include "publisher.h"
#include "session/process_index.h"
#include "test_env.h"

namespace upd {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

// Deterministic bytes: text for even seeds, binary (with NUL and high bytes) for odd ones.
std::string Content(unsigned seed, std::size_t size) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = seed % 2 ? static_cast<char>(x >> 24) : static_cast<char>('a' + (x >> 24) % 26);
  }
  return bytes;
}

// The client: 300 files in 20 nested folders, one resource archive update, one file that
// needs a restart, one package-managed file, one GBK name.
class PublishRoundTripTest : public ::testing::Test {
 protected:
  PublishRoundTripTest() : log(folders.programFolder), settings(log) {}

  void SetUp() override {
    for (unsigned i = 0; i < 300; ++i) {
      std::string folder =
          "d" + std::to_string(i % 20) + (i % 3 ? "\\s" + std::to_string(i % 3) : "");
      std::string name = folder + "\\f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt");
      files[name] = Content(i, 1 + (i * 977) % 5000);
    }
    files["pak\\patch.upd"] = Content(1001, 4096);
    files["bin\\engine.dll"] = Content(1003, 2048);
    files["pak\\items.dat"] = Content(1005, 512);
    files["launcher.exe"] = Content(1007, 1500);
    // A GBK folder and file name (two characters each) keep their bytes through the tree.
    files["\xCA\xFD\xBE\xDD\\\xB5\xD8\xCD\xBC.dat"] = Content(1009, 700);
    for (const auto& [name, bytes] : files) Write(client / name, bytes);

    publisher::PublishOptions options;
    options.clientFolder = client.Path();
    options.treeFolder = tree.Path();
    options.info.version = 5;
    options.info.majorVersion = 1;
    options.info.protocol = 3;
    options.rulesText =
        "archive=data.pak pak/patch.upd\nreboot bin/engine.dll\nbelong=-1 pak/items.dat\n"
        "last launcher.exe\n";
    std::vector<publisher::Problem> problems;
    publisher::PublishSummary summary;
    ASSERT_TRUE(publisher::Publish(options, &problems, &summary));
    ASSERT_EQ(summary.files, files.size());

    CopyText(folders.programFolder, dir / "game\\");
    CopyText(folders.exeFolder, folders.programFolder);
    CopyText(folders.downloadFolder, dir / "down\\");
    CopyText(folders.tempFolder, dir / "tmp\\");
    for (const char* sub : {"game\\log", "down", "tmp"}) test::MakeFolders(dir / sub);
    CopyText(settings.versionSection, "Client");
    settings.clientProtocol = 3;
    settings.packageMode = kPackageModeBase;
  }

  // Names are ANSI texts (GBK here), so folders are made through the publisher's name seam.
  static void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(publisher::PathOf(path).parent_path());
    ASSERT_TRUE(WriteFileBytes(path, bytes));
  }

  // One descriptor phase as the run does it: the list from the tree's root, the index and
  // the increment list from the folder it names, downloaded into the download folder.
  int Process(int installedVersion, const std::string& base = "v5") {
    ::WritePrivateProfileStringA("Client", "CurVersion", std::to_string(installedVersion).c_str(),
                                 (folders.exeFolder + std::string("version.cfg")).c_str());
    index = std::make_unique<CProcessIndex>(settings, folders);
    char baseFolder[kMaxPath] = {};
    EXPECT_EQ(index->ReadServerDescription((tree / "update2.ini").c_str(), baseFolder), 1);
    EXPECT_EQ(std::string(baseFolder), base + "/");
    std::string down = folders.downloadFolder;
    for (const char* name : {"index.dat", "increment.txt"}) {
      EXPECT_TRUE(WriteFileBytes(down + name, ReadFileBytes(tree / (base + "\\" + name))));
    }
    work =
        index->ProcessIndex((down + "index.dat").c_str(), (down + "increment.txt").c_str(), false);
    return work.verdict;
  }

  std::map<std::string, const FileRecord*> Listed() const {
    std::map<std::string, const FileRecord*> byPath;
    for (const FileRecord* r = work.files.get(); r; r = r->next.get()) {
      std::string local(TextOf(r->localPath));
      byPath[local.substr(std::strlen(folders.programFolder)) + r->fileName] = r;
    }
    return byPath;
  }

  TempFolder client, tree, dir;
  std::map<std::string, std::string> files;  // client-relative name with "\" -> bytes
  LocalFolders folders;
  UpdateLog log;
  UpdateRunSettings settings;
  std::unique_ptr<CProcessIndex> index;
  IndexOutcome work;
};

TEST_F(PublishRoundTripTest, AnEmptyClientGetsEveryFileFromWhereTheTreeHoldsIt) {
  ASSERT_EQ(Process(4), kIndexOk);
  EXPECT_EQ(work.versions.index, 5);
  EXPECT_EQ(work.versions.major, 1);
  EXPECT_EQ(work.versions.requested, 5) << "protocol 3 maps to the new version";
  EXPECT_EQ(work.recordCount, static_cast<int>(files.size()));
  std::map<std::string, const FileRecord*> listed = Listed();
  ASSERT_EQ(listed.size(), files.size());
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto it = listed.find(name);
    ASSERT_NE(it, listed.end());
    const FileRecord& r = *it->second;
    // The download address is serverUrl + remotePath + fileName: the tree holds the very bytes.
    std::string served = ReadFileBytes(tree / (std::string(r.remotePath) + r.fileName));
    EXPECT_EQ(served, bytes);
    EXPECT_EQ(ParseCrcText(r.crc), Crc32(0, bytes.data(), bytes.size()));
    EXPECT_EQ(r.fileSize, static_cast<int>(bytes.size()));
    EXPECT_EQ(r.reboot, name == "bin\\engine.dll" ? 1 : 0);
    EXPECT_EQ(r.updateRelative, 0);
    // Downloads keep the server's folders below the download folder.
    EXPECT_EQ(std::string(r.downloadPath), std::string(folders.downloadFolder) + name);
    const char* method = name == "pak\\patch.upd" ? "Package(data.pak)"
                         : name == "launcher.exe" ? "Last;Copy"
                                                  : "Copy";
    EXPECT_STREQ(r.updateFileMethod, method);
    EXPECT_EQ(r.belong, name == "pak\\items.dat" ? -1 : 4);
  }
  ASSERT_EQ(work.package.files.size(), 1u);
  EXPECT_STREQ(work.package.files[0].name, "items.dat");
}

TEST_F(PublishRoundTripTest, AnOlderClientGetsOnlyWhatDiffers) {
  for (const auto& [name, bytes] : files) Write(std::string(folders.programFolder) + name, bytes);
  ASSERT_EQ(Process(4), kIndexOk);
  EXPECT_EQ(work.recordCount, 0) << "an up-to-date client needs nothing";

  Write(std::string(folders.programFolder) + "d3\\s1\\f43.bin", "old bytes");
  fs::remove(std::string(folders.programFolder) + "d0\\f60.txt");
  Write(std::string(folders.programFolder) + "bin\\engine.dll", Content(1, 2048));
  ASSERT_EQ(Process(4), kIndexOk);
  std::map<std::string, const FileRecord*> listed = Listed();
  std::vector<std::string> names;
  for (const auto& entry : listed) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"bin\\engine.dll", "d0\\f60.txt", "d3\\s1\\f43.bin"}));

  EXPECT_EQ(Process(6), kIndexClientTooNew) << "a client above the published version";
}

TEST_F(PublishRoundTripTest, UpdaterFilesAreListedAlone) {
  // A second version whose updater file must be replaced first.
  Write(client / "updater\\UpdateDLL.dll", Content(2001, 3000));
  publisher::PublishOptions options;
  options.clientFolder = client.Path();
  options.treeFolder = tree.Path();
  options.info.version = 6;
  options.info.protocol = 3;
  options.rulesText = "self updater/**\narchive=data.pak pak/patch.upd\n";
  std::vector<publisher::Problem> problems;
  publisher::PublishSummary summary;
  ASSERT_TRUE(publisher::Publish(options, &problems, &summary));

  ASSERT_EQ(Process(5, "v6"), kIndexOk);
  EXPECT_TRUE(work.selfUpdate);
  ASSERT_EQ(work.recordCount, 1);
  EXPECT_STREQ(work.files->fileName, "UpdateDLL.dll");
  EXPECT_STREQ(work.files->remotePath, "v6/updater/");
  EXPECT_EQ(std::string(work.files->localPath), std::string(folders.programFolder) + "updater\\");
}

}  // namespace
}  // namespace upd
