/*
 * Answers from the record and the disk whether a file is due for update, leaving the result in
 * needUpdate as well as returning it. NeedsUpdate runs its tests from cheap to costly and stops at
 * the first that decides; PackageNeedsUpdate uses presence and CRC alone.
 */
#include "index/need_tests.h"

#include <windows.h>

#include <string>

#include "common/text.h"
#include "env/file_helpers.h"
#include "index/crc32.h"
#include "index/file_crc.h"

namespace upd {
namespace {

constexpr std::int32_t kMethodAlways = 4;
constexpr std::int32_t kMethodDate = 5;

bool MatchesRecordCrc(const FileRecord& record, const std::string& path) {
  return FileMatchesCrc(ParseCrcText(record.crc), path.c_str());
}

}  // namespace

int FileOlderThanVersion(const char* path, std::string_view version) {
  VersionDate wanted = ParseVersionDate(version);
  WIN32_FILE_ATTRIBUTE_DATA status;
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &status)) return 1;
  // The local date with the time-zone rules of that date (summer time included).
  VersionDate file;
  SYSTEMTIME utc;
  SYSTEMTIME local;
  if (::FileTimeToSystemTime(&status.ftLastWriteTime, &utc) &&
      ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    file = {local.wYear, local.wMonth, local.wDay};
  }
  // The version goes first: 2024.3.2 against a file dated 2024.3.1 gives 1.
  return DateIsLater(wanted, file) ? 1 : 0;
}

int NeedsUpdate(FileRecord& record, std::string_view belongText, std::int32_t installedVersion) {
  record.needUpdate = 0;
  // A belong of -1 on entry skips the mask test.
  if (record.belong != -1) {
    if (!MaskSelects(belongText, installedVersion)) {
      record.belong = -1;
      return 0;
    }
    record.belong = installedVersion;
  }
  // Comes after the mask, so an excluded record stays at 0 even with this method.
  if (record.checkVersionMethod == kMethodAlways) return record.needUpdate = 1;
  // Joined without a separator, so localPath must end with its own.
  std::string target = std::string(TextOf(record.localPath)) + std::string(TextOf(record.fileName));
  if (!FileExists(target.c_str())) return record.needUpdate = 1;
  // A recent enough date settles nothing: the CRC still decides.
  if (record.checkVersionMethod == kMethodDate &&
      FileOlderThanVersion(target.c_str(), TextOf(record.version))) {
    return record.needUpdate = 1;
  }
  record.needUpdate = MatchesRecordCrc(record, target) ? 0 : 1;
  return record.needUpdate;
}

int PackageNeedsUpdate(FileRecord& record) {
  const std::string target(TextOf(record.downloadPath));
  record.needUpdate = (!FileExists(target.c_str()) || !MatchesRecordCrc(record, target)) ? 1 : 0;
  return record.needUpdate;
}

}  // namespace upd
