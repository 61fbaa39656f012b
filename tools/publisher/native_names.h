// File names as the updater sees them: texts in code page 936 (GBK). The client folder is
// read in the system's encoding (Windows: UTF-16 through the ANSI code page; elsewhere
// UTF-8) and every name passes through here. The tree holds the real characters too (UTF-8
// on Linux, UTF-16 on Windows), so any copy to a server or an object store keeps them and
// the updater's UTF-8 requests find them; only the index keeps the GBK names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace upd::publisher {

// The path of a text given as it is (a folder option, or a name inside the tree).
std::filesystem::path PathOf(std::string_view text);

// The path in the system's encoding (the real characters) of a GBK name, in a client folder
// or in the tree; empty when the name has no such form.
std::filesystem::path RealPathOf(std::string_view gbk);

// The GBK text of a path of a client folder, folders separated by "/". False when a
// character has no form in code page 936 (the updater could never name that file).
bool NativeName(const std::filesystem::path& path, std::string* text);

// The bytes of a path, for the library's file functions.
std::string Native(const std::filesystem::path& path);

// A message for the console: on Linux, GBK names in it are shown as UTF-8 (a text that is
// UTF-8 already stays as it is); on Windows the console takes the ANSI code page as it is.
std::string ConsoleText(std::string_view text);

}  // namespace upd::publisher
