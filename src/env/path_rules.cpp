/*
 * Decides which downloaded names may become paths and turns folder macros into real folders.
 * DownloadPathOf and ExpandPathMacro both pass the relative part through IsSafeRelativeName before
 * appending it to a folder, and both empty the path on failure. The folders they append to must
 * already end in a backslash, since none is put in between.
 */
#include "env/path_rules.h"

#include <cstring>
#include <string>

#include "common/text.h"

namespace upd {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Separators are missing from this set because the caller handles them first. Refusing ":" is what
// stops drive forms such as "C:\x".
bool IsForbiddenByte(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  return std::strchr("<>:\"|?*", c) != nullptr && c != 0;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$: Windows maps these to devices in any
// folder and with any extension.
bool IsDeviceName(std::string_view component) {
  // Cuts at the first dot, so "nul.tar.gz" is tested as "nul"; the loop below makes "CON .txt"
  // count as "CON".
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static const char* const kPlain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* name : kPlain) {
    if (EqualsNoCase(stem, name)) return true;
  }
  if (stem.size() == 4 &&
      (EqualsNoCase(stem.substr(0, 3), "COM") || EqualsNoCase(stem.substr(0, 3), "LPT"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

bool IsSafeComponent(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  // Windows drops trailing dots and spaces, so "a.txt." would name the same file as "a.txt".
  if (c.back() == '.' || c.back() == ' ') return false;
  return !IsDeviceName(c);
}

}  // namespace

// Walks whole characters and checks a component at each separator: in "data\a.pak", "data" is
// checked at 4 and "a.pak" after the loop. A leading, doubled or final separator leaves an empty
// component, which is refused; this covers absolute and UNC names.
bool IsSafeRelativeName(std::string_view name, std::size_t capacity) {
  if (name.empty() || name.size() >= capacity) return false;
  std::size_t componentStart = 0;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (IsGbkLeadByte(c)) {
      // A lead byte needs a trail byte of 0x40..0xFE except 0x7F.
      if (i + 1 >= name.size()) return false;
      unsigned char t = static_cast<unsigned char>(name[i + 1]);
      if (t < 0x40 || t == 0x7F || t == 0xFF) return false;
      i += 2;
      continue;
    }
    if (c >= 0x80) return false;  // 0x80 and 0xFF are no characters of code page 936
    if (IsSeparator(name[i])) {
      if (!IsSafeComponent(name.substr(componentStart, i - componentStart))) return false;
      componentStart = i + 1;
    } else if (IsForbiddenByte(c)) {
      return false;
    }
    ++i;
  }
  return IsSafeComponent(name.substr(componentStart));
}

bool DownloadPathOf(std::string_view folder, std::string_view remoteFolder,
                    std::string_view fileName, char (&path)[kMaxPath]) {
  // The joined name is checked, not its parts, so a ".." formed across the join is caught too.
  std::string relative;
  relative.reserve(remoteFolder.size() + fileName.size());
  relative.append(remoteFolder).append(fileName);
  // "/" is never a GBK trail byte, so a byte-wise replacement keeps every character whole.
  for (char& c : relative) c = c == '/' ? '\\' : c;
  bool ok = IsSafeRelativeName(relative) && CopyText(path, folder) && AppendText(path, relative);
  // CopyText may have written the folder before AppendText ran out of room.
  if (!ok) path[0] = '\0';
  return ok;
}

bool EnsureTrailingBackslash(char* text, std::size_t capacity) {
  if (EndsWithBackslash(TextOf(text, capacity))) return true;
  return AppendText(text, capacity, "\\");
}

int ExpandPathMacro(char (&path)[kMaxPath], std::string_view defaultValue,
                    const LocalFolders& folders) {
  std::string_view value = TextOf(path);
  struct Macro {
    const char* name;
    const char* folder;
  };
  const Macro macros[] = {{"%PROGRAMDIR%", folders.programFolder},
                          {"%TEMPDIR%", folders.tempFolder},
                          {"%SYSTEMDIR%", folders.systemFolder},
                          {"%WINDIR%", folders.windowsFolder}};
  // Built apart from `path`, because `value` and `sub` are views into it until the final copy.
  char result[kMaxPath] = {};
  bool ok = false;
  if (value.empty()) {
    ok = CopyText(result, defaultValue);
  } else {
    for (const Macro& m : macros) {
      if (EqualsNoCase(value, m.name)) {
        ok = CopyText(result, TextOf(m.folder, kMaxPath));
        break;
      }
    }
    // Unlike the macros above, this match is case-sensitive. "%PROGRAMDIR\data\" gives the
    // subfolder "data", and the closing step puts the final backslash back.
    if (!ok && value.find("%PROGRAMDIR\\") != std::string_view::npos) {
      std::string_view sub = value.substr(FindCharGbk(value, '\\') + 1);
      if (EndsWithBackslash(sub)) sub.remove_suffix(1);
      ok = CopyText(result, TextOf(folders.programFolder)) &&
           (sub.empty() || (IsSafeRelativeName(sub) && AppendText(result, sub)));
    }
  }
  ok = ok && EnsureTrailingBackslash(result);
  CopyText(path, ok ? TextOf(result) : std::string_view());
  return ok ? 1 : 0;
}

// Compares the macro text itself, so call it before ExpandPathMacro overwrites the value with a
// folder.
bool LocalPathAllowed(std::string_view value, bool releaseVerified) {
  bool system = EqualsNoCase(value, "%SYSTEMDIR%") || EqualsNoCase(value, "%WINDIR%");
  return releaseVerified || !system;
}

}  // namespace upd
