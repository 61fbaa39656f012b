#include "index/server_version_list.h"

#include <algorithm>

#include "common/text.h"
#include "index/release_signature.h"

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

int ServerVersionList::ReadList(ProfileReader& ini) {
  std::vector<std::string> sections = ini.SectionNames();
  if (sections.empty()) return 0;
  for (const std::string& section : sections) {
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

bool ServerVersionList::FindVersionForProtocol(std::int32_t protocol, std::int32_t* version) const {
  auto it = protocolMap.find(protocol);
  if (it == protocolMap.end()) return false;
  *version = it->second;
  return true;
}

const ServerUpdateVersion* ServerVersionList::FindUpdateByFileName(std::string_view name) const {
  auto byName = nameMap.find(name);
  if (byName == nameMap.end()) return nullptr;
  auto record = updateRecords.find(byName->second);
  return record == updateRecords.end() ? nullptr : &record->second;
}

}  // namespace upd
