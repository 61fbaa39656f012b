#include "net/transfer_file.h"

#include "env/system_error.h"
#include "env/update_log.h"

namespace upd {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

std::string FolderOf(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

void LogFileFailure(const char* what, const std::string& path, const std::string& reason) {
  WriteLogLine(std::string(what) + " " + path + ": " + reason);
}

}  // namespace

std::int64_t UnixFromFileTime(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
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
  if (!file.IsValid()) {
    LogFileFailure("cannot open", path, LastSystemErrorText());
    return file;
  }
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
  if (!positioned) {
    LogFileFailure("cannot position", path, LastSystemErrorText());
    file.Reset();
  }
  return file;
}

WriteOutcome WriteTempFile(const UniqueHandle& file, const std::string& path, const char* data,
                           std::uint32_t size, std::uint64_t stillToCome) {
  DWORD written = 0;
  if (size == 0) return WriteOutcome::kWritten;
  const bool accepted = ::WriteFile(file.Get(), data, size, &written, nullptr) != 0;
  if (accepted && written == size) return WriteOutcome::kWritten;
  // A short write that reports no error is the disk running out as well.
  const DWORD error = accepted ? ERROR_DISK_FULL : ::GetLastError();
  LogFileFailure("cannot write", path, SystemErrorText(error));
  if (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL) return WriteOutcome::kFailed;
  const std::string folder = FolderOf(path);
  ULARGE_INTEGER available = {};
  const std::uint64_t needed = std::uint64_t{size} - written + stillToCome;
  if (::GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr)) {
    const std::uint64_t free = available.QuadPart;
    WriteLogLine("disk full: " + folder + " has " + std::to_string(free) + " bytes free, " +
                 std::to_string(needed) + " more are needed for this file; free at least " +
                 std::to_string(needed > free ? needed - free : needed) + " bytes");
  } else {
    WriteLogLine("disk full: " + folder + " needs " + std::to_string(needed) +
                 " more bytes for this file");
  }
  return WriteOutcome::kDiskFull;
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
  if (!::MoveFileExA(tempPath.c_str(), localPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    LogFileFailure("cannot rename", tempPath + " to " + localPath, LastSystemErrorText());
    return false;
  }
  return true;
}

}  // namespace upd
