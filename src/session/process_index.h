// Turns the descriptor files of an update run into its work: the list of files to download
// and install, or the package step the chain decided on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "env/local_folders.h"
#include "index/file_record.h"
#include "index/file_section.h"
#include "index/profile_reader.h"
#include "index/server_version_list.h"
#include "package/package_chain.h"
#include "session/run_settings.h"

namespace upd {

// Verdicts of ProcessIndex, as the run's result codes.
enum IndexVerdict : int {
  kIndexFailed = 0,
  kIndexOk = 1,
  kIndexPackagesCurrent = 10,
  kIndexRestartScript = 21,
  kIndexPackageFailed = 25,
  kIndexPackageOther = 26,
  kIndexUnknownProtocol = 27,
  kIndexClientTooOld = 100,
  kIndexClientTooNew = 102,
};

// The verdict of a package decision of the chain (any code but 2). 0, an install inside the
// decision that failed, counts as the failure 7 does.
int VerdictForChainDecision(int decision);

// What a successful ProcessIndex hands the run: whether the updater must replace its own
// files, the index's install texts and the number of records listed.
struct IndexOutcome {
  bool selfUpdate = false;
  std::string runBefore;
  std::string runAfter;
  int recordCount = 0;
};

class CProcessIndex {
 public:
  CProcessIndex(const UpdateRunSettings& settings, LocalFolders& folders);
  CProcessIndex(const CProcessIndex&) = delete;
  CProcessIndex& operator=(const CProcessIndex&) = delete;
  // Library unload: removes the index and increment texts it left in the folders.
  virtual ~CProcessIndex();

  // Reads "update2.ini" into serverVersions (emptied first) and copies its base folder into
  // `baseFolder`. 1 when the file had a section.
  int ReadServerDescription(const char* path, char (&baseFolder)[kMaxPath]);

  // Unpacks and reads the index; a verdict (IndexVerdict). `outcome` is emptied first and
  // filled on kIndexOk.
  int ProcessIndex(const char* containerPath, const char* incrementPath);

  int LoadIndex(const char* containerPath, const char* textPath, const char* incrementPath);
  int ReadVersionSection();
  int BuildFileList(int sourceMode, const char* sourceFolder);
  int AddFileSection(const std::string& section, int sourceMode, const char* sourceFolder);
  // The record of a file section as the reader gave it, placed on this machine; null when
  // the section is refused (logged) or no record can be made.
  std::unique_ptr<FileRecord> ParseFileSection(const std::string& section,
                                               const FileSectionRead& read, int sourceMode,
                                               const char* sourceFolder);
  void AddPackageFileRecord(const FileRecord& record);
  int AddPackageDownload(const std::string& fileName, int sourceMode, const char* sourceFolder);
  void KeepRelatedOnly();
  void ClearFileList();

  // The address a full client is offered at when the index names none. Empty by default:
  // the launcher's studio sets it, the updater names no site of its own.
  void SetDefaultWebDown(std::string_view address);

  // Handed to the launcher with callback message 22: the index's "WebDown".
  char messageText[kMaxPath] = {};
  std::unique_ptr<FileRecord> fileList;
  std::int32_t packageStep = 0;
  std::vector<PackageFileRecord> packageFiles;
  std::uint8_t selfUpdate = 0;
  ServerVersionList serverVersions;
  CPackageChain packageChain;
  std::int32_t chainDecision = 0;
  std::int32_t packageMode = 0;
  char containerPath[kMaxPath] = {};
  char indexPath[kMaxPath] = {};
  std::uint8_t indexReady = 0;
  std::int32_t indexVersion = 0;
  std::int32_t indexMajorVersion = 0;
  std::int32_t installedVersion = 0;
  char webDown[kMaxPath] = {};
  std::string belongText;
  std::int32_t recordCount = 0;
  char incrementPath[kMaxPath] = {};
  std::vector<std::string> processedPackages;
  // Set by the run before ProcessIndex: the descriptors of this run passed their signature
  // check against a built-in key, so every file must match its "SHA256" too, and targets in
  // the system folders are allowed.
  std::uint8_t releaseVerified = 0;
  IndexOutcome outcome;
  // The version the chain was asked for: the launcher's, or the one its protocol maps to.
  std::int32_t requestedVersion = 0;

 private:
  // Adds a built record at the front of the list, after the source-mode CRC check or the
  // creation of its download folder.
  void ListRecord(std::unique_ptr<FileRecord> record, int sourceMode);
  // The record's download path: its server folder below the download (or source) folder;
  // package downloads (no remote folder) lie in that folder itself.
  bool SetDownloadPath(FileRecord& record, int sourceMode, const char* sourceFolder,
                       bool slashesToBackslashes, std::string_view remoteFolder);
  // Reads of "index.txt"; fallbacks while no index is loaded. `size` is the buffer size the
  // value is cut to (size - 1 bytes at most).
  std::string ReadText(const std::string& section, const char* key, const char* fallback,
                       std::size_t size) const;
  int ReadInt(const std::string& section, const char* key, int fallback) const;
  void LogRefused(std::string_view section, std::string_view why);
  // The downloaded descriptors against the size and CRC the newest base record of
  // "update2.ini" gives for them (when it gives them); a mismatch is logged.
  bool DescriptorsMatchList(const char* containerPath, const char* incrementPath);

  const UpdateRunSettings& settings_;
  LocalFolders& folders_;
  std::string defaultWebDown_;
  std::unique_ptr<ProfileReader> ini_;
};

}  // namespace upd
