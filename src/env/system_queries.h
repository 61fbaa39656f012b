// The folder queries of the system, as a seam so tests can make one fail.
#pragma once

#include <windows.h>

#include "env/local_folders.h"

namespace upd {

struct SystemQueries {
  UINT(WINAPI* windowsDirectory)(LPSTR, UINT);
  UINT(WINAPI* systemDirectory)(LPSTR, UINT);
  DWORD(WINAPI* currentDirectory)(DWORD, LPSTR);
  DWORD(WINAPI* moduleFileName)(HMODULE, LPSTR, DWORD);
  DWORD(WINAPI* tempPath)(DWORD, LPSTR);

  static const SystemQueries& Real() {
    static const SystemQueries real = {::GetWindowsDirectoryA, ::GetSystemDirectoryA,
                                       ::GetCurrentDirectoryA, ::GetModuleFileNameA,
                                       ::GetTempPathA};
    return real;
  }
};

bool DetermineFolders(LocalFolders& folders, const SystemQueries& queries);

}  // namespace upd
