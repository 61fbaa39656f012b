// File names as the updater sees them: texts in code page 936 (GBK). The client folder is
// read in the system's encoding (Windows: UTF-16 through the ANSI code page; elsewhere
// UTF-8) and every name passes through here; the tree holds the names as GBK bytes, so a
// tree written on Linux and served from there answers the bytes clients ask for.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace upd::publisher {

// The path of a text given as it is (a folder option, or a name inside the tree).
std::filesystem::path PathOf(std::string_view text);

// The path in the system's encoding of a GBK name read from a client folder; empty when
// the name has no such form.
std::filesystem::path ClientPathOf(std::string_view gbk);

// The GBK text of a path of a client folder, folders separated by "/". False when a
// character has no form in code page 936 (the updater could never name that file).
bool NativeName(const std::filesystem::path& path, std::string* text);

// The bytes of a path, for the library's file functions.
std::string Native(const std::filesystem::path& path);

}  // namespace upd::publisher
