#include "net/transfer_file.h"

namespace upd {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

}  // namespace

std::int64_t UnixFromFileTime(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  // The division drops the fraction of a second: 116444736019999999 ticks give 1.
  return (static_cast<std::int64_t>(value.QuadPart) - kFileTimeEpochOffset) / kTicksPerSecond;
}

FILETIME FileTimeFromUnix(std::int64_t seconds) {
  // Times before 1601 cannot be stored; they become its first moment.
  std::int64_t ticks = seconds < -kFileTimeEpochOffset / kTicksPerSecond
                           ? 0
                           : seconds * kTicksPerSecond + kFileTimeEpochOffset;
  ULARGE_INTEGER value;
  value.QuadPart = static_cast<ULONGLONG>(ticks);
  FILETIME time;
  time.dwLowDateTime = value.LowPart;
  time.dwHighDateTime = value.HighPart;
  return time;
}

std::int64_t NowUnixSeconds() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return UnixFromFileTime(now);
}

bool MayExist(FolderListing* listing, const std::string& path) {
  return listing == nullptr || !listing->KnownAbsent(path);
}

std::optional<LocalFileInfo> StatFile(const std::string& path, FolderListing* listing) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!MayExist(listing, path) ||
      !::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return LocalFileInfo{data.nFileSizeLow, UnixFromFileTime(data.ftLastWriteTime)};
}

bool IsAlreadyCurrent(const std::string& path, std::int64_t remoteTime, std::uint32_t remoteSize,
                      FolderListing* listing) {
  std::optional<LocalFileInfo> local = StatFile(path, listing);
  if (!local) return false;
  std::int64_t apart = local->modified - remoteTime;
  return apart >= -kCurrentSlackSeconds && apart <= kCurrentSlackSeconds &&
         local->size == remoteSize;
}

UniqueHandle OpenTempFile(const std::string& path, bool resume, FolderListing* listing) {
  if (listing) listing->Touch(path);
  UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return file;
  // A file that OPEN_ALWAYS created is empty already.
  if (!resume && ::GetLastError() != ERROR_ALREADY_EXISTS) return file;
  bool positioned = false;
  if (resume) {
    // INVALID_SET_FILE_POINTER is also the low half of a valid position past 4 GiB.
    positioned = ::SetFilePointer(file.Get(), 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER ||
                 ::GetLastError() == NO_ERROR;
  } else {
    positioned =
        ::SetFilePointer(file.Get(), 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(file.Get());
  }
  if (!positioned) file.Reset();
  return file;
}

bool CloseCompleteTempFile(UniqueHandle& file, std::int64_t modified) {
  // On the open handle: no second open of the file for its time (a failure there is of no
  // consequence).
  FILETIME time = FileTimeFromUnix(modified);
  ::SetFileTime(file.Get(), nullptr, nullptr, &time);
  bool flushed = ::FlushFileBuffers(file.Get()) != 0;
  file.Reset();
  return flushed;
}

bool CommitDownload(const std::string& tempPath, const std::string& localPath,
                    FolderListing* listing) {
  if (listing) listing->Touch(localPath);
  // The temporary file lies beside its target, so this is always a rename, never a copy.
  return ::MoveFileExA(tempPath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace upd
