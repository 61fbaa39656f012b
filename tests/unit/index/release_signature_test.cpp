/*
 * Checks the text form of a release signature and the rules applied to its header. Sample and
 * kSampleText are the same signature as a struct and as a file; the layout test compares the two
 * in both directions, and the field test breaks the text in one place at a time and expects the
 * status for that field. The header test then applies file name, date and release limits to a
 * parsed header. The last test covers the date, public key and digest texts on their own.
 */
#include "index/release_signature.h"

#include <gtest/gtest.h>

#include <string>

namespace upd {
namespace {

// Must stay in step with kSampleText: a changed field here needs the same change there.
ReleaseSignature Sample() {
  ReleaseSignature s;
  for (std::size_t i = 0; i < s.header.keyId.size(); ++i) s.header.keyId[i] = 0xA0 + i;
  s.header.release = 105;
  s.header.expiresDay = DayNumber(2027, 6, 30);
  s.header.file = "v105/index.dat";
  // The bytes count up by 7 and wrap at 256: the first three, 0, 7 and 14, are AAcO in Base64, and
  // the last, 63 * 7 = 441, becomes 185, the final uQ==.
  for (std::size_t i = 0; i < s.signature.size(); ++i) s.signature[i] = static_cast<uint8_t>(i * 7);
  return s;
}

const char kSampleText[] =
    "UpdateDLL signature 1\n"
    "key: a0a1a2a3a4a5a6a7\n"
    "release: 105\n"
    "expires: 2027-06-30\n"
    "file: v105/index.dat\n"
    "signature: AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJUFdeZWxzeoGI"
    "j5adpKuyuQ==\n";

TEST(ReleaseSignature, TheFixedLayoutBothWays) {
  // Both directions are checked against fixed text, because a round trip alone would miss a
  // mistake that writer and reader share.
  EXPECT_EQ(FormatReleaseSignature(Sample()), kSampleText);
  ReleaseSignature parsed;
  ASSERT_EQ(ParseReleaseSignature(kSampleText, &parsed), SignatureStatus::kOk);
  EXPECT_EQ(parsed.header.keyId, Sample().header.keyId);
  EXPECT_EQ(parsed.header.release, 105u);
  EXPECT_EQ(parsed.header.expiresDay, Sample().header.expiresDay);
  EXPECT_EQ(parsed.header.file, "v105/index.dat");
  EXPECT_EQ(parsed.signature, Sample().signature);
  // What is signed: the first five lines exactly as they stand in the file.
  std::string text = kSampleText;
  // The colon matters in this search: the first line also holds the word signature, but without
  // one. The cut leaves the line end of the file line inside the signed part.
  EXPECT_EQ(FormatSignedHeader(parsed.header), text.substr(0, text.find("signature: ")));
}

TEST(ReleaseSignature, EveryFieldIsCheckedOnItsOwn) {
  struct Case {
    const char* from;
    const char* to;
    SignatureStatus want;
    const char* why;
  } cases[] = {
      {"UpdateDLL signature 1", "UpdateDLL signature 2", SignatureStatus::kBadMagic, "version"},
      {"key: a0a1a2a3a4a5a6a7", "key: a0a1a2a3a4a5a6", SignatureStatus::kBadKeyId, "short id"},
      {"key: a0a1a2a3a4a5a6a7", "key: A0A1A2A3A4A5A6A7", SignatureStatus::kBadKeyId, "case"},
      {"key: ", "key:", SignatureStatus::kBadKeyId, "blank after the colon"},
      {"release: 105", "release: 0105", SignatureStatus::kBadRelease, "leading zero"},
      {"release: 105", "release: 4294967296", SignatureStatus::kBadRelease, "above 32 bits"},
      {"release: 105", "release: -1", SignatureStatus::kBadRelease, "sign"},
      {"release: 105", "release: 105 ", SignatureStatus::kBadRelease, "trailing blank"},
      {"expires: 2027-06-30", "expires: 2027-02-29", SignatureStatus::kBadExpiry, "no such day"},
      {"expires: 2027-06-30", "expires: 1969-12-31", SignatureStatus::kBadExpiry, "before 1970"},
      {"expires: 2027-06-30", "expires: 2027-6-30", SignatureStatus::kBadExpiry, "short month"},
      {"file: v105/index.dat", "file: ", SignatureStatus::kBadFileName, "empty name"},
      {"file: v105/index.dat", "file: v105/\tindex.dat", SignatureStatus::kBadFileName, "tab"},
      {"\nsignature: AAcO", "\nsignature: AAc", SignatureStatus::kBadSignature, "Base64"},
      {"j5adpKuyuQ==", "j5adpKuy", SignatureStatus::kBadSignature, "63 bytes"},
      {"yuQ==\n", "yuQ==", SignatureStatus::kBadSignature, "last line end missing"},
      {"yuQ==\n", "yuQ==\n\n", SignatureStatus::kTrailingBytes, "empty line after"},
      {"\n", "\r\n", SignatureStatus::kBadMagic, "CR LF line ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text = kSampleText;
    // Only the first occurrence is replaced, so the CR LF row changes the end of the first line
    // alone and fails as bad magic.
    std::size_t at = text.find(c.from);
    // A row whose text is no longer in the sample stops the test here, since it would have nothing
    // to replace.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(c.from).size(), c.to);
    ReleaseSignature parsed;
    EXPECT_EQ(ParseReleaseSignature(text, &parsed), c.want);
  }
  // The sample in front is valid, so without the size limit this would be reported as trailing
  // bytes; the size has to win.
  std::string big = kSampleText + std::string(kMaxSignatureFileSize, 'x');
  ReleaseSignature parsed;
  EXPECT_EQ(ParseReleaseSignature(big, &parsed), SignatureStatus::kTooLarge);
}

TEST(ReleaseSignature, HeaderChecksAfterTheSignatureHeld) {
  SignedHeader h = Sample().header;
  const std::int32_t day = h.expiresDay;
  struct Case {
    const char* file;
    std::int32_t today;
    // The highest release accepted so far. An equal one passes, so the same release can be checked
    // again: 105 against 105 holds, 105 against 106 is a replay.
    std::uint32_t highest;
    HeaderCheck want;
    const char* why;
    // Rows that leave this out are not tied to a list. With 104 the header's 105 is newer than the
    // list and is refused.
    std::uint32_t list = kAnyRelease;
  } cases[] = {
      {"v105/index.dat", day, 105, HeaderCheck::kOk, "last day, same release"},
      {"v105/index.dat", day - 400, 0, HeaderCheck::kOk, "first release this client sees"},
      {"v105/increment.txt", day, 0, HeaderCheck::kWrongFile, "signature of another file"},
      {"V105/index.dat", day, 0, HeaderCheck::kWrongFile, "names compare exactly"},
      {"v105/index.dat", day + 1, 0, HeaderCheck::kExpired, "the day after"},
      {"v105/index.dat", day, 106, HeaderCheck::kReplayed, "older than one accepted"},
      {"v105/index.dat", day, 0, HeaderCheck::kOk, "the list's own release", 105},
      {"v105/index.dat", day, 0, HeaderCheck::kNewerThanList, "newer than its list", 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CheckSignedHeader(h, c.file, c.today, c.highest, c.list), c.want);
  }
}

TEST(ReleaseSignature, DatesKeysAndHashTexts) {
  EXPECT_EQ(DayNumber(1970, 1, 1), 0);
  // Thirty years of 365 days and seven leap days make 10957 for 1 January 2000; 31 days of January
  // and 29 of February bring it to 11017.
  EXPECT_EQ(DayNumber(2000, 3, 1), 11017);
  // 59 is 1 March 1970 in a common year; 11016 and 11017 are 29 February 2000 and the day after
  // it.
  for (std::int32_t day : {0, 59, 11016, 11017, 20000, DayNumber(9999, 12, 31)}) {
    EXPECT_EQ(ParseDateText(FormatDateText(day)), day) << day;
  }
  EXPECT_EQ(FormatDateText(DayNumber(2024, 2, 29)), "2024-02-29");
  // 2100 is divisible by 100 but not by 400, so it has no 29 February.
  EXPECT_FALSE(ParseDateText("2100-02-29"));
  // Days before 1970 have no text, in line with the parser, which refuses 1969-12-31.
  EXPECT_EQ(FormatDateText(-1), "");

  P256PublicKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i);
  std::string text = FormatPublicKeyText(key);
  EXPECT_EQ(text.substr(0, 11), "ecdsa-p256:");
  EXPECT_EQ(ParsePublicKeyText(text), key);
  // The prefix is 11 characters long, so this is the bare Base64, which must not pass without its
  // algorithm name.
  EXPECT_FALSE(ParsePublicKeyText(text.substr(11)));
  // AAAA decodes to three bytes, too few for a key.
  EXPECT_FALSE(ParsePublicKeyText("ecdsa-p256:AAAA"));

  std::string hex(64, 'a');
  // Digests read in either case and are written in lower case, unlike the key id of a signature
  // file, where capitals are refused.
  hex[0] = 'F';
  auto digest = ParseSha256Text(hex);
  ASSERT_TRUE(digest);
  EXPECT_EQ((*digest)[0], 0xFA);
  EXPECT_EQ(HexText(*digest), "fa" + std::string(62, 'a'));
  EXPECT_FALSE(ParseSha256Text(hex.substr(1)));
  EXPECT_FALSE(ParseSha256Text(hex + "0"));
  EXPECT_FALSE(ParseSha256Text(std::string(63, '0') + "g"));
}

}  // namespace
}  // namespace upd
