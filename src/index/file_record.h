// One file of the update index that needs updating, and the value rules of its section's
// keys. Platform-free: the reading of "index.txt" is done by CProcessIndex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/limits.h"
#include "index/release_signature.h"
#include "index/transfer_forms.h"

namespace upd {

// Field sizes of the record (text arrays hold one byte less than their size).
constexpr std::size_t kSectionNameSize = 100;
constexpr std::size_t kVersionTextSize = 20;
constexpr std::size_t kCrcTextSize = 20;
constexpr std::size_t kDescriptionSize = 256;
constexpr std::size_t kDescriptionMaxChars = 199;
constexpr std::size_t kFlagTextSize = 50;
// "Belong" masks, one character per installed version.
constexpr std::size_t kBelongTextSize = 10240;

// downloadState values, driven by the update run.
enum DownloadState : std::int32_t {
  kDownloadWaiting = 0,
  kDownloading = 1,
  kDownloadFailed = 2,
  kDownloadDone = 3,
};

// How a file comes this run: chosen before its first download, whole after any failure.
enum class TransferRoute : std::uint8_t { kUndecided, kWhole, kPatch, kCompressed };

struct FileRecord {
  FileRecord() = default;
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;
  // Unlinks the tail one record at a time: a list of many thousand records must not
  // recurse through its destructors.
  ~FileRecord();

  std::unique_ptr<FileRecord> next;
  char section[kSectionNameSize] = {};
  char fileName[kMaxPath] = {};
  std::uint32_t fileSize = 0;  // "FileSize": up to 4 GiB - 1
  char version[kVersionTextSize] = {};
  std::int32_t checkVersionMethod = 0;
  std::int32_t attempts = 0;
  std::int32_t downloadState = kDownloadWaiting;
  std::int32_t reboot = 0;
  std::int32_t sharedNeedReboot = 0;
  char remotePath[kMaxPath] = {};
  char localPath[kMaxPath] = {};
  char description[kDescriptionSize] = {};
  char crc[kCrcTextSize] = {};
  char downloadPath[kMaxPath] = {};
  std::int32_t updateRelative = 0;
  std::int32_t belong = 0;
  std::int32_t fileType = 0;
  std::int32_t fileRelate = 0;
  std::uint8_t needUpdate = 0;
  std::uint8_t needDownload = 0;
  char updateFileMethod[kMaxPath] = {};
  // "SHA256": 64 hex digits, checked when the release is signed; empty in unsigned trees.
  char sha256[kSha256TextSize] = {};
  // The download matched "SHA256" when it arrived (signed runs).
  std::uint8_t sha256Checked = 0;
  // The CRC-32 of the download's bytes as its transfer wrote them: the check after the
  // downloads compares it instead of reading the file again. None: the file is read.
  std::optional<std::uint32_t> writtenCrc;
  // The patches and compressed form the server offers, and the one this run fetches.
  TransferForms forms;
  TransferRoute route = TransferRoute::kUndecided;
  std::size_t routePatch = 0;  // kPatch: the index in forms.patches
  // An update package the package chain merges: downloaded, never installed as a file.
  bool updatePackage = false;
};

// Removes (and frees) every record of the list for which `drop` is true; returns how many
// records remain.
template <typename Predicate>
std::int32_t RemoveRecordsIf(std::unique_ptr<FileRecord>& list, Predicate drop) {
  std::int32_t kept = 0;
  std::unique_ptr<FileRecord>* link = &list;
  while (*link) {
    if (drop(**link)) {
      std::unique_ptr<FileRecord> gone = std::move(*link);
      *link = std::move(gone->next);
    } else {
      ++kept;
      link = &(*link)->next;
    }
  }
  return kept;
}

// "TRUE" or "1", any case.
bool IsTrueText(std::string_view value);

// "Reboot": "FALSE" or "0" (any case) gives 0, any other value 1.
std::int32_t RebootFromText(std::string_view value);

// "RemotePath": a value that is "." alone or begins with "./" counts as empty.
std::string_view RemotePathValue(std::string_view value);

// The value of the leading decimal digits of the text (no sign, no blanks); 0 without any.
// Saturates instead of overflowing.
std::int32_t ParseVersionPart(std::string_view text);

struct VersionDate {
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;
};

// "year.month.day"; a missing month or day counts as 0.
VersionDate ParseVersionDate(std::string_view text);

// True when the version date is later than the file's date.
bool DateIsLater(const VersionDate& version, const VersionDate& file);

// The "Belong" mask read from its right end: the last character stands for installed
// version 0, the one before it for version 1, and so on. True when that character is "1".
bool MaskSelects(std::string_view mask, std::int32_t installedVersion);

// Install method items ("UpdateFileMethod", split at ";").
enum class MethodKind { kEnd, kCopy, kPackage, kOther };

struct MethodItem {
  MethodKind kind = MethodKind::kOther;
  // kPackage: true when "(" stands directly after "Package"; `name` is then the text up to
  // the first ")". `nameClosed` is false when the ")" is missing (the item is refused).
  bool hasName = false;
  bool nameClosed = false;
  std::string_view name;
};

MethodItem ParseMethodItem(std::string_view item);

// Calls `visit` with each item of a method list in order while it returns true. An empty item
// ends the list, and so does an item with no ";" after it. False when `visit` ended the walk.
template <typename Visit>
bool ForEachMethodItem(std::string_view methods, Visit visit) {
  // Bounded by the text: every turn consumes one item and its ";".
  while (true) {
    std::size_t semi = methods.find(';');
    MethodItem item = ParseMethodItem(methods.substr(0, semi));
    if (item.kind == MethodKind::kEnd) return true;
    if (!visit(item)) return false;
    if (semi == std::string_view::npos) return true;
    methods.remove_prefix(semi + 1);
  }
}

// True when every "Package(name)" item of a method list names a package the path validator
// accepts; the names become paths below the record's local folder.
bool MethodListIsSafe(std::string_view methods);

// "Last;" at the start of a method list, any case.
bool StartsWithLast(std::string_view methods);

}  // namespace upd
