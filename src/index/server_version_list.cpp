#include "index/server_version_list.h"

#include <algorithm>

#include "common/text.h"
#include "common/text_cursor.h"
#include "index/release_signature.h"
#include "net/url_scheme.h"

namespace upd {

int ServerVersion::Read(const std::string& section, ProfileReader& ini) {
  version = ini.Int(section, "Version", 0);
  requireBase = ini.Int(section, "RequireBase", 0);
  mergeUpdate = ini.Int(section, "MergeUpdate", 0);
  protocol = ini.Int(section, "Protocol", 0);
  // Server folders have at most 99 characters; a longer name is cut at a character boundary.
  CopyText(sectionName, section);
  return 1;
}

namespace {

DescriptorDigest ReadDigest(ProfileReader& ini, const std::string& section, const char* sizeKey,
                            const char* crcKey) {
  // The reader returns at most 20 characters, ample for the 10 digits of UINT32_MAX.
  constexpr std::size_t kNumberText = 21;
  std::string size = ini.String(section, sizeKey, "", kNumberText);
  std::string crc = ini.String(section, crcKey, "", kNumberText);
  DescriptorDigest check;
  // `present` needs text in either key, `readable` a whole number in both, so a caller can tell a
  // list without digests from one with a malformed digest.
  check.present = !size.empty() || !crc.empty();
  std::uint64_t sizeValue = 0, crcValue = 0;
  TextCursor sizeText(size), crcText(crc);
  check.readable = sizeText.TakeUnsigned(sizeValue, UINT32_MAX) && sizeText.AtEnd() &&
                   crcText.TakeUnsigned(crcValue, UINT32_MAX) && crcText.AtEnd();
  // Meaningful only when `readable` is set; the UINT32_MAX limit then makes both casts exact.
  check.size = static_cast<std::uint32_t>(sizeValue);
  check.crc = static_cast<std::uint32_t>(crcValue);
  return check;
}

}  // namespace

int ServerBaseVersion::Read(const std::string& section, ProfileReader& ini) {
  ServerVersion::Read(section, ini);
  index = ReadDigest(ini, section, "IndexSize", "IndexCRC");
  increment = ReadDigest(ini, section, "IncrementSize", "IncrementCRC");
  return 1;
}

// The SHA-256 is read with room for one character more than the field holds. With the field's own
// size the reader would cut an overlong value to fit, and CopyText could not report it.
int ServerUpdateVersion::Read(const std::string& section, ProfileReader& ini) {
  ServerVersion::Read(section, ini);
  CopyText(crc, ini.String(section, "CRC", "", sizeof crc));
  CopyText(fileName, ini.String(section, "FileName", "", sizeof fileName));
  // A value too long for a SHA-256 stays empty rather than cut into a different one.
  if (!CopyText(sha256, ini.String(section, kSha256Key, "", sizeof sha256 + 1))) sha256[0] = 0;
  // The reader answers as the system does: the value modulo 2^32, so 2 GiB and above stay whole.
  fileSize = static_cast<std::uint32_t>(ini.Int(section, "FileSize", 0));
  return 1;
}

const char* MirrorAddressFault(std::string_view address) {
  const int scheme = SchemeOf(std::string(address).c_str());
  if (scheme != kSchemeHttp && scheme != kSchemeHttps && scheme != kSchemeFtp) {
    return "not an http://, https:// or ftp:// address";
  }
  if (address.back() != '/') return "does not end with \"/\"";
  // The files' paths follow it within one path's length.
  if (address.size() > kMaxPath / 2) return "longer than half a path";
  return nullptr;
}

std::vector<std::string> ReadMirrorList(ProfileReader& ini) {
  std::vector<std::string> mirrors;
  for (int n = 1; n <= kMaxMirrors; ++n) {
    const std::string key = kMirrorKeyPrefix + std::to_string(n);
    std::string address = ini.String(kMirrorSection, key.c_str(), "", kMaxPath);
    if (!address.empty() && !MirrorAddressFault(address)) mirrors.push_back(std::move(address));
  }
  return mirrors;
}

int ParseConnections(std::string_view text) {
  TextCursor cursor(TrimSpace(text));
  std::uint64_t count = 0;
  if (!cursor.TakeUnsigned(count, kMaxListedConnections) || !cursor.AtEnd() || count == 0) {
    return 0;
  }
  return static_cast<int>(count);
}

ConnectionsValue ReadListedConnections(ProfileReader& ini) {
  // Room for any sensible value; one that fills it may have been cut, so it is refused whole.
  constexpr std::size_t kValueRoom = 32;
  ConnectionsValue listed;
  listed.text = ini.String(kMirrorSection, kConnectionsKey, "", kValueRoom);
  listed.given = !listed.text.empty();
  if (listed.text.size() < kValueRoom - 1) listed.count = ParseConnections(listed.text);
  return listed;
}

int ServerVersionList::ReadList(ProfileReader& ini) {
  std::vector<std::string> sections = ini.SectionNames();
  if (sections.empty()) return 0;
  for (const std::string& section : sections) {
    if (EqualsNoCase(section, kMirrorSection)) continue;
    if (ini.Int(section, "IsBaseVersion", 0) != 0) {
      ServerBaseVersion record;
      record.Read(section, ini);
      baseRecords[record.version] = record;
      NoteVersion(record.protocol, record.version);
      if (latestBaseVersion < record.version) {
        latestBaseVersion = record.version;
        CopyText(baseFolder, TextOf(record.sectionName));
        AppendText(baseFolder, "/");
      }
    } else {
      ServerUpdateVersion record;
      record.Read(section, ini);
      updateRecords[record.version] = record;
      NoteVersion(record.protocol, record.version);
      nameMap[record.fileName] = record.version;
    }
  }
  return 1;
}

void ServerVersionList::NoteVersion(std::int32_t protocol, std::int32_t version) {
  latestVersion = std::max(latestVersion, version);
  // emplace leaves an existing entry alone, so the next line raises it when needed: versions 5, 9
  // and 7 of one protocol end at 9 in any order.
  auto [it, added] = protocolMap.emplace(protocol, version);
  if (!added && it->second < version) it->second = version;
}

void ServerVersionList::Clear() {
  baseRecords.clear();
  updateRecords.clear();
  nameMap.clear();
  latestBaseVersion = 0;
  latestVersion = 0;
  baseFolder[0] = '\0';
}

const ServerBaseVersion* ServerVersionList::LatestBase() const {
  // An empty folder means that no base was chosen as the latest, which the version number 0 alone
  // would not show.
  if (baseFolder[0] == '\0') return nullptr;
  auto it = baseRecords.find(latestBaseVersion);
  return it == baseRecords.end() ? nullptr : &it->second;
}

bool ServerVersionList::FindVersionForProtocol(std::int32_t protocol, std::int32_t* version) const {
  auto it = protocolMap.find(protocol);
  // *version stays untouched for an unknown protocol.
  if (it == protocolMap.end()) return false;
  *version = it->second;
  return true;
}

const ServerUpdateVersion* ServerVersionList::FindUpdateByFileName(std::string_view name) const {
  auto byName = nameMap.find(name);
  if (byName == nameMap.end()) return nullptr;
  // nameMap holds only a version number, so the record itself takes a second look-up.
  auto record = updateRecords.find(byName->second);
  return record == updateRecords.end() ? nullptr : &record->second;
}

}  // namespace upd
