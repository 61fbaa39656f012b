#include "install/install_journal.h"

#include <gtest/gtest.h>

#include <string>

namespace upd {
namespace {

InstallJournal Sample() {
  InstallJournal j;
  j.state = JournalState::kSwitch;
  j.versionSection = "Client \xB0\xA1";
  j.majorVersion = -2;
  j.version = 2147483647;
  j.files.push_back(
      {4294967295u, "C:\\g\\a.dat.updnew", "C:\\g\\a.dat", "", std::string(64, 'e'), true});
  j.merges.push_back({MergeState::kStarted, 7, 32, 3, "C:\\d\\r.pak", "C:\\g\\r.pak",
                      std::string(64, 'A'), false});
  j.merges.push_back({MergeState::kDone, 8, 0, 0, "C:\\d\\s.pak", "C:\\g\\s.pak", "", true});
  j.hasCurVersion = true;
  j.curVersion = 6;
  j.removals = {"C:\\g\\updatepak\\base_5.tak"};
  return j;
}

// What the build before the SHA-256 and the old files kept aside wrote.
constexpr char kFirstFormat[] =
    "update journal 1\r\nstate\tswitch\r\nversion\tClient\t3\t9\r\n"
    "file\t5\tC:\\g\\a.dat.updnew\tC:\\g\\a.dat\tC:\\d\\a.dat\r\n"
    "merged\t8\t32\t1\tC:\\d\\s.pak\tC:\\g\\s.pak\r\nend\r\n";

TEST(InstallJournal, RoundTrips) {
  InstallJournal back;
  ASSERT_TRUE(DecodeJournal(EncodeJournal(Sample()), back));
  EXPECT_EQ(EncodeJournal(back), EncodeJournal(Sample()));
  EXPECT_EQ(back.state, JournalState::kSwitch);
  EXPECT_EQ(back.majorVersion, -2);
  ASSERT_EQ(back.files.size(), 1u);
  EXPECT_EQ(back.files[0].crc, 4294967295u);
  EXPECT_EQ(back.files[0].download, "");
  EXPECT_EQ(back.files[0].sha256, std::string(64, 'e'));
  EXPECT_TRUE(back.files[0].replaces);
  ASSERT_EQ(back.merges.size(), 2u);
  EXPECT_EQ(back.merges[0].state, MergeState::kStarted);
  EXPECT_EQ(back.merges[0].oldIndexOffset, 32u);
  EXPECT_EQ(back.merges[1].state, MergeState::kDone);
  EXPECT_TRUE(back.merges[1].keepDownload);
  EXPECT_EQ(back.format, kJournalFormat);
  EXPECT_TRUE(back.hasCurVersion);
  EXPECT_EQ(back.curVersion, 6);
  EXPECT_EQ(back.removals, Sample().removals);

  InstallJournal plain = Sample();
  plain.hasCurVersion = false;
  plain.removals.clear();
  ASSERT_TRUE(DecodeJournal(EncodeJournal(plain), back));
  EXPECT_FALSE(back.hasCurVersion) << "a file update brings no package version";
  EXPECT_TRUE(back.removals.empty());
}

TEST(InstallJournal, ReadsAnOlderBuildsJournalAndKeepsItsFormat) {
  InstallJournal j;
  ASSERT_TRUE(DecodeJournal(kFirstFormat, j));
  EXPECT_EQ(j.format, kJournalFormatFirst);
  EXPECT_EQ(j.state, JournalState::kSwitch);
  ASSERT_EQ(j.files.size(), 1u);
  EXPECT_EQ(j.files[0].download, "C:\\d\\a.dat");
  EXPECT_EQ(j.files[0].sha256, "") << "no SHA-256 recorded";
  EXPECT_FALSE(j.files[0].replaces) << "no old file was kept aside";
  EXPECT_EQ(EncodeJournal(j), kFirstFormat);
  std::string committed = kFirstFormat;
  committed.replace(committed.find("switch"), 6, "committed");
  EXPECT_FALSE(DecodeJournal(committed, j)) << "that build had no such state";
  std::string newer = kFirstFormat;
  const std::string download = "C:\\d\\a.dat\r\n";
  newer.replace(newer.find(download), download.size(), "C:\\d\\a.dat\t\t0\r\n");
  EXPECT_FALSE(DecodeJournal(newer, j)) << "a line of the newer format in an older journal";
}

TEST(InstallJournal, RefusesWhatItDoesNotWrite) {
  const std::string good = EncodeJournal(Sample());
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {good.substr(0, good.size() - 5), "cut short: no \"end\" line"},
      {good.substr(0, good.size() / 2), "cut in the middle of a line"},
      {replace("update journal 2", "update journal 3"), "another format"},
      {replace(std::string(64, 'e'), std::string(63, 'e')), "a SHA-256 too short"},
      {replace(std::string(64, 'e'), std::string(63, 'e') + "g"), "a SHA-256 not in hex"},
      {replace(std::string(64, 'e') + "\t1", std::string(64, 'e') + "\t2"),
       "a replace flag not 0/1"},
      {replace("\t\t1\r\nremove", "\t\tyes\r\nremove"), "a keep flag not 0/1"},
      {replace("switch", "done"), "an unknown state"},
      {replace("\tswitch", "\tswitch\r\nstate\tstaging"), "two states"},
      {replace("4294967295", "4294967296"), "a CRC above 32 bits"},
      {replace("2147483647", "2147483648"), "a version above 31 bits"},
      {replace("file\t", "file\t\t"), "a field too many"},
      {replace("C:\\g\\a.dat\t", "C:\\g\\a\x01.dat\t"), "a control character"},
      {replace("merging", "merg"), "an unknown line"},
      {good + "x\r\n", "text after the end"},
      {replace("current\t6", "current\t6\r\ncurrent\t7"), "two package versions"},
      {replace("current\t6", "current\tsix"), "a package version that is no number"},
      {replace("remove\tC:", "remove\t\r\nremove\tC:"), "a removal naming nothing"},
      {replace("version\tClient \xB0\xA1\t-2\t2147483647\r\n", ""), "no version line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    InstallJournal j;
    EXPECT_FALSE(DecodeJournal(c.text, j));
  }
}

}  // namespace
}  // namespace upd
