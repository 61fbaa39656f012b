#include "session/process_index.h"

#include <windows.h>

#include <cstdio>
#include <new>
#include <string>

#include "common/messages.h"
#include "common/text.h"
#include "env/file_helpers.h"
#include "env/path_rules.h"
#include "env/restart_script.h"
#include "index/crc32.h"
#include "index/file_crc.h"
#include "index/index_pack.h"
#include "index/need_tests.h"
#include "index/release_check.h"
#include "install/install_journal.h"

namespace upd {

int VerdictForChainDecision(int decision) {
  switch (decision) {
    case kChainCurrent:
    case kChainUnusedCurrent:
      return kIndexPackagesCurrent;
    case kChainRestartScript:
      return kIndexRestartScript;
    case kChainUnusedOther:
      return kIndexPackageOther;
    case kChainInstallFailed:
    case kChainFailed:
      return kIndexPackageFailed;
    default:
      return kIndexOk;
  }
}

int ResultForPackageStep(int code) {
  if (code == kChainInstallFailed || code == kChainFailed) return UPDATE_RESULT_INSTALL_REFUSED;
  if (code == kChainRestartScript) return UPDATE_RESULT_DONE_BY_SCRIPT;
  if (code == kChainCurrent) return UPDATE_RESULT_DONE;
  return UPDATE_RESULT_PACKAGE_OTHER;
}

void ClearPackageStaging(const LocalFolders& folders) {
  const std::string journal = std::string(TextOf(folders.exeFolder)) + kInstallJournalName;
  const std::string script = std::string(TextOf(folders.downloadFolder)) + kRestartScriptName;
  if (FileExists(journal.c_str()) || FileExists(script.c_str())) return;
  DeleteFilesInFolder((std::string(TextOf(folders.programFolder)) + "updatetmp\\").c_str());
}

CProcessIndex::CProcessIndex(const UpdateRunSettings& settings, LocalFolders& folders)
    : settings_(settings), folders_(folders) {}

CProcessIndex::~CProcessIndex() {
  // Both paths are empty until LoadIndex sets them, so an object that loaded no index deletes
  // nothing.
  if (indexPath_[0]) ::DeleteFileA(indexPath_);
  if (incrementPath_[0]) ::DeleteFileA(incrementPath_);
}

void CProcessIndex::SetDefaultWebDown(std::string_view address) {
  // The cut to kMaxPath - 1 bytes is the limit ReadText also puts on a "WebDown" read from the
  // index.
  defaultWebDown_ = std::string(CutToChars(address, kMaxPath - 1));
}

void CProcessIndex::LogRefused(std::string_view section, std::string_view why) const {
  char line[kMaxPath * 2];
  // Both views are copied into strings because "%s" needs a terminating null, which a string_view
  // does not promise.
  std::string name(CutToChars(section, kSectionNameSize - 1));
  std::string key(why);
  std::snprintf(line, sizeof line, msg::kIndexSectionRefused, name.c_str(), key.c_str());
  settings_.log->WriteLogLine(line, true);
}

int CProcessIndex::ReadServerDescription(const char* path, char (&baseFolder)[kMaxPath]) {
  serverVersions_.Clear();
  std::unique_ptr<ProfileReader> list = OpenProfileReader(path);
  int result = serverVersions_.ReadList(*list);
  mirrors_ = ReadMirrorList(*list);
  const ConnectionsValue connections = ReadListedConnections(*list);
  listedConnections_ = connections.count;
  if (connections.given && !connections.count) {
    std::string line = "update2.ini: Connections=" + connections.text + " ignored (not 1 to " +
                       std::to_string(kMaxListedConnections) + ")";
    settings_.log->WriteLogLine(line, true);
  }
  CopyText(baseFolder, TextOf(serverVersions_.baseFolder));
  return result;
}

bool CProcessIndex::DescriptorsMatchList(const char* container, const char* increment) {
  const ServerBaseVersion* base = serverVersions_.LatestBase();
  // Without a base record there are no digests to compare, so the descriptors pass.
  if (!base) return true;
  struct Item {
    const char* name;
    const char* path;
    const DescriptorDigest& check;
  } items[] = {{"index.dat", container, base->index},
               {"increment.txt", increment, base->increment}};
  for (const Item& item : items) {
    if (!item.check.present) continue;
    // Zeros give the log line defined values when FileSizeAndCrc fails before it sets them.
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    if (FileSizeAndCrc(item.path, &size, &crc) && item.check.Matches(size, crc)) continue;
    char line[kMaxPath * 2];
    std::snprintf(
        line, sizeof line, "%s: size %llu, CRC %lu differ from update2.ini (size %lu, CRC %lu)",
        item.name, static_cast<unsigned long long>(size), static_cast<unsigned long>(crc),
        static_cast<unsigned long>(item.check.size), static_cast<unsigned long>(item.check.crc));
    settings_.log->WriteLogLine(line, true);
    return false;
  }
  return true;
}

IndexOutcome CProcessIndex::ProcessIndex(const char* containerPath, const char* incrementPathIn,
                                         bool releaseVerified) {
  work_ = IndexOutcome();
  releaseVerified_ = releaseVerified;
  madeFolders_.clear();
  const bool local = settings_.SourceRun();
  std::string textPath =
      std::string(TextOf(local ? folders_.tempFolder : folders_.downloadFolder)) + "index.txt";
  const char* failure = local ? msg::kLocalIndexCorrupt : msg::kDownloadedIndexCorrupt;
  // A source folder run finds its files where a download would put them.
  const char* sourceFolder = folders_.downloadFolder;
  // Where PackageDownload places the update packages (no server folder); the chain looks there.
  char packageFolder[kMaxPath] = {};
  if (!DescriptorsMatchList(containerPath, incrementPathIn) ||
      !DownloadRoot(settings_.SourceRun(), sourceFolder, packageFolder) ||
      !EnsureTrailingBackslash(packageFolder) ||
      !LoadIndex(containerPath, textPath.c_str(), incrementPathIn, packageFolder)) {
    settings_.log->WriteLogLine(failure, true);
    return std::move(work_);
  }
  work_.verdict = BuildFileList(settings_.SourceRun(), sourceFolder);
  if (work_.verdict == kIndexFailed) {
    settings_.log->WriteLogLine(failure, true);
  } else if (work_.verdict == kIndexOk) {
    work_.runBefore = ReadText("Install", "RunBefore", "", kMaxPath);
    work_.runAfter = ReadText("Install", "RunAfter", "", kMaxPath);
  }
  return std::move(work_);
}

int CProcessIndex::AfterPackageDownloads(const PackageWork& work) {
  if (work.decision == kChainDownloadUpdates) {
    return packageChain_.AfterUpdateDownloads(work.downloads);
  }
  if (work.decision == kChainDownloadBase) {
    return packageChain_.AfterBaseDownloads(work.downloads, serverVersions_.latestBaseVersion);
  }
  return work.decision;
}

PackageInstallPlan CProcessIndex::TakePackagePlan() {
  PackageInstallPlan plan =
      packageChain_.plan ? std::move(*packageChain_.plan) : PackageInstallPlan();
  packageChain_.Reset();
  return plan;
}

int CProcessIndex::FinishPackageInstall(const PackageInstallPlan& plan) {
  return packageChain_.installer.FinishInstall(plan);
}

int CProcessIndex::AfterFileUpdate(const IndexOutcome& work) {
  // The file update's switch wrote the index's version as the package version.
  packageChain_.curVersion = work.versions.index;
  return packageChain_.AfterFileUpdate(work.package.files, work.versions.index);
}

int CProcessIndex::LoadIndex(const char* containerPathIn, const char* textPath,
                             const char* incrementPathIn, const char* packageFolder) {
  CopyText(indexPath_, textPath);
  ini_.reset();
  if (!FileExists(containerPathIn) || !UnpackIndexFile(containerPathIn, textPath)) return 0;
  ini_ = OpenProfileReader(textPath);
  // What an interrupted run staged is of no use now; a switch of it was finished or undone.
  ClearPackageStaging(folders_);
  packageChain_.launcherPath =
      std::string(TextOf(folders_.programFolder)) + std::string(TextOf(settings_.launcherName));
  // A source folder is the user's (often a share other clients read too): nothing in it goes.
  packageChain_.Load(settings_.versionSection, folders_.exeFolder, packageFolder,
                     settings_.SourceRun() ? CPackageChain::DownloadOwner::kUser
                                           : CPackageChain::DownloadOwner::kRun);
  serverVersions_.ReadList(incrementPathIn);
  CopyText(incrementPath_, incrementPathIn);
  return 1;
}

int CProcessIndex::ReadVersionSection() {
  IndexVersions& versions = work_.versions;
  versions.major = ReadInt("Version", "MajorVersion", 0);
  versions.index = ReadInt("Version", "Version", 0);
  versions.installed = packageChain_.curVersion;
  // Read before the version tests, so the address is filled in even when the client turns out too
  // old.
  work_.webDown = ReadText("Version", "WebDown", defaultWebDown_.c_str(), kMaxPath);
  int needVersion = ReadInt("Version", "NeedVersion", 0);
  // A "NeedVersion" of 0 or less turns this test off. With NeedVersion 5 and Version 8, an
  // installed 3 is too old, 5 to 8 pass, and 9 is too new.
  if (needVersion > 0 && versions.installed < needVersion) return kIndexClientTooOld;
  if (versions.installed > versions.index) return kIndexClientTooNew;
  return kIndexOk;
}

namespace {

// The archive an archive update merges into (its first "Package(name)" item), lower case;
// empty for any other record.
std::string ArchiveTargetOf(const FileRecord& record) {
  std::string target;
  ForEachMethodItem(TextOf(record.updateFileMethod), [&](const MethodItem& item) {
    if (item.kind != MethodKind::kPackage || !item.hasName) return true;
    target = LowerCaseGbk(std::string(TextOf(record.localPath)) + std::string(item.name));
    return false;
  });
  return target;
}

std::string TargetOf(const FileRecord& record) {
  return LowerCaseGbk(std::string(TextOf(record.localPath)) + std::string(TextOf(record.fileName)));
}

}  // namespace

void CProcessIndex::SettleArchives(bool sourceRun) {
  if (archiveTargets_.empty()) return;
  work_.recordCount = RemoveRecordsIf(work_.files, [&](const FileRecord& r) {
    if (r.checkVersionMethod == 4 || !ArchiveTargetOf(r).empty()) return false;
    const std::string target = TargetOf(r);
    return archiveTargets_.count(target) != 0 && FileExists(target.c_str());
  });
  std::set<std::string> installed;
  for (const FileRecord* r = work_.files.get(); r; r = r->next.get()) {
    if (archiveTargets_.count(TargetOf(*r)) != 0) installed.insert(TargetOf(*r));
  }
  for (std::unique_ptr<FileRecord>& held : heldUpdates_) {
    if (installed.count(ArchiveTargetOf(*held)) == 0) continue;
    held->needUpdate = 1;
    ListRecord(std::move(held), sourceRun);
  }
  heldUpdates_.clear();
  archiveTargets_.clear();
}

int CProcessIndex::BuildFileList(bool sourceRun, const char* sourceFolder) {
  archiveTargets_.clear();
  heldUpdates_.clear();
  const int v = ReadVersionSection();
  if (v != kIndexOk) return v;
  std::int32_t& requested = work_.versions.requested;
  requested = settings_.requestedVersion;
  if (settings_.clientProtocol >= 0) {
    int version = 0;
    if (!serverVersions_.FindVersionForProtocol(settings_.clientProtocol, &version)) {
      return kIndexUnknownProtocol;
    }
    requested = version;
  }
  const int packageMode = settings_.packageMode;
  std::vector<std::string> downloads;
  PackageWork& package = work_.package;
  // LoadIndex opened the reader before this list is built.
  package.decision =
      packageChain_.Decide(serverVersions_, *ini_, downloads, requested, packageMode);
  std::vector<std::string> sections;
  if (ini_) sections = ini_->SectionNames();
  if (package.decision != kChainFileUpdate) {
    if (package.decision == kChainDownloadUpdates || package.decision == kChainDownloadBase) {
      for (const std::string& name : downloads) {
        if (auto record = PackageDownload(name, sourceRun, sourceFolder)) {
          ListRecord(std::move(record), sourceRun);
        }
        package.downloads.push_back(name);
      }
    }
    const int verdict = VerdictForChainDecision(package.decision);
    if (verdict == kIndexPackageFailed || verdict == kIndexPackageOther) {
      settings_.log->WriteLogLine(("Package step failed: " + packageChain_.why).c_str(), true);
      return verdict;
    }
    if (packageMode != kPackageModeBase) {
      if (verdict == kIndexPackagesCurrent) {
        settings_.log->WriteLogLine(
            "Package mode 2: the update packages are current; none downloaded", true);
      }
      return verdict;
    }
    // Base mode brings the files outside the packages in the same run, and switches them in
    // together with the package install.
    for (const std::string& section : sections) {
      AddFileSection(section, sourceRun, sourceFolder, false);
    }
    SettleArchives(sourceRun);
    if (verdict == kIndexPackagesCurrent && !work_.files) return verdict;
    return kIndexOk;
  }
  if (sections.empty()) return kIndexFailed;
  for (const std::string& section : sections) AddFileSection(section, sourceRun, sourceFolder);
  SettleArchives(sourceRun);
  if (work_.keptDownloads > 0) {
    settings_.log->WriteLogLine(std::to_string(work_.keptDownloads) +
                                    " files downloaded by an earlier run are whole and kept",
                                true);
  }
  if (packageMode == kPackageModeNone) {
    KeepRelatedOnly();
  } else if (work_.selfUpdate) {
    work_.recordCount =
        RemoveRecordsIf(work_.files, [](const FileRecord& r) { return !r.updateRelative; });
  }
  return kIndexOk;
}

int CProcessIndex::AddFileSection(const std::string& section, bool sourceRun,
                                  const char* sourceFolder, bool packagedToo) {
  if (!ini_) return 1;
  const FileSectionRead read = ReadFileSection(*ini_, section, TextOf(serverVersions_.baseFolder));
  if (!read.isFile) return 1;
  std::unique_ptr<FileRecord> record = ParseFileSection(section, read, sourceRun, sourceFolder);
  if (!record) return 0;
  if (!packagedToo && record->belong == -1) return 1;
  const std::string archive = ArchiveTargetOf(*record);
  if (!archive.empty()) archiveTargets_.insert(archive);
  if (!NeedsUpdate(*record, belongText_, work_.versions.installed)) {
    if (!archive.empty()) heldUpdates_.push_back(std::move(record));
    return 1;
  }
  if (record->updateRelative == 1) work_.selfUpdate = true;
  ListRecord(std::move(record), sourceRun);
  return 1;
}

void CProcessIndex::ListRecord(std::unique_ptr<FileRecord> record, bool sourceRun) {
  if (sourceRun) {
    if (FileMatchesCrc(ParseCrcText(record->crc), record->downloadPath)) {
      record->downloadState = kDownloadDone;
    } else {
      record->downloadState = kDownloadFailed;
      char line[kMaxPath * 2];
      std::snprintf(line, sizeof line, msg::kFileMissingOrCorrupt, record->downloadPath);
      settings_.log->WriteLogLine(line, true);
    }
  } else {
    std::string_view path = TextOf(record->downloadPath);
    std::size_t cut = FindLastCharGbk(path, '\\');
    if (cut != std::string_view::npos) {
      std::string folder(path.substr(0, cut));
      if (madeFolders_.insert(folder).second) CreateFolderPath(folder.c_str());
    }
    if (KeptDownloadIsWhole(*record)) {
      record->downloadState = kDownloadDone;
      ++work_.keptDownloads;
    }
  }
  record->next = std::move(work_.files);
  work_.files = std::move(record);
  ++work_.recordCount;
}

bool CProcessIndex::IsUpdaterStateFile(const FileRecord& record) const {
  // Compared as whole paths: "a\\..\\", "./" and "/" in the index's names lead there too.
  auto full = [](const std::string& path) {
    char out[kMaxPath];
    DWORD n = ::GetFullPathNameA(path.c_str(), sizeof out, out, nullptr);
    return n > 0 && n < sizeof out ? std::string(out, n) : path;
  };
  const std::string target =
      full(std::string(TextOf(record.localPath)) + std::string(TextOf(record.fileName)));
  const std::string exe(TextOf(folders_.exeFolder));
  const std::string log = std::string(TextOf(folders_.programFolder)) + "log\\update.log";
  const std::string journal = exe + kInstallJournalName;
  for (const std::string& own : {exe + "version.cfg", exe + kAcceptedReleaseFile, journal,
                                 journal + ".new", log, log + ".old"}) {
    if (EqualsNoCase(full(own), target)) return true;
  }
  return false;
}

bool CProcessIndex::KeptDownloadIsWhole(FileRecord& record) const {
  if ((listing_ && listing_->KnownAbsent(record.downloadPath)) ||
      !FileExists(record.downloadPath)) {
    return false;
  }
  const std::uint32_t crc = ParseCrcText(TextOf(record.crc));
  if (releaseVerified_ && record.sha256[0] != '\0') {
    if (!FileMatchesCrcAndSha256(crc, TextOf(record.sha256), record.downloadPath)) return false;
    record.sha256Checked = 1;
    return true;
  }
  return FileMatchesCrc(crc, record.downloadPath);
}

bool CProcessIndex::DownloadRoot(bool sourceRun, const char* sourceFolder,
                                 char (&folder)[kMaxPath]) const {
  return sourceRun
             ? CopyText(folder, TextOf(sourceFolder, kMaxPath)) && EnsureTrailingBackslash(folder)
             : CopyText(folder, TextOf(folders_.downloadFolder));
}

bool CProcessIndex::SetDownloadPath(FileRecord& record, bool sourceRun, const char* sourceFolder,
                                    bool slashesToBackslashes,
                                    std::string_view remoteFolder) const {
  char folder[kMaxPath] = {};
  bool ok = DownloadRoot(sourceRun, sourceFolder, folder);
  if (slashesToBackslashes) {
    for (char& c : folder) c = c == '/' ? '\\' : c;
  }
  if (!ok || !EnsureTrailingBackslash(folder) ||
      !DownloadPathOf(TextOf(folder), remoteFolder, TextOf(record.fileName), record.downloadPath)) {
    return false;
  }
  // Source folders written before downloads kept the server's folders hold every file
  // under its bare name.
  char bare[kMaxPath] = {};
  if (sourceRun && !remoteFolder.empty() && !FileExists(record.downloadPath) &&
      DownloadPathOf(TextOf(folder), {}, TextOf(record.fileName), bare) && FileExists(bare)) {
    CopyText(record.downloadPath, TextOf(bare));
  }
  return true;
}

std::string CProcessIndex::ReadText(const std::string& section, const char* key,
                                    const char* fallback, std::size_t size) const {
  return ini_ ? ini_->String(section, key, fallback, size) : std::string(fallback);
}

int CProcessIndex::ReadInt(const std::string& section, const char* key, int fallback) const {
  return ini_ ? ini_->Int(section, key, fallback) : fallback;
}

std::unique_ptr<FileRecord> CProcessIndex::ParseFileSection(const std::string& section,
                                                            const FileSectionRead& read,
                                                            bool sourceRun,
                                                            const char* sourceFolder) {
  auto refuse = [&](const char* key) {
    LogRefused(section, key);
    return std::unique_ptr<FileRecord>();
  };
  if (RefusedBeforeLocalChecks(read.fault)) return refuse(SectionFaultKey(read.fault));
  const FileSection& values = read.values;
  if (!LocalPathAllowed(values.localPath, releaseVerified_)) {
    return refuse("LocalPath (a system folder, and the release is not signed)");
  }
  // Out of memory skips the section, as any other section that cannot be listed.
  std::unique_ptr<FileRecord> record(new (std::nothrow) FileRecord);
  if (!record) return record;
  CopyText(record->section, section);
  CopySectionValues(values, *record);
  if (!ExpandPathMacro(record->localPath, TextOf(folders_.programFolder), folders_) ||
      TextOf(record->localPath).size() + values.fileName.size() >= kMaxPath) {
    return refuse("LocalPath");
  }
  if (!SetDownloadPath(*record, sourceRun, sourceFolder, true, values.remoteFolder)) {
    return refuse("RemotePath");
  }
  if (IsUpdaterStateFile(*record)) return refuse("FileName (a file the updater keeps)");
  if (read.fault != SectionFault::kNone) return refuse(SectionFaultKey(read.fault));
  belongText_ = record->belong == -1 ? std::string() : values.belong;
  if (record->belong == -1) AddPackageFileRecord(*record);
  return record;
}

void CProcessIndex::AddPackageFileRecord(const FileRecord& record) {
  PackageFileRecord package;
  // The file's own name stands unless the first method item is a package with a name, which then
  // replaces it below.
  CopyText(package.name, TextOf(record.fileName));
  CopyText(package.directory, TextOf(record.localPath));
  CopyText(package.crc, TextOf(record.crc));
  package.fileSize = record.fileSize;
  package.fileType = record.fileType;
  package.fileRelate = record.fileRelate;
  // The first item alone names the archive.
  ForEachMethodItem(TextOf(record.updateFileMethod), [&](const MethodItem& first) {
    if (first.kind == MethodKind::kPackage && first.hasName) CopyText(package.name, first.name);
    // Returning false stops the walk after one item.
    return false;
  });
  work_.package.files.push_back(package);
}

std::unique_ptr<FileRecord> CProcessIndex::PackageDownload(const std::string& fileName,
                                                           bool sourceRun,
                                                           const char* sourceFolder) const {
  const ServerUpdateVersion* update = serverVersions_.FindUpdateByFileName(fileName);
  if (!update) return nullptr;
  std::string_view section = TextOf(update->sectionName);
  if (!IsSafeRelativeName(TextOf(update->fileName))) {
    LogRefused(section, "FileName");
    return nullptr;
  }
  if (update->fileSize == 0) return nullptr;
  std::unique_ptr<FileRecord> record(new (std::nothrow) FileRecord);
  if (!record) return nullptr;
  CopyText(record->section, section);
  CopyText(record->fileName, TextOf(update->fileName));
  record->fileSize = update->fileSize;
  CopyText(record->crc, TextOf(update->crc));
  CopyText(record->sha256, TextOf(update->sha256));
  record->checkVersionMethod = 3;
  record->belong = -1;
  record->updatePackage = true;
  record->needDownload = 1;
  CopyText(record->updateFileMethod, "Copy");
  CopyText(record->localPath, "%PROGRAMDIR%");
  bool ok = CopyText(record->remotePath, section) && AppendText(record->remotePath, "/") &&
            ExpandPathMacro(record->localPath, TextOf(folders_.programFolder), folders_) &&
            SetDownloadPath(*record, sourceRun, sourceFolder, false, {});
  if (!ok) {
    LogRefused(section, "FileName");
    return nullptr;
  }
  if (!PackageNeedsUpdate(*record)) return nullptr;
  return record;
}

void CProcessIndex::KeepRelatedOnly() {
  // Removes the records whose fileRelate is 0 and takes the count of those left.
  work_.recordCount =
      RemoveRecordsIf(work_.files, [](const FileRecord& r) { return r.fileRelate == 0; });
  // The store the chain was loaded from, not the install folder's: the two differ when the
  // launcher installs into another folder.
  const std::string store = packageChain_.Store();
  // The store's path was copied out first, so it does not depend on what Reset leaves in the
  // chain.
  packageChain_.Reset();
  // An empty path names no store, so the deletion is skipped rather than run on an unnamed folder.
  if (!store.empty()) DeleteFilesInFolder(store.c_str());
}

}  // namespace upd
