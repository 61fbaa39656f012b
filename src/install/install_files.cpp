/*
 * Puts the finished downloads of the index's file list in place and gathers the outcome in the run
 * settings' flags and the log. InstallFiles picks the records, InstallFile walks a record's method
 * list, and CopyInstall or PackageInstall does the work; both end in Finish. The version numbers
 * are written after the files, and the package step comes last. In self-update mode no file is
 * replaced here: the source and target pairs go into a restart script instead.
 */
#include "install/install_files.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/text.h"
#include "env/file_helpers.h"
#include "env/path_rules.h"
#include "index/crc32.h"
#include "index/file_crc.h"
#include "index/release_check.h"
#include "install/restart_script.h"
#include "package/archive.h"

namespace upd {
namespace {

constexpr std::size_t kLastPrefixLength = 5;  // "Last;"

std::string TargetOf(const FileRecord& record) {
  return std::string(TextOf(record.localPath)) + std::string(TextOf(record.fileName));
}

// The local folder and, for a name with subfolders ("data\\a.pak"), the folders below it.
void CreateTargetFolder(const std::string& target) {
  std::size_t cut = FindLastCharGbk(target, '\\');
  if (cut != std::string::npos) CreateFolderPath(target.substr(0, cut + 1).c_str());
}

// Read-only, hidden or system files would refuse to be replaced or deleted.
void ClearAttributes(const std::string& target, const FileRecord& record) {
  ::SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::SetFileAttributesA(record.downloadPath, FILE_ATTRIBUTE_NORMAL);
}

}  // namespace

// `source` and `target` serve only the log line. The message is used as the format, so all three
// texts must take these two strings in this order.
int FileInstaller::Finish(FileRecord& record, bool ok, const char* source, const char* target) {
  const char* text = msg::kInstallFileFailed;
  if (ok) {
    if (record.reboot == 1) settings_.restartNeeded = 1;
    text = record.reboot == 1 ? msg::kInstallFileOkRestart : msg::kInstallFileOk;
    // A download that failed to install stays, for a later run from the download folder.
    ::DeleteFileA(record.downloadPath);
    // Has to follow the deletion: the download's own folder can only be empty once the file is
    // gone.
    RemoveEmptyFoldersBelow(folders_.downloadFolder, record.downloadPath);
  } else {
    settings_.installFailed = 1;
  }
  char line[3 * kMaxPath];
  std::snprintf(line, sizeof line, text, source, target);
  settings_.log->WriteLogLine(line, true);
  return ok ? 1 : 0;
}

int FileInstaller::InstallFiles() {
  if (settings_.selfUpdate) {
    std::vector<SelfUpdateFile> files;
    // Takes the whole list, whatever a record's downloadState or needUpdate says.
    for (const FileRecord* r = index_.fileList.get(); r; r = r->next.get()) {
      files.push_back({r->downloadPath, TargetOf(*r)});
    }
    return WriteSelfUpdateScript(files);
  }
  int result = 1;
  FileRecord* last = nullptr;
  for (FileRecord* r = index_.fileList.get(); r; r = r->next.get()) {
    if (r->downloadState != kDownloadDone || r->needUpdate != 1) continue;
    // Only the first record marked "Last;" is held back; a later one is installed in its turn. The
    // prefix is cut from the record itself, so "Last;X;" becomes "X;" and InstallFile sees only
    // the methods.
    if (!last && StartsWithLast(TextOf(r->updateFileMethod))) {
      CopyText(r->updateFileMethod, TextOf(r->updateFileMethod).substr(kLastPrefixLength));
      last = r;
    } else if (!InstallFile(*r)) {
      // One failed file does not stop the others, but it fixes the result at 0.
      result = 0;
    }
  }
  // The held file goes in after the others and only while installFailed is 0; Finish sets that
  // flag when a copy or merge fails.
  if (last && settings_.installFailed == 0 && !InstallFile(*last)) return 0;
  // After a failed file version.cfg keeps its old numbers.
  if (result == 0) return 0;
  WriteVersionFile();
  if (index_.packageMode != kPackageModeNone) result = ResultAfterFileUpdate();
  return result;
}

void FileInstaller::WriteVersionFile() {
  std::string path = std::string(TextOf(folders_.exeFolder)) + "version.cfg";
  char number[16];
  std::snprintf(number, sizeof number, "%d", index_.indexMajorVersion);
  ::WritePrivateProfileStringA(settings_.versionSection, "MajorVersion", number, path.c_str());
  std::snprintf(number, sizeof number, "%d", index_.indexVersion);
  ::WritePrivateProfileStringA(settings_.versionSection, "Version", number, path.c_str());
}

int FileInstaller::InstallFile(FileRecord& record) {
  char methods[kMaxPath] = {};
  CopyText(methods, TextOf(record.updateFileMethod));
  std::string_view rest = TextOf(methods);
  // Every turn consumes one item and its ";", so the walk ends with the text.
  while (true) {
    // In "A;B" the first turn takes "A" and leaves "B"; the second finds no ";", so substr takes
    // all the rest and the walk returns after that item.
    std::size_t semi = rest.find(';');
    MethodItem item = ParseMethodItem(rest.substr(0, semi));
    int ok = 1;
    switch (item.kind) {
      case MethodKind::kEnd:
        return 1;
      case MethodKind::kCopy:
        ok = CopyInstall(record);
        break;
      case MethodKind::kPackage:
        // The index reader refuses such names; a record built elsewhere fails here too.
        if (item.hasName) {
          if (!item.nameClosed || !IsSafeRelativeName(item.name) ||
              TextOf(record.localPath).size() + item.name.size() >= kMaxPath) {
            return 0;
          }
          // The name replaces the record's own, so TargetOf names the archive from here on, for
          // later items too.
          CopyText(record.fileName, item.name);
        }
        ok = PackageInstall(record);
        break;
      case MethodKind::kOther:
        break;
    }
    if (!ok) return 0;
    if (semi == std::string_view::npos) return 1;
    rest.remove_prefix(semi + 1);
  }
}

int FileInstaller::CopyInstall(FileRecord& record) {
  std::string target = TargetOf(record);
  CreateTargetFolder(target);
  // CopyFileA gives the target the download's attributes, so clearing both also keeps a read-only
  // mark off the installed file.
  ClearAttributes(target, record);
  const std::uint32_t crc = ParseCrcText(record.crc);
  // The check reads the target, not the download, so it covers the bytes the copy wrote.
  bool ok = ::CopyFileA(record.downloadPath, target.c_str(), FALSE) &&
            (index_.releaseVerified ? FileMatchesCrcAndSha256(crc, record.sha256, target.c_str())
                                    : FileMatchesCrc(crc, target.c_str()));
  return Finish(record, ok, record.fileName, record.localPath);
}

int FileInstaller::PackageInstall(FileRecord& record) {
  std::string target = TargetOf(record);
  CreateTargetFolder(target);
  ClearAttributes(target, record);
  // With no archive to merge into, the download itself becomes the archive.
  if (!FileExists(target.c_str())) return CopyInstall(record);
  bool ok = MergeArchive(target, record.downloadPath);
  return Finish(record, ok, record.downloadPath, target.c_str());
}

int ResultForPackageStep(int code) {
  if (code == kChainInstallFailed || code == kChainFailed) return 25;
  if (code == kChainRestartScript) return 21;
  return 26;
}

int FileInstaller::ResultAfterFileUpdate() {
  // InstallFiles calls this only in a package mode, so 10 is for direct callers.
  if (index_.packageMode == kPackageModeNone) return 10;
  return ResultForPackageStep(
      index_.packageChain.AfterFileUpdate(index_.packageFiles, index_.indexVersion));
}

int InstallFiles() {
  return FileInstaller(IndexProcessor(), RunSettings(), Folders()).InstallFiles();
}

}  // namespace upd
