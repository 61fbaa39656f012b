#include "session/process_index.h"

#include <windows.h>

#include <cstdio>
#include <new>
#include <string>

#include "common/messages.h"
#include "common/text.h"
#include "env/file_helpers.h"
#include "env/path_rules.h"
#include "index/crc32.h"
#include "index/file_crc.h"
#include "index/index_pack.h"
#include "index/need_tests.h"
#include "index/release_signature.h"

namespace upd {
namespace {

// A text key is read with room for one byte more than its field, so that a value too long
// for the field shows instead of being cut.
constexpr std::size_t ReadSizeFor(std::size_t field) { return field + 1; }

constexpr std::size_t kIniFlagSize = 10;

}  // namespace

int VerdictForChainDecision(int decision) {
  switch (decision) {
    case kChainCurrent:
    case kChainUnusedCurrent:
      return kIndexPackagesCurrent;
    case kChainRestartScript:
      return kIndexRestartScript;
    case kChainUnusedOther:
    case kChainBaseMerged:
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
  return UPDATE_RESULT_PACKAGE_OTHER;
}

CProcessIndex::CProcessIndex(const UpdateRunSettings& settings, LocalFolders& folders)
    : settings_(settings), folders_(folders) {}

CProcessIndex::~CProcessIndex() {
  if (indexPath_[0]) ::DeleteFileA(indexPath_);
  if (incrementPath_[0]) ::DeleteFileA(incrementPath_);
}

void CProcessIndex::SetDefaultWebDown(std::string_view address) {
  defaultWebDown_ = std::string(CutToChars(address, kMaxPath - 1));
}

void CProcessIndex::LogRefused(std::string_view section, std::string_view why) const {
  char line[kMaxPath * 2];
  std::string name(CutToChars(section, kSectionNameSize - 1));
  std::string key(why);
  std::snprintf(line, sizeof line, msg::kIndexSectionRefused, name.c_str(), key.c_str());
  settings_.log->WriteLogLine(line, true);
}

int CProcessIndex::ReadServerDescription(const char* path, char (&baseFolder)[kMaxPath]) {
  serverVersions_.Clear();
  int result = serverVersions_.ReadList(path);
  CopyText(baseFolder, TextOf(serverVersions_.baseFolder));
  return result;
}

bool CProcessIndex::DescriptorsMatchList(const char* container, const char* increment) {
  const ServerBaseVersion* base = serverVersions_.LatestBase();
  if (!base) return true;
  struct Item {
    const char* name;
    const char* path;
    const DescriptorDigest& check;
  } items[] = {{"index.dat", container, base->index},
               {"increment.txt", increment, base->increment}};
  for (const Item& item : items) {
    if (!item.check.present) continue;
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
  const bool local = settings_.sourceMode == 1;
  std::string textPath =
      std::string(TextOf(local ? folders_.tempFolder : folders_.downloadFolder)) + "index.txt";
  const char* failure = local ? msg::kLocalIndexCorrupt : msg::kDownloadedIndexCorrupt;
  if (!DescriptorsMatchList(containerPath, incrementPathIn) ||
      !LoadIndex(containerPath, textPath.c_str(), incrementPathIn)) {
    settings_.log->WriteLogLine(failure, true);
    return std::move(work_);
  }
  work_.verdict = BuildFileList(settings_.sourceMode, folders_.downloadFolder);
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
  return kChainUnusedOther;
}

int CProcessIndex::AfterFileUpdate(const IndexOutcome& work) {
  return packageChain_.AfterFileUpdate(work.package.files, work.versions.index);
}

int CProcessIndex::LoadIndex(const char* containerPathIn, const char* textPath,
                             const char* incrementPathIn) {
  CopyText(indexPath_, textPath);
  ini_.reset();
  if (!FileExists(containerPathIn) || !UnpackIndexFile(containerPathIn, textPath)) return 0;
  ini_ = OpenProfileReader(textPath);
  packageChain_.launcherPath =
      std::string(TextOf(folders_.programFolder)) + std::string(TextOf(settings_.launcherName));
  packageChain_.Load(settings_.versionSection, folders_.exeFolder);
  serverVersions_.ReadList(incrementPathIn);
  CopyText(incrementPath_, incrementPathIn);
  return 1;
}

int CProcessIndex::ReadVersionSection() {
  IndexVersions& versions = work_.versions;
  versions.major = ReadInt("Version", "MajorVersion", 0);
  versions.index = ReadInt("Version", "Version", 0);
  versions.installed = packageChain_.curVersion;
  work_.webDown = ReadText("Version", "WebDown", defaultWebDown_.c_str(), kMaxPath);
  int needVersion = ReadInt("Version", "NeedVersion", 0);
  if (needVersion > 0 && versions.installed < needVersion) return kIndexClientTooOld;
  if (versions.installed > versions.index) return kIndexClientTooNew;
  return kIndexOk;
}

int CProcessIndex::BuildFileList(int sourceMode, const char* sourceFolder) {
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
  package.decision = packageChain_.Decide(serverVersions_, downloads, requested, packageMode);
  if (package.decision != kChainFileUpdate) {
    if (package.decision == kChainDownloadUpdates || package.decision == kChainDownloadBase) {
      for (const std::string& name : downloads) {
        if (auto record = PackageDownload(name, sourceMode, sourceFolder)) {
          ListRecord(std::move(record), sourceMode);
        }
        package.downloads.push_back(name);
      }
    }
    return VerdictForChainDecision(package.decision);
  }
  std::vector<std::string> sections;
  if (ini_) sections = ini_->SectionNames();
  if (sections.empty()) return kIndexFailed;
  for (const std::string& section : sections) AddFileSection(section, sourceMode, sourceFolder);
  if (packageMode == kPackageModeNone) {
    KeepRelatedOnly();
  } else if (work_.selfUpdate) {
    work_.recordCount =
        RemoveRecordsIf(work_.files, [](const FileRecord& r) { return !r.updateRelative; });
  }
  return kIndexOk;
}

int CProcessIndex::AddFileSection(const std::string& section, int sourceMode,
                                  const char* sourceFolder) {
  if (!IsTrueText(ReadText(section, "UpdateFileFlag", "", kIniFlagSize))) return 1;
  if (section.size() >= kSectionNameSize) {
    LogRefused(section, "[section]");
    return 0;
  }
  // Out of memory skips the section, as any other section that cannot be listed.
  std::unique_ptr<FileRecord> record(new (std::nothrow) FileRecord);
  if (!record) return 0;
  CopyText(record->section, section);
  if (!ParseFileSection(*record, sourceMode, sourceFolder)) return 0;
  if (!NeedsUpdate(*record, belongText_, work_.versions.installed)) return 1;
  if (record->updateRelative == 1) work_.selfUpdate = true;
  ListRecord(std::move(record), sourceMode);
  return 1;
}

void CProcessIndex::ListRecord(std::unique_ptr<FileRecord> record, int sourceMode) {
  if (sourceMode != 0) {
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
      CreateFolderPath(std::string(path.substr(0, cut)).c_str());
    }
  }
  record->next = std::move(work_.files);
  work_.files = std::move(record);
  ++work_.recordCount;
}

bool CProcessIndex::SetDownloadPath(FileRecord& record, int sourceMode, const char* sourceFolder,
                                    bool slashesToBackslashes,
                                    std::string_view remoteFolder) const {
  char folder[kMaxPath] = {};
  bool ok = sourceMode != 0 ? CopyText(folder, TextOf(sourceFolder, kMaxPath)) &&
                                  EnsureTrailingBackslash(folder)
                            : CopyText(folder, TextOf(folders_.downloadFolder));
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
  if (sourceMode != 0 && !remoteFolder.empty() && !FileExists(record.downloadPath) &&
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

int CProcessIndex::ParseFileSection(FileRecord& record, int sourceMode, const char* sourceFolder) {
  const std::string section = record.section;
  // Texts are read with one byte more than their field holds: a value that does not fit
  // drops the section (logged) instead of being cut into a different value.
  auto text = [&](const char* key, const char* fallback, std::size_t field) {
    return ReadText(section, key, fallback, ReadSizeFor(field));
  };
  auto refuse = [&](const char* key) {
    LogRefused(section, key);
    return 0;
  };
  // A section without a required key is dropped, and the log names it: a damaged index
  // then shows instead of quietly updating fewer files.
  std::string name = text("FileName", "", kMaxPath);
  if (name.empty()) return refuse("FileName");
  if (!IsSafeRelativeName(name)) return refuse("FileName");
  CopyText(record.fileName, name);
  record.fileSize = static_cast<std::uint32_t>(ReadInt(section, "FileSize", 0));
  if (record.fileSize == 0) return refuse("FileSize");
  record.checkVersionMethod = ReadInt(section, "CheckVersionMethod", 0);
  std::string version = text("Version", "", kVersionTextSize);
  if (version.empty()) return refuse("Version");
  if (!CopyText(record.version, version)) return refuse("Version");
  std::string crc = text("CRC", "", kCrcTextSize);
  if (crc.empty()) return refuse("CRC");
  if (!CopyText(record.crc, crc)) return refuse("CRC");
  // Flags are only compared with "TRUE", "FALSE", "1" and "0", so cutting them to their
  // field changes nothing.
  std::string reboot = ReadText(section, "Reboot", "", kFlagTextSize);
  if (reboot.empty()) return refuse("Reboot");
  record.reboot = RebootFromText(reboot);
  record.updateRelative = IsTrueText(ReadText(section, "UpdateRelative", "", kFlagTextSize));
  record.fileType = ReadInt(section, "FileType", 0);
  record.fileRelate = ReadInt(section, "FileRelate", 0);
  std::string belong = text("Belong", "", kBelongTextSize);
  if (belong.size() >= kBelongTextSize) return refuse("Belong");
  record.belong = belong == "-1" ? -1 : 0;
  belongText_ = record.belong == -1 ? std::string() : std::move(belong);
  record.sharedNeedReboot = IsTrueText(ReadText(section, "SharedNeedReboot", "0", kFlagTextSize));
  std::string remote = text("RemotePath", "", kMaxPath);
  if (!CopyText(record.remotePath, TextOf(serverVersions_.baseFolder)) ||
      remote.size() >= kMaxPath || !AppendText(record.remotePath, RemotePathValue(remote))) {
    return refuse("RemotePath");
  }
  std::string local = text("LocalPath", "%PROGRAMDIR%", kMaxPath);
  if (local.empty()) return refuse("LocalPath");
  if (!LocalPathAllowed(local, releaseVerified_)) {
    return refuse("LocalPath (a system folder, and the release is not signed)");
  }
  if (!CopyText(record.localPath, local) ||
      !ExpandPathMacro(record.localPath, TextOf(folders_.programFolder), folders_) ||
      TextOf(record.localPath).size() + name.size() >= kMaxPath) {
    return refuse("LocalPath");
  }
  if (!SetDownloadPath(record, sourceMode, sourceFolder, true, RemotePathValue(remote))) {
    return refuse("RemotePath");
  }
  CopyText(record.description, ReadText(section, "Description", "", kDescriptionMaxChars + 1));
  record.downloadState = kDownloadWaiting;
  record.needDownload = IsTrueText(ReadText(section, "NeedDownload", "1", kFlagTextSize));
  std::string methods = text("UpdateFileMethod", "Copy", kMaxPath);
  if (!MethodListIsSafe(methods) || !CopyText(record.updateFileMethod, methods)) {
    return refuse("UpdateFileMethod");
  }
  // Read for signed runs only; a value that does not fit is no SHA-256 and stays empty, so a
  // signed run refuses the file while an unsigned one goes on as before.
  if (!CopyText(record.sha256, text(kSha256Key, "", sizeof record.sha256))) record.sha256[0] = 0;
  if (record.belong == -1) AddPackageFileRecord(record);
  record.needUpdate = 0;
  return 1;
}

void CProcessIndex::AddPackageFileRecord(const FileRecord& record) {
  PackageFileRecord package;
  CopyText(package.name, TextOf(record.fileName));
  CopyText(package.directory, TextOf(record.localPath));
  CopyText(package.crc, TextOf(record.crc));
  package.fileSize = record.fileSize;
  package.fileType = record.fileType;
  package.fileRelate = record.fileRelate;
  // The first item alone names the archive.
  ForEachMethodItem(TextOf(record.updateFileMethod), [&](const MethodItem& first) {
    if (first.kind == MethodKind::kPackage && first.hasName) CopyText(package.name, first.name);
    return false;
  });
  work_.package.files.push_back(package);
}

std::unique_ptr<FileRecord> CProcessIndex::PackageDownload(const std::string& fileName,
                                                           int sourceMode,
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
  record->needDownload = 1;
  CopyText(record->updateFileMethod, "Copy");
  CopyText(record->localPath, "%PROGRAMDIR%");
  bool ok = CopyText(record->remotePath, section) && AppendText(record->remotePath, "/") &&
            ExpandPathMacro(record->localPath, TextOf(folders_.programFolder), folders_) &&
            SetDownloadPath(*record, sourceMode, sourceFolder, false, {});
  if (!ok) {
    LogRefused(section, "FileName");
    return nullptr;
  }
  if (!PackageNeedsUpdate(*record)) return nullptr;
  return record;
}

void CProcessIndex::KeepRelatedOnly() {
  work_.recordCount =
      RemoveRecordsIf(work_.files, [](const FileRecord& r) { return r.fileRelate == 0; });
  // The store the chain was loaded from, not the install folder's: the two differ when the
  // launcher installs into another folder.
  const std::string store = packageChain_.Store();
  packageChain_.Reset();
  if (!store.empty()) DeleteFilesInFolder(store.c_str());
}

}  // namespace upd
