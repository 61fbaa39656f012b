// File names as the updater sees them: texts in the system's ANSI code page (GBK on the
// target systems). On Windows std::filesystem speaks UTF-16 and its narrow strings are not
// that code page, so every name passes through here; elsewhere the bytes stay as they are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace upd::publisher {

// The path of an ANSI text (a folder option, or a name read from a tree).
std::filesystem::path PathOf(std::string_view text);

// The ANSI text of a path, folders separated by "/". False when a character has no form in
// the code page (the updater could never name that file).
bool NativeName(const std::filesystem::path& path, std::string* text);

// The ANSI text of a path built from ANSI texts, for the library's file functions.
std::string Native(const std::filesystem::path& path);

}  // namespace upd::publisher
