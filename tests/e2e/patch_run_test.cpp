// Update runs through the real DLL whose files the server also offers as zstd patches
// against the installed copy, or compressed: the run takes the smaller form when it fits the
// installed file, and any fault of a form gives way to the whole file in the same run.
#include <algorithm>

#include "forms.h"
#include "update_run_fixture.h"

namespace {

using upd::test::NoiseBytes;

std::string Edited(std::string bytes, std::size_t at, const std::string& text) {
  return bytes.replace(at, text.size(), text);
}

std::string TextBytes(int lines, int edit) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += "entry " + std::to_string(i) + (i == edit ? " edited" : "") + " of the data table\r\n";
  }
  return s;
}

struct Form {
  std::string key;    // "Patch1=..." or "Compressed=..."
  std::string name;   // its name on the server
  std::string bytes;  // what the server holds under that name
};

Form PatchOf(const std::string& file, const std::string& base, const std::string& now,
             const std::string& served = "") {
  upd::FilePatch p;
  p.base = {static_cast<std::uint32_t>(base.size()), upd::Crc32(0, base.data(), base.size()), ""};
  const std::string frame = *upd::publisher::EncodeFrame(now, base, 19);
  p.patch = {static_cast<std::uint32_t>(frame.size()), upd::Crc32(0, frame.data(), frame.size()),
             ""};
  return {"Patch1=" + upd::FormatPatchValue(p) + "\r\n", upd::PatchFileName(file, p.base.crc),
          served.empty() ? frame : served};
}

Form CompressedOf(const std::string& file, const std::string& now) {
  const std::string frame = *upd::publisher::EncodeFrame(now, {}, 19);
  upd::ServedBytes s{static_cast<std::uint32_t>(frame.size()),
                     upd::Crc32(0, frame.data(), frame.size()), ""};
  return {"Compressed=" + upd::FormatCompressedValue(s) + "\r\n", upd::CompressedFileName(file),
          frame};
}

class PatchRun : public UpdateRun {
 protected:
  // The tree's files with their forms' keys, and the forms on the server.
  void PublishForms(std::vector<ServerFile> files, const std::vector<std::vector<Form>>& forms) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      for (const Form& f : forms[i]) files[i].keys += f.key;
    }
    Publish(files);
    for (const auto& list : forms) {
      for (const Form& f : list) {
        if (!f.bytes.empty()) WriteFileBytes(docroot + "base100\\" + f.name, f.bytes);
      }
    }
  }

  std::string Requests() const { return upd::test::ServerStateFile("e2e_nginx", "access.log"); }
  bool Fetched(const std::string& name) const {
    return Requests().find("GET /" + tree + "base100/" + name + " HTTP") != std::string::npos;
  }
  // What the run left in the download folder besides the descriptors.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir / "down")) {
      std::string n = e.path().filename().string();
      if (n != "update2.ini" && n != "index.dat" && n != "increment.txt" && n != "index.txt") {
        left.push_back(n);
      }
    }
    return left;
  }
};

TEST_F(PatchRun, APatchedUpdateGivesTheSameFilesAsAWholeOne) {
  const std::string oldBig = NoiseBytes(600000, 1);
  const std::string newBig = Edited(Edited(oldBig, 1000, "a small fix"), 400000, "and another");
  const std::string text = TextBytes(20000, 77);
  const std::string oldOther = NoiseBytes(50000, 2);
  const std::string newOther = Edited(oldOther, 10, "changed");
  listedConnections = 1;  // the message order per file below
  PublishForms({{"big.dat", newBig}, {"text.dat", text}, {"other.dat", newOther}},
               {{PatchOf("big.dat", oldBig, newBig)},
                {CompressedOf("text.dat", text)},
                // Its patch is for a copy this client does not have.
                {PatchOf("other.dat", NoiseBytes(50000, 3), newOther)}});
  WriteFileBytes(Game("big.dat"), oldBig);
  WriteFileBytes(Game("other.dat"), oldOther);
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE) << Log();
  EXPECT_TRUE(ReadFileBytes(Game("big.dat")) == newBig);
  EXPECT_TRUE(ReadFileBytes(Game("text.dat")) == text);
  EXPECT_TRUE(ReadFileBytes(Game("other.dat")) == newOther);
  EXPECT_EQ(Messages(), "2/0 2/100 3/0 3/0 3/100 33/3 4/0 4/25 4/50 4/75 4/100 6/0 6/100");
  EXPECT_GT(g_progress.load(), 0);
  // Message 5 names each file as the index does, whichever form carries it.
  std::vector<std::string> names = g_progressNames;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big.dat", "other.dat", "text.dat"}));
  // The bytes sent: the patch and the compressed form, not the files they stand for.
  const std::string patchName =
      upd::PatchFileName("big.dat", upd::Crc32(0, oldBig.data(), oldBig.size()));
  EXPECT_TRUE(Fetched(patchName)) << Requests();
  EXPECT_FALSE(Fetched("big.dat"));
  EXPECT_TRUE(Fetched("text.dat.zst"));
  EXPECT_FALSE(Fetched("text.dat"));
  EXPECT_TRUE(Fetched("other.dat"));
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
}

// Each fault of a form ends the same way: the run fetches the whole file, installs it and
// says in the log why the form was of no use.
TEST_F(PatchRun, AFormThatDoesNotGiveTheFileGivesWayToTheWholeFile) {
  const std::string old = NoiseBytes(300000, 4);
  const std::string now = Edited(old, 5000, "the new bytes");
  const Form good = PatchOf("a.dat", old, now);
  std::string damaged = good.bytes;
  damaged[damaged.size() / 2] ^= 0x55;
  // A patch that decodes well, to another file of the same size.
  const Form otherResult = PatchOf("a.dat", old, Edited(old, 5000, "other bytes!!"));
  // A patch made against other bytes but listed for the installed copy.
  const Form otherBase = PatchOf("a.dat", NoiseBytes(300000, 5), now);
  struct Case {
    const char* why;
    Form form;
    std::string installed;
    const char* logs;
  } cases[] = {
      {"a damaged patch", {good.key, good.name, damaged}, old, "did not give the file"},
      {"a patch whose result is another file",
       {good.key, good.name, otherResult.bytes},
       old,
       "CRC differs"},
      {"a patch for another base",
       {good.key, good.name, otherBase.bytes},
       old,
       "did not give the file"},
      {"a patch missing on the server", {good.key, good.name, ""}, old, "its download failed"},
      {"a damaged compressed form",
       {CompressedOf("a.dat", now).key, "a.dat.zst", CompressedOf("a.dat", now).bytes.substr(9)},
       "",
       "size differs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    tree = "case" + std::to_string(++n) + "/";
    docroot = upd::test::ToNativePath(upd::test::ServerStateFile("e2e_nginx", "docroot")) + "\\" +
              tree.substr(0, tree.size() - 1) + "\\";
    upd::test::MakeFolders(docroot + "base100");
    std::strcpy(
        params.serverUrl,
        ("http://127.0.0.1:" + std::to_string(upd::test::ServerPort("e2e_nginx")) + "/" + tree)
            .c_str());
    PublishForms({{"a.dat", now}}, {{c.form}});
    ::DeleteFileA(Game("a.dat").c_str());
    if (!c.installed.empty()) WriteFileBytes(Game("a.dat"), c.installed);
    ::DeleteFileA(versionFile.c_str());
    ASSERT_EQ(init(params), 1);
    EXPECT_EQ(Run(), UPDATE_RESULT_DONE);
    uninit();
    EXPECT_TRUE(ReadFileBytes(Game("a.dat")) == now);
    EXPECT_TRUE(Fetched("a.dat"));
    const std::string log = Log();
    EXPECT_NE(log.find("downloading the whole file"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logs), std::string::npos) << log;
    EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
  }
}

// What a run killed while it rebuilt a file leaves: the whole patch, and the result's
// temporary file part written. The installed file is the old one, and the next run finishes.
TEST_F(PatchRun, ARunAfterOneKilledWhilePatchingFinishesTheFile) {
  const std::string old = NoiseBytes(400000, 6);
  const std::string now = Edited(old, 123456, "patched");
  const Form patch = PatchOf("a.dat", old, now);
  PublishForms({{"a.dat", now}}, {{patch}});
  WriteFileBytes(Game("a.dat"), old);
  upd::test::MakeFolders(dir / "down");
  WriteFileBytes(dir / ("down\\" + patch.name), patch.bytes);
  WriteFileBytes(dir / "down\\a.dat.part", now.substr(0, 1000) + std::string(5000, '\0'));
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(Run(), UPDATE_RESULT_DONE) << Log();
  EXPECT_TRUE(ReadFileBytes(Game("a.dat")) == now);
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
}

}  // namespace
