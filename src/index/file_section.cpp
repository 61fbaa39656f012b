#include "index/file_section.h"

#include <cstddef>

#include "common/limits.h"
#include "common/text.h"
#include "env/path_rules.h"
#include "index/file_record.h"
#include "index/release_signature.h"

namespace upd {
namespace {

// A text key is read with room for one byte more than its field, so that a value too long
// for the field shows instead of being cut.
constexpr std::size_t ReadSizeFor(std::size_t field) { return field + 1; }

constexpr std::size_t kIniFlagSize = 10;

// The values in the updater's order; the first fault stops the reading.
SectionFault ReadValues(ProfileReader& ini, const std::string& section, std::string_view baseFolder,
                        FileSection& v) {
  // Texts are read with one byte more than their field holds: a value that does not fit
  // drops the section instead of being cut into a different value.
  auto text = [&](const char* key, const char* fallback, std::size_t field) {
    return ini.String(section, key, fallback, ReadSizeFor(field));
  };
  // Flags are only compared with "TRUE", "FALSE", "1" and "0", so cutting them to their
  // field changes nothing.
  auto flag = [&](const char* key, const char* fallback) {
    return ini.String(section, key, fallback, kFlagTextSize);
  };
  if (section.size() >= kSectionNameSize) return SectionFault::kSectionName;
  // A section without a required key is dropped, and the log names it: a damaged index
  // then shows instead of quietly updating fewer files.
  v.fileName = text("FileName", "", kMaxPath);
  if (v.fileName.empty() || !IsSafeRelativeName(v.fileName)) return SectionFault::kFileName;
  v.fileSize = static_cast<std::uint32_t>(ini.Int(section, "FileSize", 0));
  if (v.fileSize == 0) return SectionFault::kFileSize;
  v.checkVersionMethod = ini.Int(section, "CheckVersionMethod", 0);
  v.version = text("Version", "", kVersionTextSize);
  if (v.version.empty() || v.version.size() >= kVersionTextSize) return SectionFault::kVersion;
  v.crc = text("CRC", "", kCrcTextSize);
  if (v.crc.empty() || v.crc.size() >= kCrcTextSize) return SectionFault::kCrc;
  const std::string reboot = flag("Reboot", "");
  if (reboot.empty()) return SectionFault::kReboot;
  v.reboot = RebootFromText(reboot);
  v.updateRelative = IsTrueText(flag("UpdateRelative", ""));
  v.fileType = ini.Int(section, "FileType", 0);
  v.fileRelate = ini.Int(section, "FileRelate", 0);
  v.belong = text("Belong", "", kBelongTextSize);
  if (v.belong.size() >= kBelongTextSize) return SectionFault::kBelong;
  v.sharedNeedReboot = IsTrueText(flag("SharedNeedReboot", "0"));
  const std::string remote = text("RemotePath", "", kMaxPath);
  v.remoteFolder = std::string(RemotePathValue(remote));
  v.remotePath = std::string(baseFolder) + v.remoteFolder;
  if (remote.size() >= kMaxPath || v.remotePath.size() >= kMaxPath) {
    return SectionFault::kRemotePath;
  }
  v.localPath = text("LocalPath", "%PROGRAMDIR%", kMaxPath);
  if (v.localPath.empty() || v.localPath.size() >= kMaxPath) return SectionFault::kLocalPath;
  v.description = ini.String(section, "Description", "", kDescriptionMaxChars + 1);
  v.needDownload = IsTrueText(flag("NeedDownload", "1"));
  v.updateFileMethod = text("UpdateFileMethod", "Copy", kMaxPath);
  if (!MethodListIsSafe(v.updateFileMethod) || v.updateFileMethod.size() >= kMaxPath) {
    return SectionFault::kUpdateFileMethod;
  }
  // Checked by signed runs only; a value that does not fit is no SHA-256 and stays empty, so
  // a signed run refuses the file while an unsigned one goes on as before.
  v.sha256 = text(kSha256Key, "", kSha256TextSize);
  if (v.sha256.size() >= kSha256TextSize) v.sha256.clear();
  v.forms = ReadTransferForms(ini, section);
  return SectionFault::kNone;
}

}  // namespace

const char* SectionFaultKey(SectionFault fault) {
  switch (fault) {
    case SectionFault::kNone:
      return "";
    case SectionFault::kSectionName:
      return "[section]";
    case SectionFault::kFileName:
      return "FileName";
    case SectionFault::kFileSize:
      return "FileSize";
    case SectionFault::kVersion:
      return "Version";
    case SectionFault::kCrc:
      return "CRC";
    case SectionFault::kReboot:
      return "Reboot";
    case SectionFault::kBelong:
      return "Belong";
    case SectionFault::kRemotePath:
      return "RemotePath";
    case SectionFault::kLocalPath:
      return "LocalPath";
    case SectionFault::kUpdateFileMethod:
      return "UpdateFileMethod";
  }
  return "";
}

bool RefusedBeforeLocalChecks(SectionFault fault) {
  return fault != SectionFault::kNone && fault < SectionFault::kUpdateFileMethod;
}

FileSectionRead ReadFileSection(ProfileReader& ini, const std::string& section,
                                std::string_view baseFolder) {
  FileSectionRead read;
  read.isFile = IsTrueText(ini.String(section, "UpdateFileFlag", "", kIniFlagSize));
  if (read.isFile) read.fault = ReadValues(ini, section, baseFolder, read.values);
  return read;
}

void CopySectionValues(const FileSection& values, FileRecord& record) {
  CopyText(record.fileName, values.fileName);
  record.fileSize = values.fileSize;
  record.checkVersionMethod = values.checkVersionMethod;
  CopyText(record.version, values.version);
  CopyText(record.crc, values.crc);
  record.reboot = values.reboot;
  record.updateRelative = values.updateRelative;
  record.fileType = values.fileType;
  record.fileRelate = values.fileRelate;
  record.belong = values.belong == "-1" ? -1 : 0;
  record.sharedNeedReboot = values.sharedNeedReboot;
  CopyText(record.remotePath, values.remotePath);
  CopyText(record.localPath, values.localPath);
  CopyText(record.description, values.description);
  record.needDownload = values.needDownload;
  CopyText(record.updateFileMethod, values.updateFileMethod);
  CopyText(record.sha256, values.sha256);
  record.forms = values.forms;
}

}  // namespace upd
