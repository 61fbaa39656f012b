// Signed releases through the real DLL against nginx: trees published (and signed by the
// Windows publisher, CNG) into the server's document root, then tampered with as an attacker
// on the server or the path would, and one update run per case with a DLL variant that trusts
// test key A (or keys A and B) or, as shipped, no key.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "index/crc32.h"
#include "publisher.h"
#include "sign.h"
#include "test_env.h"
#include "update_api.h"

namespace {

using upd::test::PathExists;
using upd::test::ReadFileBytes;
using upd::test::TempFolder;
using upd::test::WriteFileBytes;

int UPDATE_CALL Quiet(unsigned int, int) { return 0; }

// Posts the launcher's cancel (thread message 2024) once both files have had their last byte.
std::set<std::string> g_complete;
int UPDATE_CALL CancelAtTheLastByte(unsigned int message, int param) {
  if (message != UPDATE_MSG_TRANSFER_PROGRESS) return 0;
  const auto* info = reinterpret_cast<const DownloadProgressInfo*>(param);
  if (info->totalSize != 0 && info->received == info->totalSize &&
      g_complete.insert(info->fileName).second && g_complete.size() == 2) {
    ::PostThreadMessageA(::GetCurrentThreadId(), 2024, 0, 0);
  }
  return 0;
}

std::string Bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed * 5 + i / 89) % 253);
  return s;
}

upd::publisher::SigningKey KeyFromFile(const char* path) {
  std::ifstream in(upd::test::ToNativePath(path), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = upd::publisher::ParseKeyFile(text);
  EXPECT_TRUE(key) << path;
  return key.value_or(upd::publisher::SigningKey{});
}

// Sets the last four bytes of `bytes` so that its CRC-32 is `crc`: the CRC is affine in
// those 32 bits, so the bits solve a 32x32 system over GF(2).
void ForceCrc(std::string& bytes, std::uint32_t crc) {
  const std::size_t at = bytes.size() - 4;
  std::memset(&bytes[at], 0, 4);
  const std::uint32_t base = upd::Crc32(0, bytes.data(), bytes.size());
  std::uint32_t column[32];
  for (int bit = 0; bit < 32; ++bit) {
    bytes[at + bit / 8] = static_cast<char>(1 << (bit % 8));
    column[bit] = upd::Crc32(0, bytes.data(), bytes.size()) ^ base;
    bytes[at + bit / 8] = 0;
  }
  // Gaussian elimination: rows are columns with their bit masks alongside.
  std::uint32_t mask[32];
  for (int bit = 0; bit < 32; ++bit) mask[bit] = 1u << bit;
  std::uint32_t want = crc ^ base, chosen = 0;
  for (int pivot = 0, row = 0; pivot < 32; ++pivot) {
    int found = -1;
    for (int r = row; r < 32 && found < 0; ++r) {
      if (column[r] >> pivot & 1) found = r;
    }
    ASSERT_GE(found, 0) << "the CRC bits are not independent";
    std::swap(column[row], column[found]);
    std::swap(mask[row], mask[found]);
    for (int r = 0; r < 32; ++r) {
      if (r != row && (column[r] >> pivot & 1)) {
        column[r] ^= column[row];
        mask[r] ^= mask[row];
      }
    }
    ++row;
  }
  // Fully reduced, row k is bit k alone: `want` is the sum of the rows of its bits.
  for (int bit = 0; bit < 32; ++bit) {
    if (want >> bit & 1) chosen ^= mask[bit];
  }
  for (int bit = 0; bit < 32; ++bit) {
    if (chosen >> bit & 1) bytes[at + bit / 8] ^= static_cast<char>(1 << (bit % 8));
  }
  ASSERT_EQ(upd::Crc32(0, bytes.data(), bytes.size()), crc);
}

class SignedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    char exe[MAX_PATH];
    ::GetModuleFileNameA(nullptr, exe, sizeof exe);
    exeFolder = exe;
    exeFolder = exeFolder.substr(0, exeFolder.rfind('\\') + 1);
    keyA = KeyFromFile(TEST_KEY_A);
    keyB = KeyFromFile(TEST_KEY_B);
    auto other = upd::publisher::GenerateSigningKey();
    ASSERT_TRUE(other);
    keyC = *other;
    docroot =
        upd::test::ToNativePath(upd::test::ServerStateFile("e2e_nginx", "docroot")) + "\\signed\\";
    // The trees of an earlier run in this build folder would refuse a new publish.
    std::error_code ignored;
    std::filesystem::remove_all(docroot, ignored);
  }

  // A fresh client and server tree per case: the release state beside the executable goes too.
  void Fresh(int n) {
    ::DeleteFileA((exeFolder + "version.cfg").c_str());
    ::DeleteFileA((exeFolder + "release.cfg").c_str());
    client = std::make_unique<TempFolder>();
    upd::test::MakeFolders(*client / "game\\log");
    upd::test::MakeFolders(*client / "game\\data");
    WriteFileBytes(Game("a.dat"), "old a");
    WriteFileBytes(Game("data\\b.dat"), "old b");
    name = "case" + std::to_string(n);
  }

  // Publishes version `version` of the two files into docroot\<folder>\; `grow` bytes more
  // in each make them files of several blocks.
  std::string Publish(const std::string& folder, int version, const upd::publisher::SigningKey* key,
                      std::int32_t expiresDay, const std::string& rules = "", std::size_t grow = 0,
                      std::uint32_t release = 0) {
    TempFolder source;
    upd::test::MakeFolders(source / "data");
    WriteFileBytes(source / "a.dat", Bytes(30000 + version + grow, version));
    WriteFileBytes(source / "data\\b.dat", Bytes(5000 + grow, version + 1));
    upd::publisher::PublishOptions options;
    options.clientFolder = source.Path();
    options.treeFolder = docroot + folder;
    options.info.version = version;
    options.info.date = "2026.1.1";
    // Package mode 3 keeps only files with a FileRelate.
    options.rulesText = "relate=1 *\n" + rules;
    if (key) options.signingKey = *key;
    options.expiresDay = expiresDay;
    options.release = release;
    options.info.mirrors = mirrors;
    std::vector<upd::publisher::Problem> problems;
    upd::publisher::PublishSummary summary;
    EXPECT_TRUE(upd::publisher::Publish(options, &problems, &summary));
    for (const auto& p : problems) ADD_FAILURE() << upd::publisher::FormatProblem(p);
    return docroot + folder + "\\v" + std::to_string(version) + "\\";
  }

  template <typename Fn>
  static void Bind(HMODULE module, const char* name, Fn& fn) {
    FARPROC proc = ::GetProcAddress(module, name);
    EXPECT_NE(proc, nullptr) << name;
    if (proc) std::memcpy(&fn, &proc, sizeof fn);
  }

  // One run of the DLL at `dll` against docroot\<folder>\; its result.
  int Run(const char* dll, const std::string& folder, int sourceMode = 0,
          UpdateNotifyCallback notify = &Quiet) {
    HMODULE module = ::LoadLibraryA(upd::test::ToNativePath(dll).c_str());
    EXPECT_NE(module, nullptr) << dll;
    if (!module) return -1;
    Update_InitFn init = nullptr;
    Update_StartFn start = nullptr;
    Update_UnInitFn uninit = nullptr;
    Bind(module, "Update_Init", init);
    Bind(module, "Update_Start", start);
    Bind(module, "Update_UnInit", uninit);
    if (!init || !start || !uninit) return -1;
    UpdateInitParams params;
    std::memset(&params, 0, sizeof params);
    std::strcpy(params.versionSection, "Client");
    params.clientProtocol = -1;
    params.packageMode = 3;
    params.sourceMode = sourceMode;
    params.maxAttempts = 2;
    params.logEnabled = 1;
    params.notify = notify;
    std::string url = "http://127.0.0.1:" + std::to_string(upd::test::ServerPort("e2e_nginx")) +
                      "/signed/" + folder + "/";
    if (!primary.empty()) url = primary;
    std::strcpy(params.serverUrl, url.c_str());
    std::strcpy(params.downloadFolder, (*client / "down\\").c_str());
    std::strcpy(params.programFolder, (*client / "game\\").c_str());
    std::strcpy(params.launcherName, "launcher.exe");
    int result = init(params) == UPDATE_RESULT_HELD ? start() : -2;
    uninit();
    ::FreeLibrary(module);
    return result;
  }

  std::string Game(const std::string& file) const { return *client / ("game\\" + file); }
  std::string RecordedRelease() const { return ReadFileBytes(exeFolder + "release.cfg"); }
  std::string Log() const { return ReadFileBytes(Game("log\\update.log")); }
  bool Installed(int version) const {
    return ReadFileBytes(Game("a.dat")) == Bytes(30000 + version, version) &&
           ReadFileBytes(Game("data\\b.dat")) == Bytes(5000, version + 1);
  }
  bool Untouched() const {
    return ReadFileBytes(Game("a.dat")) == "old a" && ReadFileBytes(Game("data\\b.dat")) == "old b";
  }

  std::string exeFolder;
  std::string docroot;
  std::string name;
  std::vector<std::string> mirrors;  // the list's mirror section (Publish)
  std::string primary;               // the launcher's server instead of nginx's tree (Run)
  std::unique_ptr<TempFolder> client;
  upd::publisher::SigningKey keyA, keyB, keyC;
};

void FlipLastByte(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  ASSERT_FALSE(bytes.empty()) << path;
  bytes.back() = static_cast<char>(bytes.back() ^ 0x20);
  WriteFileBytes(path, bytes);
}

TEST_F(SignedRelease, OnlyWhatTheTrustedKeySignedIsInstalled) {
  const std::int32_t today = upd::publisher::TodayDayNumber();
  enum Signer { kUnsigned, kA, kB, kC };
  struct Case {
    const char* why;
    const char* dll;
    Signer signer;
    // Changes the published tree (root folder, base folder) as an attacker would.
    std::function<void(const std::string&, const std::string&)> tamper;
    int result;
    const char* logText;
    std::int32_t expiresDay = 0;  // 0: a year from today
    bool newerReleaseFirst = false;
    // sourceMode 1: the tree's files (after the tampering) lie in the download folder.
    int sourceMode = 0;
    const char* rules = "";
  };
  auto none = [](const std::string&, const std::string&) {};
  // The attacker's edit of a.dat that keeps the index's CRC.
  auto forgeA = [](const std::string&, const std::string& base) {
    std::string bytes = ReadFileBytes(base + "a.dat");
    std::uint32_t crc = upd::Crc32(0, bytes.data(), bytes.size());
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    ForceCrc(bytes, crc);
    WriteFileBytes(base + "a.dat", bytes);
  };
  const Case cases[] = {
      {"a signed tree updates the client", UPDATE_DLL_KEY_A_PATH, kA, none, UPDATE_RESULT_DONE,
       "release 7 verified"},
      {"a tree signed with another key", UPDATE_DLL_KEY_A_PATH, kC, none,
       UPDATE_RESULT_INDEX_FAILED, "update2.ini refused: signed with key "},
      {"an unsigned tree", UPDATE_DLL_KEY_A_PATH, kUnsigned, none, UPDATE_RESULT_DESCRIPTOR_FAILED,
       "update2.ini.sig could not be downloaded"},
      {"a changed byte in update2.ini", UPDATE_DLL_KEY_A_PATH, kA,
       [](const std::string& root, const std::string&) { FlipLastByte(root + "update2.ini"); },
       UPDATE_RESULT_INDEX_FAILED, "update2.ini refused: signature does not match"},
      {"a changed byte in index.dat", UPDATE_DLL_KEY_A_PATH, kA,
       [](const std::string&, const std::string& base) { FlipLastByte(base + "index.dat"); },
       UPDATE_RESULT_INDEX_FAILED, "v7/index.dat refused: signature does not match"},
      {"a changed byte in increment.txt", UPDATE_DLL_KEY_A_PATH, kA,
       [](const std::string&, const std::string& base) { FlipLastByte(base + "increment.txt"); },
       UPDATE_RESULT_INDEX_FAILED, "v7/increment.txt refused: signature does not match"},
      {"a changed file whose CRC still matches", UPDATE_DLL_KEY_A_PATH, kA, forgeA,
       UPDATE_RESULT_DOWNLOAD_FAILED, "a.dat differs from the SHA-256 of the signed index"},
      {"a replaced signature file", UPDATE_DLL_KEY_A_PATH, kA,
       [](const std::string&, const std::string& base) {
         WriteFileBytes(base + "index.dat.sig", ReadFileBytes(base + "increment.txt.sig"));
       },
       UPDATE_RESULT_INDEX_FAILED, "v7/index.dat refused: signature does not match"},
      {"a signature file larger than one may be", UPDATE_DLL_KEY_A_PATH, kA,
       [](const std::string& root, const std::string&) {
         WriteFileBytes(root + "update2.ini.sig", std::string(5000, 's'));
       },
       UPDATE_RESULT_INDEX_FAILED,
       "update2.ini.sig refused: larger than a signature file may be (1024 bytes)"},
      {"a garbled signature file", UPDATE_DLL_KEY_A_PATH, kA,
       [](const std::string& root, const std::string&) {
         WriteFileBytes(root + "update2.ini.sig", "UpdateDLL signature 1\nkey: 00\n");
       },
       UPDATE_RESULT_INDEX_FAILED, "update2.ini refused: signature file: malformed key line"},
      // The publisher signs nothing that has expired already: the list is signed again so.
      {"an expired signature", UPDATE_DLL_KEY_A_PATH, kA,
       [&](const std::string& root, const std::string&) {
         WriteFileBytes(root + "update2.ini.sig",
                        upd::publisher::SignDescriptor(keyA, ReadFileBytes(root + "update2.ini"),
                                                       "update2.ini", 7, today - 1));
       },
       UPDATE_RESULT_INDEX_FAILED, "update2.ini refused: signature expired"},
      {"an older release replayed after a newer one", UPDATE_DLL_KEY_A_PATH, kA, none,
       UPDATE_RESULT_INDEX_FAILED,
       "update2.ini refused: signature release older than one this client accepted", 0, true},
      {"a LAN folder with the signed files", UPDATE_DLL_KEY_A_PATH, kA, none, UPDATE_RESULT_DONE,
       "release 7 verified", 0, false, 1},
      {"a LAN folder file whose CRC still matches", UPDATE_DLL_KEY_A_PATH, kA, forgeA,
       UPDATE_RESULT_DOWNLOAD_FAILED, "a.dat differs from the SHA-256 of the signed index", 0,
       false, 1},
      {"the updater's own file with a matching CRC", UPDATE_DLL_KEY_A_PATH, kA, forgeA,
       UPDATE_RESULT_DOWNLOAD_FAILED, "a.dat differs from the SHA-256 of the signed index", 0,
       false, 0, "self a.dat\n"},
      {"a DLL with two keys takes the first", UPDATE_DLL_KEY_AB_PATH, kA, none, UPDATE_RESULT_DONE,
       "release 7 verified"},
      {"a DLL with two keys takes the second", UPDATE_DLL_KEY_AB_PATH, kB, none, UPDATE_RESULT_DONE,
       "release 7 verified"},
      {"the DLL with no key takes an unsigned tree as before", UPDATE_DLL_PATH, kUnsigned, none,
       UPDATE_RESULT_DONE, "Download OK!"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh(++n);
    const upd::publisher::SigningKey* key = c.signer == kA   ? &keyA
                                            : c.signer == kB ? &keyB
                                            : c.signer == kC ? &keyC
                                                             : nullptr;
    const std::int32_t expires = c.expiresDay ? c.expiresDay : today + 365;
    if (c.newerReleaseFirst) {
      Publish(name + "new", 8, key, expires);
      ASSERT_EQ(Run(c.dll, name + "new"), UPDATE_RESULT_DONE) << Log();
      ASSERT_TRUE(Installed(8));
      WriteFileBytes(Game("a.dat"), "old a");
      WriteFileBytes(Game("data\\b.dat"), "old b");
      ::DeleteFileA((exeFolder + "version.cfg").c_str());
    }
    std::string base = Publish(name, 7, key, expires, c.rules);
    c.tamper(docroot + name + "\\", base);
    if (c.sourceMode == 1) {
      upd::test::MakeFolders(*client / "down");
      WriteFileBytes(*client / "down\\a.dat", ReadFileBytes(base + "a.dat"));
      WriteFileBytes(*client / "down\\b.dat", ReadFileBytes(base + "data\\b.dat"));
    }
    EXPECT_EQ(Run(c.dll, name, c.sourceMode), c.result) << Log();
    std::string log = Log();
    EXPECT_NE(log.find(c.logText), std::string::npos) << log;
    if (c.result == UPDATE_RESULT_DONE) {
      EXPECT_TRUE(Installed(7));
    } else {
      EXPECT_TRUE(Untouched()) << "nothing installed";
      // A refused download is deleted; a source folder's file is the user's and stays.
      EXPECT_EQ(PathExists(*client / "down\\a.dat"), c.sourceMode == 1);
      EXPECT_FALSE(PathExists(*client / "down\\updateself.bat")) << "no restart script";
    }
  }
}

// The release a client records rises with a verified update2.ini alone: a run that failed
// after its list verified still raises it, and a descriptor of a newer release than its list
// neither passes nor raises it. Each step is one run of the same client, in order.
TEST_F(SignedRelease, TheRecordedReleaseRisesWithTheVerifiedListAlone) {
  const std::int32_t expires = upd::publisher::TodayDayNumber() + 365;
  auto forgeA = [](const std::string& base) {
    std::string bytes = ReadFileBytes(base + "a.dat");
    std::uint32_t crc = upd::Crc32(0, bytes.data(), bytes.size());
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    ForceCrc(bytes, crc);
    WriteFileBytes(base + "a.dat", bytes);
  };
  Fresh(1);
  // Release 8 whose file fails its SHA-256; release 7; release 8 whose index.dat carries the
  // signature of the same index published as release 9.
  forgeA(Publish("bad8", 8, &keyA, expires));
  Publish("old7", 7, &keyA, expires);
  const std::string good8 = Publish("good8", 8, &keyA, expires);
  const std::string other9 = Publish("other9", 8, &keyA, expires, "", 0, 9);
  const std::string signature8 = ReadFileBytes(good8 + "index.dat.sig");
  struct Step {
    const char* folder;
    std::function<void()> before;
    int result;
    const char* logText;
    const char* recorded;
    const char* why;
  } steps[] = {
      {"bad8", [] {}, UPDATE_RESULT_DOWNLOAD_FAILED, "differs from the SHA-256", "Release=8",
       "release 8 verified its list, then failed"},
      {"old7", [] {}, UPDATE_RESULT_INDEX_FAILED,
       "update2.ini refused: signature release older than one this client accepted", "Release=8",
       "release 7 is refused next"},
      {"good8",
       [&] {
         ::DeleteFileA((exeFolder + "release.cfg").c_str());
         WriteFileBytes(good8 + "index.dat", ReadFileBytes(other9 + "index.dat"));
         WriteFileBytes(good8 + "index.dat.sig", ReadFileBytes(other9 + "index.dat.sig"));
       },
       UPDATE_RESULT_INDEX_FAILED,
       "v8/index.dat refused: signature release newer than the one of update2.ini (release 9",
       "Release=8", "an index signed as release 9 under a list of release 8"},
      {"good8", [&] { WriteFileBytes(good8 + "index.dat.sig", signature8); }, UPDATE_RESULT_DONE,
       "release 8 verified", "Release=8", "the studio's release 8 is taken afterwards"},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.why);
    k.before();
    std::string before = Log();
    EXPECT_EQ(Run(UPDATE_DLL_KEY_A_PATH, k.folder), k.result) << Log();
    const std::string log = Log().substr(before.size());
    EXPECT_NE(log.find(k.logText), std::string::npos) << log;
    EXPECT_NE(RecordedRelease().find(k.recorded), std::string::npos) << RecordedRelease();
  }
  EXPECT_TRUE(Installed(8));
}

// A cancel that comes with the last byte, while the wait loop or the check after it hashes the
// downloads (the last one has blocks left then), ends the run there: nothing is installed and
// no download is judged.
TEST_F(SignedRelease, ACancelAtTheLastByteEndsTheCheckOfTheDownloads) {
  Fresh(1);
  Publish(name, 7, &keyA, upd::publisher::TodayDayNumber() + 365, "", 4 * upd::kCrcBlockSize);
  g_complete.clear();
  EXPECT_EQ(Run(UPDATE_DLL_KEY_A_PATH, name, 0, &CancelAtTheLastByte),
            UPDATE_RESULT_DOWNLOAD_FAILED)
      << Log();
  EXPECT_EQ(g_complete.size(), 2u);
  MSG msg;
  EXPECT_FALSE(::PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 2024, 2024, PM_REMOVE))
      << "the run took the cancel";
  EXPECT_TRUE(Untouched());
  EXPECT_EQ(Log().find("differs"), std::string::npos) << Log();
  EXPECT_TRUE(PathExists(*client / "down\\a.dat")) << "a download the check did not refuse";
}

TEST_F(SignedRelease, TheMirrorSectionIsSignedWithTheList) {
  const std::int32_t expires = upd::publisher::TodayDayNumber() + 365;
  const std::string fault =
      "http://127.0.0.3:" + std::to_string(upd::test::ServerPort("e2e_mirror_fault")) +
      "/die-after/6/";
  for (bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "the section changed after signing" : "as published");
    Fresh(tampered ? 2 : 1);
    const std::string mirror =
        "http://127.0.0.2:" + std::to_string(upd::test::ServerPort("e2e_mirror_nginx")) +
        "/signed/" + name + "/";
    mirrors = {mirror};
    Publish(name, 7, &keyA, expires);
    if (tampered) {
      const std::string list = docroot + name + "\\update2.ini";
      std::string text = ReadFileBytes(list);
      const std::size_t at = text.find(mirror);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, mirror.size(), "http://127.0.0.5:9/");
      WriteFileBytes(list, text);
    }
    // The launcher's server gives the list, the index and their signatures, then no more.
    primary = fault + "signed-" + name + "/signed/" + name + "/";
    const int result = Run(UPDATE_DLL_KEY_A_PATH, name);
    // The mirror's requests for this tree's files.
    const std::string access = upd::test::ServerStateFile("e2e_mirror_nginx", "access.log");
    const std::string asked = "GET /signed/" + name + "/v7/";
    int fromMirror = 0;
    for (std::size_t p = access.find(asked); p != std::string::npos;
         p = access.find(asked, p + 1)) {
      ++fromMirror;
    }
    if (tampered) {
      EXPECT_EQ(result, UPDATE_RESULT_INDEX_FAILED);
      EXPECT_NE(Log().find("update2.ini refused: signature does not match"), std::string::npos)
          << Log();
      EXPECT_TRUE(Untouched());
      EXPECT_EQ(fromMirror, 0);
    } else {
      EXPECT_EQ(result, UPDATE_RESULT_DONE) << Log();
      EXPECT_TRUE(Installed(7));
      EXPECT_EQ(fromMirror, 2) << "a.dat and data/b.dat";
    }
  }
}

// A signed tree's patches name their base by SHA-256 as well: a copy forged to the base's
// size and CRC is not patched (the file comes whole), the base itself is.
TEST_F(SignedRelease, APatchIsAppliedOnlyToTheBaseItsDigestNames) {
  const std::string v1 = upd::test::NoiseBytes(200000, 7);
  std::string v2 = v1;
  v2.replace(777, 9, "a new fix");
  std::string forged = v1;
  forged[50000] = static_cast<char>(forged[50000] ^ 1);
  ForceCrc(forged, upd::Crc32(0, v1.data(), v1.size()));
  for (int version : {1, 2}) {
    TempFolder source;
    WriteFileBytes(source / "a.dat", version == 1 ? v1 : v2);
    upd::publisher::PublishOptions options;
    options.clientFolder = source.Path();
    options.treeFolder = docroot + "patched";
    options.info.version = version;
    options.rulesText = "relate=1 *\n";
    options.signingKey = keyA;
    options.expiresDay = upd::publisher::TodayDayNumber() + 30;
    std::vector<upd::publisher::Problem> problems;
    upd::publisher::PublishSummary summary;
    ASSERT_TRUE(upd::publisher::Publish(options, &problems, &summary));
    EXPECT_EQ(summary.patches, version == 1 ? 0u : 1u);
  }
  const std::string patch = upd::PatchFileName("a.dat", upd::Crc32(0, v1.data(), v1.size()));
  struct Case {
    const char* why;
    std::string installed;
    bool patched;
  } cases[] = {{"the base itself", v1, true},
               {"a copy forged to the base's size and CRC", forged, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh(++n);
    WriteFileBytes(Game("a.dat"), c.installed);
    const std::string before = upd::test::ServerStateFile("e2e_nginx", "access.log");
    EXPECT_EQ(Run(UPDATE_DLL_KEY_A_PATH, "patched"), UPDATE_RESULT_DONE) << Log();
    EXPECT_TRUE(ReadFileBytes(Game("a.dat")) == v2);
    const std::string requests =
        upd::test::ServerStateFile("e2e_nginx", "access.log").substr(before.size());
    EXPECT_EQ(requests.find("/v2/a.dat HTTP") == std::string::npos, c.patched) << requests;
    EXPECT_EQ(requests.find("/v2/" + patch + " HTTP") != std::string::npos, c.patched);
  }
}

}  // namespace
