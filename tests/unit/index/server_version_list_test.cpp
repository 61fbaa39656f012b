/*
 * Checks how server list files become version records, mirror addresses and a limit on
 * connections. FakeIni stands in for the profile reader, so each test writes its sections in code
 * and hands them to ServerVersionList::ReadList or to the mirror functions. A list gathers state
 * over several reads: records of the same version replace each other, the newest versions only
 * rise, and Clear empties the records but not the protocol map. The later tests cover overlong
 * texts, the Mirrors section and the Connections value.
 */
#include "index/server_version_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"

namespace upd {
namespace {

// Sections in file order, each with its keys; look-ups as the profile functions answer them
// for plain values.
class FakeIni : public ProfileReader {
 public:
  using Keys = std::vector<std::pair<std::string, std::string>>;
  // Returns the object itself so that sections can be chained; their order here is the order
  // ReadList sees.
  FakeIni& Section(std::string name, Keys keys) {
    sections_.emplace_back(std::move(name), std::move(keys));
    return *this;
  }
  std::vector<std::string> SectionNames() override {
    std::vector<std::string> names;
    for (const auto& s : sections_) names.push_back(s.first);
    return names;
  }
  std::string String(const std::string& section, const char* key, const char* fallback,
                     std::size_t capacity) override {
    const std::string* v = Find(section, key);
    // The capacity counts a terminating zero, as with the Windows profile functions, so one
    // character fewer is returned: 20 gives at most 19. It must be at least 1, because 0 would
    // wrap round in the subtraction.
    return (v ? *v : std::string(fallback)).substr(0, capacity - 1);
  }
  int Int(const std::string& section, const char* key, int fallback) override {
    const std::string* v = Find(section, key);
    // The fallback is for a missing key only; a value that is no number reads as 0.
    return v ? std::atoi(v->c_str()) : fallback;
  }

 private:
  // Names compare exactly, and with two sections of one name the first that has the key answers.
  // The pointer leads into sections_, so it holds only until another section is added.
  const std::string* Find(const std::string& section, const char* key) const {
    for (const auto& s : sections_) {
      if (s.first != section) continue;
      for (const auto& k : s.second) {
        if (k.first == key) return &k.second;
      }
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, Keys>> sections_;
};

// IsBaseVersion is what makes a section a base record; the sections from Update lack it and go to
// the update records.
FakeIni::Keys Base(const char* version, const char* protocol = "1") {
  return {
      {"IsBaseVersion", "1"}, {"Version", version}, {"Protocol", protocol}, {"RequireBase", "7"}};
}
FakeIni::Keys Update(const char* version, const char* protocol, const char* file) {
  return {{"Version", version},  {"Protocol", protocol}, {"FileName", file},
          {"CRC", "3421780262"}, {"FileSize", "4096"},   {"MergeUpdate", "110"}};
}

TEST(ServerVersionList, BaseRecordsNewestAndFolder) {
  FakeIni ini;
  ini.Section("base120", Base("120"))
      .Section("base110", Base("110"))
      .Section("again120", Base("120", "5"));
  ServerVersionList list;
  ASSERT_EQ(list.ReadList(ini), 1);
  EXPECT_EQ(list.latestBaseVersion, 120);
  EXPECT_EQ(list.latestVersion, 120);
  // The folder moves only when a version is higher than the newest so far. The second record for
  // 120 is equal, so it replaces the map entry but leaves the folder.
  EXPECT_EQ(TextOf(list.baseFolder), "base120/") << "set by the first record of the newest version";
  ASSERT_EQ(list.baseRecords.size(), 2u);
  EXPECT_EQ(TextOf(list.baseRecords[120].sectionName), "again120") << "a later record replaces";
  EXPECT_EQ(list.baseRecords[120].protocol, 5);
  EXPECT_EQ(list.baseRecords[110].requireBase, 7);
  EXPECT_TRUE(list.updateRecords.empty());
}

TEST(ServerVersionList, UpdateRecordsProtocolsAndNames) {
  FakeIni ini;
  ini.Section("u110", Update("110", "3", "a.tak"))
      .Section("u130", Update("130", "3", "b.tak"))
      .Section("u120", Update("120", "3", "c.tak"))
      .Section("u90", Update("90", "2", "d.tak"))
      .Section("bare", {});
  ServerVersionList list;
  ASSERT_EQ(list.ReadList(ini), 1);
  std::int32_t version = 0;
  EXPECT_TRUE(list.FindVersionForProtocol(3, &version));
  EXPECT_EQ(version, 130);
  EXPECT_TRUE(list.FindVersionForProtocol(0, &version)) << "a section without keys is version 0";
  EXPECT_EQ(version, 0);
  EXPECT_FALSE(list.FindVersionForProtocol(4, &version));
  EXPECT_EQ(list.latestVersion, 130);
  // Update records do not touch the base version or its folder.
  EXPECT_EQ(list.latestBaseVersion, 0);
  EXPECT_EQ(TextOf(list.baseFolder), "");

  const ServerUpdateVersion* b = list.FindUpdateByFileName("b.tak");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->version, 130);
  EXPECT_EQ(TextOf(b->crc), "3421780262");
  EXPECT_EQ(b->fileSize, 4096);
  EXPECT_EQ(b->mergeUpdate, 110);
  EXPECT_EQ(list.FindUpdateByFileName("B.TAK"), nullptr) << "names compare byte for byte";
  EXPECT_EQ(list.FindUpdateByFileName("x.tak"), nullptr);
}

TEST(ServerVersionList, SecondFileAddsAndReplacesClearKeepsProtocols) {
  FakeIni first;
  first.Section("base100", Base("100", "2")).Section("u110", Update("110", "3", "a.tak"));
  FakeIni increment;
  // The section has another name but the same version, 110: records are keyed by version, so this
  // one replaces u110 from the first file.
  increment.Section("u110b", Update("110", "3", "a2.tak"))
      .Section("u115", Update("115", "4", "e.tak"));
  ServerVersionList list;
  ASSERT_EQ(list.ReadList(first), 1);
  ASSERT_EQ(list.ReadList(increment), 1);
  EXPECT_EQ(TextOf(list.updateRecords[110].fileName), "a2.tak");
  EXPECT_EQ(list.latestVersion, 115);
  EXPECT_EQ(list.latestBaseVersion, 100);

  FakeIni empty;
  // ReadList returns 0 for a reader without sections and 1 otherwise.
  EXPECT_EQ(list.ReadList(empty), 0);
  EXPECT_EQ(list.latestVersion, 115) << "a file without sections changes nothing";

  list.Clear();
  EXPECT_TRUE(list.baseRecords.empty() && list.updateRecords.empty() && list.nameMap.empty());
  EXPECT_EQ(list.latestVersion, 0);
  EXPECT_EQ(list.latestBaseVersion, 0);
  EXPECT_EQ(TextOf(list.baseFolder), "");
  // The look-up by file name must be emptied with the records, or it would still answer for one
  // that is gone.
  EXPECT_EQ(list.FindUpdateByFileName("e.tak"), nullptr);
  std::int32_t version = 0;
  EXPECT_TRUE(list.FindVersionForProtocol(4, &version)) << "protocols outlive Clear";
  EXPECT_EQ(version, 115);
}

TEST(ServerVersionList, OverlongTextsAreCut) {
  std::string longName(150, 'n');
  std::string longFile(250, 'f');
  FakeIni ini;
  // SectionNames hands over all 150 characters, so the cut to 99 is made by the list itself. The
  // keys are found only under the full name, so they must be looked up before the cut or apart
  // from it.
  ini.Section(longName, Base("5"))
      .Section("u",
               {{"Version", "6"}, {"FileName", longFile}, {"CRC", "123456789012345678901234"}});
  ServerVersionList list;
  ASSERT_EQ(list.ReadList(ini), 1);
  EXPECT_EQ(TextOf(list.baseRecords[5].sectionName), longName.substr(0, 99));
  // The slash comes after the cut name, which makes 100 characters in all.
  EXPECT_EQ(TextOf(list.baseFolder), longName.substr(0, 99) + "/");
  EXPECT_EQ(TextOf(list.updateRecords[6].fileName), longFile.substr(0, 199));
  // The first 19 of 24 digits: the value is kept as text, cut without an error.
  EXPECT_EQ(TextOf(list.updateRecords[6].crc), "1234567890123456789");
}

}  // namespace
}  // namespace upd

namespace upd {
namespace {

TEST(ServerVersionList, TheMirrorSectionNamesServersAndIsNoRecord) {
  FakeIni ini;
  ini.Section("v5", Base("5"))
      .Section("Mirrors", {{"Protocol", kMirrorInertProtocol},
                           {"Mirror1", "http://127.0.0.2:8080/game/"},
                           {"Mirror2", "ftp://user:pw@127.0.0.3/game"},  // no final "/"
                           {"Mirror3", "file://c:/game/"},
                           {"Mirror4", "https://127.0.0.4/" + std::string(kMaxPath, 'a') + "/"},
                           {"Mirror5", "ftp://127.0.0.5/"},
                           {"Mirror9", "http://127.0.0.9/"}});  // past the keys read
  ServerVersionList list;
  ASSERT_EQ(list.ReadList(ini), 1);
  EXPECT_TRUE(list.updateRecords.empty());
  // Had the section been read as a record, its protocol value would have left an entry for -1
  // here.
  EXPECT_EQ(list.protocolMap.count(-1), 0u);
  // Mirror1 and Mirror5 remain: the second lacks the final slash, the third has a scheme that is
  // not taken, and the fourth is longer than kMaxPath. A refused entry is passed over and does not
  // end the list.
  EXPECT_EQ(ReadMirrorList(ini),
            (std::vector<std::string>{"http://127.0.0.2:8080/game/", "ftp://127.0.0.5/"}));

  // What a reader that knows no mirrors makes of it: a record of version 0 for protocol -1,
  // which no client protocol (0 or more) asks for, and no newer version.
  FakeIni plain;
  plain.Section("v5", Base("5", "0")).Section("Mirrors", {{"Protocol", kMirrorInertProtocol}});
  ServerUpdateVersion phantom;
  // Read is called directly, since ReadList would leave this section out.
  phantom.Read("Mirrors", plain);
  EXPECT_EQ(phantom.version, 0);
  EXPECT_EQ(phantom.protocol, -1);
  EXPECT_EQ(TextOf(phantom.fileName), "");
}

TEST(ServerVersionList, ConnectionsCapsTransfersOnlyWithinOneToEight) {
  const struct {
    const char* text;
    int count;
  } cases[] = {{"1", 1},  {"8", 8},  {" 4\t", 4}, {"04", 4},  {"0", 0},          {"9", 0},
               {"-2", 0}, {"+2", 0}, {"2x", 0},   {"2 3", 0}, {"4294967297", 0}, {"", 0}};
  // Blanks around the number and leading zeros are allowed, signs and other text are not.
  // 4294967297 is 2^32 + 1 and would turn into 1 if it were cut to 32 bits; 0 stands for no usable
  // value.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseConnections(c.text), c.count) << '"' << c.text << '"';
  }

  FakeIni none;
  none.Section("Mirrors", {{"Protocol", kMirrorInertProtocol}, {"Mirror1", "http://a/"}});
  const ConnectionsValue absent = ReadListedConnections(none);
  // given tells a missing key from a refused value; the count is 0 for both.
  EXPECT_FALSE(absent.given);
  EXPECT_EQ(absent.count, 0);

  FakeIni listed;
  listed.Section("v5", Base("5")).Section("Mirrors", {{"Connections", "3"}});
  EXPECT_EQ(ReadListedConnections(listed).count, 3);

  // A value long enough to be cut by the read is refused, not taken for its first digits.
  FakeIni cut;
  // Cut short, this would be 2 followed by blanks, which is a valid value once the blanks are
  // dropped; the junk at the end must still make it fail.
  cut.Section("Mirrors", {{"Connections", "2" + std::string(40, ' ') + "junk"}});
  const ConnectionsValue refused = ReadListedConnections(cut);
  EXPECT_TRUE(refused.given);
  EXPECT_EQ(refused.count, 0);
}

}  // namespace
}  // namespace upd
