// Turns the descriptor files of an update run into its work: the list of files to download
// and install, or the package step the chain decided on.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "env/local_folders.h"
#include "env/folder_listing.h"
#include "index/file_record.h"
#include "index/file_section.h"
#include "index/profile_reader.h"
#include "index/server_version_list.h"
#include "package/package_chain.h"
#include "session/index_verdict.h"
#include "session/run_settings.h"

namespace upd {

// The verdict of a package decision of the chain (any code but 2). 0, an install inside the
// decision that failed, counts as the failure 7 does.
int VerdictForChainDecision(int decision);

// The run result of a chain step after the file phase (package downloads) or after a file
// update: 0 (a failed install) and 7 give 25, 5 (restart script written) gives 21, 4 (the
// packages are at the version) 10, anything else 26.
int ResultForPackageStep(int code);

// Empties the staging folder of package installs (programFolder + "updatetmp\"), unless an
// installation journal or a restart script still needs what lies there.
void ClearPackageStaging(const LocalFolders& folders);

// The index's "[Version]" values and the versions they are compared with.
struct IndexVersions {
  std::int32_t index = 0;      // "Version": what an install records in "version.cfg"
  std::int32_t major = 0;      // "MajorVersion"
  std::int32_t installed = 0;  // the client's, from "version.cfg"
  // The version the chain was asked for: the launcher's, or the one its protocol maps to.
  std::int32_t requested = 0;
};

// What the package chain decided, and what its step after the file phase or after a file
// update takes.
struct PackageWork {
  std::int32_t decision = kChainFileUpdate;
  // The update packages listed for download (kChainDownloadUpdates, kChainDownloadBase).
  std::vector<std::string> downloads;
  // Every shared ("Belong=-1") section of the index, needed or not: the base a package step
  // after a file update builds.
  std::vector<PackageFileRecord> files;
};

// What ProcessIndex hands the run. The versions and "WebDown" are there once the index
// loaded; the work is complete on kIndexOk.
struct IndexOutcome {
  int verdict = kIndexFailed;  // IndexVerdict
  // The index's "WebDown", or the default address: handed to the launcher with callback
  // message 22 when the client is too old (kIndexClientTooOld).
  std::string webDown;
  IndexVersions versions;
  // The files to download and install, the last listed first; recordCount of them.
  std::unique_ptr<FileRecord> files;
  std::int32_t recordCount = 0;
  // Of them, downloads an earlier run left whole: not fetched again.
  std::int32_t keptDownloads = 0;
  // The updater must replace its own files (the list holds only those then).
  bool selfUpdate = false;
  // The index's install texts.
  std::string runBefore;
  std::string runAfter;
  PackageWork package;

  // The chain decided on a package step instead of a file update.
  bool PackageStep() const { return package.decision != kChainFileUpdate; }
};

class CProcessIndex {
 public:
  CProcessIndex(const UpdateRunSettings& settings, LocalFolders& folders);
  CProcessIndex(const CProcessIndex&) = delete;
  CProcessIndex& operator=(const CProcessIndex&) = delete;
  // Library unload: removes the index and increment texts it left in the folders.
  virtual ~CProcessIndex();

  // Reads "update2.ini" into the server's version list (emptied first) and copies its base
  // folder into `baseFolder`. 1 when the file had a section.
  int ReadServerDescription(const char* path, char (&baseFolder)[kMaxPath]);
  // The newest base record of the list ReadServerDescription read, or null.
  const ServerBaseVersion* LatestBase() const { return serverVersions_.LatestBase(); }
  // The mirrors that list names for the run's files, in its order.
  const std::vector<std::string>& Mirrors() const { return mirrors_; }
  // The list's cap on transfers at once per server ("Connections"), 0 when it gives none.
  int ListedConnections() const { return listedConnections_; }

  // Unpacks and reads the index and the increment list; its verdict and work.
  // `releaseVerified`: the descriptors of this run passed their signature check against a
  // built-in key, so targets in the system folders are allowed.
  IndexOutcome ProcessIndex(const char* containerPath, const char* incrementPath,
                            bool releaseVerified);
  // The run's listing of the download folders (nullptr: none): a kept download it knows
  // absent is not looked for. It must outlive the index's runs.
  void SetFolderListing(FolderListing* listing) { listing_ = listing; }

  // The chain's step after the package downloads `work` listed, or the install its decision
  // planned: a ChainCode, kChainInstallPlanned with the plan to take.
  int AfterPackageDownloads(const PackageWork& work);
  // The planned package install; the chain's packages are closed, so the switch can move
  // the ones the run made into the store.
  PackageInstallPlan TakePackagePlan();
  // After the switch put the plan in place: the chain's FinishInstall.
  int FinishPackageInstall(const PackageInstallPlan& plan);
  // The chain's step after the file update of `work` (whose switch wrote the index's version
  // as the package version too): builds the base of its shared files. A ChainCode.
  int AfterFileUpdate(const IndexOutcome& work);
  // Closes the store's packages once a run is over.
  void ReleasePackages() { packageChain_.Reset(); }
  // Why the chain's last step failed, for the log.
  const std::string& PackageFailure() const { return packageChain_.why; }

  // The download record of update package `fileName` of the loaded lists, or null: the
  // lists have none, its name or size is refused (the name logged), or the package is
  // downloaded already.
  std::unique_ptr<FileRecord> PackageDownload(const std::string& fileName, bool sourceRun,
                                              const char* sourceFolder) const;

  // The address a full client is offered at when the index names none. Empty by default:
  // the launcher's studio sets it, the updater names no site of its own.
  void SetDefaultWebDown(std::string_view address);

 private:
  // Unpacks the index into `textPath` and loads the chain, which finds the run's package
  // downloads in `packageFolder`.
  int LoadIndex(const char* containerPath, const char* textPath, const char* incrementPath,
                const char* packageFolder);
  int ReadVersionSection();
  int BuildFileList(bool sourceRun, const char* sourceFolder);
  // `packagedToo`: package-managed sections ("Belong=-1") are listed too; a package step
  // brings them otherwise.
  int AddFileSection(const std::string& section, bool sourceRun, const char* sourceFolder,
                     bool packagedToo = true);
  // The record of a file section as the reader gave it, placed on this machine; null when
  // the section is refused (logged) or no record can be made.
  std::unique_ptr<FileRecord> ParseFileSection(const std::string& section,
                                               const FileSectionRead& read, bool sourceRun,
                                               const char* sourceFolder);
  void AddPackageFileRecord(const FileRecord& record);
  // An archive that archive updates of the index merge into changes with every merge, so its
  // CRC says nothing: it is installed only when missing, and then with those updates, whatever
  // their masks say.
  void SettleArchives(bool sourceRun);
  void KeepRelatedOnly();
  // Adds a built record at the front of the list, after the source-mode CRC check or the
  // creation of its download folder.
  void ListRecord(std::unique_ptr<FileRecord> record, bool sourceRun);
  // A download an earlier run completed, whatever ended that run, is taken as arrived when
  // its CRC (and in a signed release its SHA-256) is the index's.
  bool KeptDownloadIsWhole(FileRecord& record) const;
  // The record's target is a file the updater keeps for itself ("version.cfg",
  // "release.cfg", the installation journal, the log): an index may not overwrite it.
  bool IsUpdaterStateFile(const FileRecord& record) const;
  // The folder the run's downloads lie below: the source folder (a source run) or the
  // download folder. False when it does not fit.
  bool DownloadRoot(bool sourceRun, const char* sourceFolder, char (&folder)[kMaxPath]) const;
  // The record's download path: its server folder below the download (or source) folder;
  // package downloads (no remote folder) lie in that folder itself.
  bool SetDownloadPath(FileRecord& record, bool sourceRun, const char* sourceFolder,
                       bool slashesToBackslashes, std::string_view remoteFolder) const;
  // Reads of "index.txt"; fallbacks while no index is loaded. `size` is the buffer size the
  // value is cut to (size - 1 bytes at most).
  std::string ReadText(const std::string& section, const char* key, const char* fallback,
                       std::size_t size) const;
  int ReadInt(const std::string& section, const char* key, int fallback) const;
  void LogRefused(std::string_view section, std::string_view why) const;
  // The downloaded descriptors against the size and CRC the newest base record of
  // "update2.ini" gives for them (when it gives them); a mismatch is logged.
  bool DescriptorsMatchList(const char* containerPath, const char* incrementPath);

  const UpdateRunSettings& settings_;
  LocalFolders& folders_;
  std::string defaultWebDown_;
  std::unique_ptr<ProfileReader> ini_;
  ServerVersionList serverVersions_;
  std::vector<std::string> mirrors_;
  int listedConnections_ = 0;
  CPackageChain packageChain_;
  // The texts the library removes when it unloads.
  char indexPath_[kMaxPath] = {};
  char incrementPath_[kMaxPath] = {};
  // Of the ProcessIndex running: its input, the "Belong" mask of the section being read,
  // and the work it hands over when done.
  bool releaseVerified_ = false;
  std::string belongText_;
  FolderListing* listing_ = nullptr;
  // The download folders made so far: once for all the files of a folder.
  std::set<std::string> madeFolders_;
  IndexOutcome work_;
  // Of the BuildFileList running: the archives updates merge into (lower case), and the
  // updates the need test left out.
  std::set<std::string> archiveTargets_;
  std::vector<std::unique_ptr<FileRecord>> heldUpdates_;
};

}  // namespace upd
