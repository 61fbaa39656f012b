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

namespace upd {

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

CProcessIndex::CProcessIndex(const UpdateRunSettings& settings, LocalFolders& folders)
    : settings_(settings), folders_(folders) {}

CProcessIndex::~CProcessIndex() {
  if (indexPath[0]) ::DeleteFileA(indexPath);
  if (incrementPath[0]) ::DeleteFileA(incrementPath);
  ClearFileList();
  packageFiles.clear();
  serverVersions.Clear();
  chainDecision = kChainFileUpdate;
  processedPackages.clear();
  packageChain.Reset();
}

void CProcessIndex::SetDefaultWebDown(std::string_view address) {
  defaultWebDown_ = std::string(CutToChars(address, kMaxPath - 1));
}

void CProcessIndex::LogRefused(std::string_view section, std::string_view why) {
  char line[kMaxPath * 2];
  std::string name(CutToChars(section, kSectionNameSize - 1));
  std::string key(why);
  std::snprintf(line, sizeof line, msg::kIndexSectionRefused, name.c_str(), key.c_str());
  settings_.log->WriteLogLine(line, true);
}

int CProcessIndex::ReadServerDescription(const char* path, char (&baseFolder)[kMaxPath]) {
  serverVersions.Clear();
  int result = serverVersions.ReadList(path);
  CopyText(baseFolder, TextOf(serverVersions.baseFolder));
  return result;
}

bool CProcessIndex::DescriptorsMatchList(const char* container, const char* increment) {
  const ServerBaseVersion* base = serverVersions.LatestBase();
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

int CProcessIndex::ProcessIndex(const char* containerPath, const char* incrementPathIn) {
  outcome = IndexOutcome();
  const bool local = settings_.sourceMode == 1;
  std::string textPath =
      std::string(TextOf(local ? folders_.tempFolder : folders_.downloadFolder)) + "index.txt";
  const char* failure = local ? msg::kLocalIndexCorrupt : msg::kDownloadedIndexCorrupt;
  if (!DescriptorsMatchList(containerPath, incrementPathIn) ||
      !LoadIndex(containerPath, textPath.c_str(), incrementPathIn)) {
    settings_.log->WriteLogLine(failure, true);
    return kIndexFailed;
  }
  int v = BuildFileList(settings_.sourceMode, folders_.downloadFolder);
  switch (v) {
    case kIndexFailed:
      settings_.log->WriteLogLine(failure, true);
      return kIndexFailed;
    case kIndexPackagesCurrent:
    case kIndexRestartScript:
    case kIndexPackageFailed:
    case kIndexPackageOther:
    case kIndexUnknownProtocol:
    case kIndexClientTooOld:
    case kIndexClientTooNew:
      return v;
    default:
      break;
  }
  outcome.selfUpdate = selfUpdate != 0;
  outcome.runBefore = ReadText("Install", "RunBefore", "", kMaxPath);
  outcome.runAfter = ReadText("Install", "RunAfter", "", kMaxPath);
  outcome.recordCount = recordCount;
  return kIndexOk;
}

int CProcessIndex::LoadIndex(const char* containerPathIn, const char* textPath,
                             const char* incrementPathIn) {
  CopyText(containerPath, containerPathIn);
  CopyText(indexPath, textPath);
  packageFiles.clear();
  selfUpdate = 0;
  packageStep = 0;
  chainDecision = kChainFileUpdate;
  recordCount = 0;
  ClearFileList();
  ini_.reset();
  if (!FileExists(containerPathIn) || !UnpackIndexFile(containerPathIn, textPath)) return 0;
  ini_ = OpenProfileReader(textPath);
  packageChain.launcherPath =
      std::string(TextOf(folders_.programFolder)) + std::string(TextOf(settings_.launcherName));
  packageChain.Load(settings_.versionSection, folders_.exeFolder);
  serverVersions.ReadList(incrementPathIn);
  CopyText(incrementPath, incrementPathIn);
  indexReady = 1;
  return 1;
}

int CProcessIndex::ReadVersionSection() {
  if (!indexReady) return kIndexFailed;
  indexMajorVersion = ReadInt("Version", "MajorVersion", 0);
  indexVersion = ReadInt("Version", "Version", 0);
  installedVersion = packageChain.curVersion;
  CopyText(webDown, ReadText("Version", "WebDown", defaultWebDown_.c_str(), sizeof webDown));
  CopyText(messageText, TextOf(webDown));
  int needVersion = ReadInt("Version", "NeedVersion", 0);
  if (needVersion > 0 && installedVersion < needVersion) return kIndexClientTooOld;
  if (installedVersion > indexVersion) return kIndexClientTooNew;
  return kIndexOk;
}

int CProcessIndex::BuildFileList(int sourceMode, const char* sourceFolder) {
  ClearFileList();
  if (!indexReady) return kIndexFailed;
  int v = ReadVersionSection();
  if (v == kIndexFailed) {
    ClearFileList();
    return kIndexFailed;
  }
  if (v == kIndexClientTooOld || v == kIndexClientTooNew) return v;
  requestedVersion = settings_.requestedVersion;
  if (settings_.clientProtocol >= 0) {
    int version = 0;
    if (!serverVersions.FindVersionForProtocol(settings_.clientProtocol, &version)) {
      return kIndexUnknownProtocol;
    }
    requestedVersion = version;
  }
  packageMode = settings_.packageMode;
  processedPackages.clear();
  packageStep = 0;
  std::vector<std::string> downloads;
  int d = packageChain.Decide(serverVersions, downloads, requestedVersion, packageMode);
  chainDecision = d;
  if (d != kChainFileUpdate) {
    packageStep = 1;
    if (d == kChainDownloadUpdates || d == kChainDownloadBase) {
      for (const std::string& name : downloads) {
        AddPackageDownload(name, sourceMode, sourceFolder);
        processedPackages.push_back(name);
      }
    }
    return VerdictForChainDecision(d);
  }
  std::vector<std::string> sections;
  if (ini_) sections = ini_->SectionNames();
  if (sections.empty()) {
    ClearFileList();
    return kIndexFailed;
  }
  for (const std::string& section : sections) AddFileSection(section, sourceMode, sourceFolder);
  if (packageMode == kPackageModeNone) {
    KeepRelatedOnly();
  } else if (selfUpdate) {
    recordCount = RemoveRecordsIf(fileList, [](const FileRecord& r) { return !r.updateRelative; });
  }
  return kIndexOk;
}

int CProcessIndex::AddFileSection(const std::string& section, int sourceMode,
                                  const char* sourceFolder) {
  if (!ini_) return 1;
  const FileSectionRead read = ReadFileSection(*ini_, section, TextOf(serverVersions.baseFolder));
  if (!read.isFile) return 1;
  std::unique_ptr<FileRecord> record = ParseFileSection(section, read, sourceMode, sourceFolder);
  if (!record) return 0;
  if (!NeedsUpdate(*record, belongText, installedVersion)) return 1;
  if (record->updateRelative == 1) selfUpdate = 1;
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
  record->next = std::move(fileList);
  fileList = std::move(record);
  ++recordCount;
}

bool CProcessIndex::SetDownloadPath(FileRecord& record, int sourceMode, const char* sourceFolder,
                                    bool slashesToBackslashes, std::string_view remoteFolder) {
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

std::unique_ptr<FileRecord> CProcessIndex::ParseFileSection(const std::string& section,
                                                            const FileSectionRead& read,
                                                            int sourceMode,
                                                            const char* sourceFolder) {
  auto refuse = [&](const char* key) {
    LogRefused(section, key);
    return std::unique_ptr<FileRecord>();
  };
  if (RefusedBeforeLocalChecks(read.fault)) return refuse(SectionFaultKey(read.fault));
  const FileSection& values = read.values;
  if (!LocalPathAllowed(values.localPath, releaseVerified)) {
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
  if (!SetDownloadPath(*record, sourceMode, sourceFolder, true, values.remoteFolder)) {
    return refuse("RemotePath");
  }
  if (read.fault != SectionFault::kNone) return refuse(SectionFaultKey(read.fault));
  belongText = record->belong == -1 ? std::string() : values.belong;
  if (record->belong == -1) AddPackageFileRecord(*record);
  return record;
}

void CProcessIndex::AddPackageFileRecord(const FileRecord& record) {
  PackageFileRecord package;
  CopyText(package.name, TextOf(record.fileName));
  CopyText(package.directory, TextOf(record.localPath));
  CopyText(package.crc, TextOf(record.crc));
  package.fileSize = record.fileSize;
  package.fileType = record.fileType;
  package.fileRelate = record.fileRelate;
  std::string_view methods = TextOf(record.updateFileMethod);
  MethodItem first = ParseMethodItem(methods.substr(0, methods.find(';')));
  if (first.kind == MethodKind::kPackage && first.hasName) CopyText(package.name, first.name);
  packageFiles.push_back(package);
}

int CProcessIndex::AddPackageDownload(const std::string& fileName, int sourceMode,
                                      const char* sourceFolder) {
  const ServerUpdateVersion* update = serverVersions.FindUpdateByFileName(fileName);
  if (!update) return 0;
  std::string_view section = TextOf(update->sectionName);
  if (!IsSafeRelativeName(TextOf(update->fileName))) {
    LogRefused(section, "FileName");
    return 0;
  }
  if (update->fileSize == 0) return 0;
  std::unique_ptr<FileRecord> record(new (std::nothrow) FileRecord);
  if (!record) return 0;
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
    return 0;
  }
  if (!PackageNeedsUpdate(*record)) return 1;
  ListRecord(std::move(record), sourceMode);
  return 1;
}

void CProcessIndex::KeepRelatedOnly() {
  recordCount = RemoveRecordsIf(fileList, [](const FileRecord& r) { return r.fileRelate == 0; });
  // The store the chain was loaded from, not the install folder's: the two differ when the
  // launcher installs into another folder.
  const std::string store = packageChain.Store();
  packageChain.Reset();
  if (!store.empty()) DeleteFilesInFolder(store.c_str());
}

void CProcessIndex::ClearFileList() { fileList.reset(); }

}  // namespace upd
