/*
 * Fills the shared folder record from the system queries and derives the download and program
 * folders from the executable's folder. The one-argument DetermineFolders passes the real queries
 * to the other overload, where each query sets its own flag, so one failure does not keep the rest
 * from being filled.
 */
#include "env/local_folders.h"

#include "common/text.h"
#include "env/file_helpers.h"
#include "env/path_rules.h"
#include "env/system_queries.h"

namespace upd {

LocalFolders& Folders() {
  static LocalFolders folders;
  return folders;
}

namespace {

// A directory query succeeded when it returned a length that fits the buffer.
bool Fits(unsigned long length) { return length != 0 && length < kMaxPath; }

}  // namespace

bool DetermineFolders(LocalFolders& f, const SystemQueries& q) {
  bool windowsOk = Fits(q.windowsDirectory(f.windowsFolder, kMaxPath)) &&
                   EnsureTrailingBackslash(f.windowsFolder);
  bool systemOk =
      Fits(q.systemDirectory(f.systemFolder, kMaxPath)) && EnsureTrailingBackslash(f.systemFolder);
  bool currentOk = Fits(q.currentDirectory(kMaxPath, f.currentFolder)) &&
                   EnsureTrailingBackslash(f.currentFolder);

  // A full buffer means a cut path whose folder part cannot be trusted.
  char exePath[kMaxPath + 1] = {};
  unsigned long exeLength = q.moduleFileName(nullptr, exePath, sizeof exePath);
  std::string_view exe = TextOf(exePath);
  std::size_t cut = FindLastCharGbk(exe, '\\');
  bool exeOk = exeLength != 0 && exeLength < sizeof exePath && cut != std::string_view::npos &&
               CopyText(f.exeFolder, exe.substr(0, cut + 1));

  bool tempOk = Fits(q.tempPath(kMaxPath, f.tempFolder)) && EnsureTrailingBackslash(f.tempFolder);
  // The fallback replaces whatever the failed query left, which is why tempOk is no part of the
  // result.
  if (!tempOk) {
    CreateFolderPath("C:\\Temp");
    CopyText(f.tempFolder, "C:\\Temp\\");
  }

  CopyText(f.downloadFolder, TextOf(f.exeFolder));
  AppendText(f.downloadFolder, "update2\\");
  CopyText(f.programFolder, TextOf(f.exeFolder));
  return windowsOk && systemOk && currentOk && exeOk;
}

bool DetermineFolders(LocalFolders& folders) {
  return DetermineFolders(folders, SystemQueries::Real());
}

}  // namespace upd
