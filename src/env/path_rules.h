// String rules for folders and for names that arrive in downloaded data. No file system.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/limits.h"
#include "env/local_folders.h"

namespace upd {

// A new file's name while it waits beside the one it replaces: the target's name followed
// by this, so the final step is a rename within one folder.
constexpr char kStagedSuffix[] = ".updnew";
// The replaced file's name while a switch is under way: kept beside the target until the
// switch completes, so a failed or interrupted switch can put it back.
constexpr char kBackupSuffix[] = ".updold";

// The validator for names from downloaded data (index file names, package entries, archive
// names, LocalPath subfolders) before they become paths. Accepts a relative name with
// subfolders ("data\a.pak", "data/a.pak"). Refuses: empty, absolute, drive, UNC or "\\?\"
// forms, "." and ".." components, empty components, ":" and the other characters Windows
// forbids, components ending in "." or " ", device names (CON, NUL, COM1, ...), control
// characters, broken double-byte characters, and names of `capacity` bytes or more (they
// would not fit a buffer of that size with its terminator).
bool IsSafeRelativeName(std::string_view name, std::size_t capacity = kMaxPath);

// Where a file of the index is downloaded: `folder` (ending in "\") followed by the file's
// path below the version's base folder on the server (`remoteFolder` + `fileName`, "/"
// turned into "\"), so two files of one name in different server folders never meet.
// False, leaving `path` empty, when that relative path is refused by IsSafeRelativeName
// or the whole does not fit.
bool DownloadPathOf(std::string_view folder, std::string_view remoteFolder,
                    std::string_view fileName, char (&path)[kMaxPath]);

// Appends "\" unless the text already ends with one; an empty text becomes "\". Returns
// false, leaving the text as it was, when there is no room.
bool EnsureTrailingBackslash(char* text, std::size_t capacity);
template <std::size_t N>
bool EnsureTrailingBackslash(char (&text)[N]) {
  return EnsureTrailingBackslash(text, N);
}

// Expands a "LocalPath" value in place into a folder ending in "\":
//   ""                                        -> defaultValue
//   "%PROGRAMDIR%" "%TEMPDIR%" "%SYSTEMDIR%" "%WINDIR%" (any case) -> that folder
//   text holding "%PROGRAMDIR\" -> programFolder + the text after its first "\", one final
//                                  "\" dropped; that subfolder must pass IsSafeRelativeName.
// Returns 1 on success. Returns 0 and leaves the path empty for any other value (an
// absolute or unknown path) and for a subfolder the validator refuses or that does not fit:
// the caller drops the entry.
int ExpandPathMacro(char (&path)[kMaxPath], std::string_view defaultValue,
                    const LocalFolders& folders);

// Whether files may go to the folder a "LocalPath" value names. The system folders
// ("%SYSTEMDIR%", "%WINDIR%", matched as ExpandPathMacro matches them) hold code that every
// program loads, and a CRC from the same server proves nothing: only a release whose
// signature was checked may write there.
bool LocalPathAllowed(std::string_view value, bool releaseVerified);

}  // namespace upd
