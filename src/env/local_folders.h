// The folders the updater works in. Every filled text ends with "\".
#pragma once

#include "common/limits.h"

namespace upd {

struct LocalFolders {
  char windowsFolder[kMaxPath] = {};
  char systemFolder[kMaxPath] = {};
  char currentFolder[kMaxPath] = {};
  char exeFolder[kMaxPath] = {};  // the launcher's executable; home of version.cfg
  char tempFolder[kMaxPath] = {};
  char downloadFolder[kMaxPath] = {};
  char programFolder[kMaxPath] = {};  // value of %PROGRAMDIR%; root of the log
};

// The process-wide record, filled by DetermineFolders and the launcher's block.
LocalFolders& Folders();

// Fills every folder from the system; downloadFolder and programFolder get their defaults
// (exeFolder + "update2\", exeFolder). True when the Windows, system, current and executable
// folders were all obtained; the temporary folder falls back to "C:\Temp\".
bool DetermineFolders(LocalFolders& folders);

}  // namespace upd
