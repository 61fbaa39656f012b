// One file section of "index.txt" read with the rules that hold on every machine: the keys a
// file needs, the sizes its values must fit and the names the updater refuses. Where the file
// goes on this machine (LocalPath's folders, the download path) is the caller's part. The
// updater lists files with it, and the publisher checks a tree with it, so both drop the same
// sections for the same reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "index/file_record.h"
#include "index/profile_reader.h"
#include "index/transfer_forms.h"

namespace upd {

// The key a section is refused for, in the order the updater reads the keys.
enum class SectionFault {
  kNone,
  kSectionName,  // too long for the record
  kFileName,
  kFileSize,
  kVersion,
  kCrc,
  kReboot,
  kBelong,
  kRemotePath,
  kLocalPath,
  // The updater's checks of the machine come here, between LocalPath and UpdateFileMethod.
  kUpdateFileMethod,
};

// How the update log names the refused key: "FileName", "CRC", "[section]", ...
const char* SectionFaultKey(SectionFault fault);

// Whether the updater refuses the section before it checks where the file goes on the
// machine: any fault but one found after those checks.
bool RefusedBeforeLocalChecks(SectionFault fault);

// A section's values as the updater takes them; each fits its field of FileRecord.
struct FileSection {
  std::string fileName;
  std::uint32_t fileSize = 0;
  std::int32_t checkVersionMethod = 0;
  std::string version;
  std::string crc;
  std::int32_t reboot = 0;
  std::int32_t updateRelative = 0;
  std::int32_t fileType = 0;
  std::int32_t fileRelate = 0;
  std::string belong;  // the mask; "-1": the file is package-managed
  std::int32_t sharedNeedReboot = 0;
  std::string remoteFolder;  // "RemotePath" as RemotePathValue reads it
  std::string remotePath;    // the server's base folder followed by remoteFolder
  std::string localPath;     // as written: its macros are the machine's
  std::string description;
  std::uint8_t needDownload = 0;
  std::string updateFileMethod;
  std::string sha256;   // empty when missing or too long to be one
  TransferForms forms;  // patches and the compressed form the server offers
};

struct FileSectionRead {
  // "UpdateFileFlag" is TRUE or 1: the section describes a file. Nothing else is read
  // otherwise.
  bool isFile = false;
  SectionFault fault = SectionFault::kNone;
  // The values read up to the refused key (that one included); all of them when accepted.
  FileSection values;
};

// Reads `section` of the index; `baseFolder` is the server list's base folder ("v5/").
FileSectionRead ReadFileSection(ProfileReader& ini, const std::string& section,
                                std::string_view baseFolder);

// Sets the fields of `record` the section gives: `localPath` as written, `belong` -1 for a
// package-managed file and 0 otherwise.
void CopySectionValues(const FileSection& values, FileRecord& record);

}  // namespace upd
