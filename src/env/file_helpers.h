// File-system helpers shared by the subsystems (Win32, ANSI code page).
#pragma once

namespace upd {

// True when the path names an existing file; false for a folder or a missing path.
bool FileExists(const char* path);

// Creates every folder along the path. Returns 0 when the last folder was created, -1
// otherwise (also when it existed already). Intermediate failures are not reported.
int CreateFolderPath(const char* path);

// Deletes every file (not the subfolders) of a folder ending in "\". Returns 1 when all were
// deleted, 0 at the first file that could not be.
int DeleteFilesInFolder(const char* folder);

// Copies `source` beside `target` (target + kStagedSuffix, env/path_rules.h), puts the copy on disk
// and renames it over `target`: a crash leaves the old file or the new one, never a part of either.
// A failure leaves `target` as it was and no staged copy.
bool ReplaceFileSafely(const char* source, const char* target);

// Removes the folders between `root` (ending in "\\") and the file `path` below it, deepest
// first, while they are empty; never `root` itself, nothing when `path` is not below it.
void RemoveEmptyFoldersBelow(const char* root, const char* path);

// Reads "UpdateFileFlag" of an INI section: "TRUE" or "1" (any case) gives 1, anything else 0.
int ReadIniFlag(const char* iniPath, const char* section);

}  // namespace upd
