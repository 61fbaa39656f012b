// The files of a server tree: their names, and whole-file reads, writes and CRCs, shared by
// publishing a tree and checking one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "index/index_pack.h"
#include "index/release_signature.h"

namespace upd::publisher {

constexpr const char* kServerList = "update2.ini";
constexpr const char* kIncrement = "increment.txt";
constexpr const char* kContainer = "index.dat";
// No descriptor or list of a tree is larger than an index may be.
constexpr std::uintmax_t kMaxListSize = kMaxIndexFileSize;

// Reads a whole file of at most `cap` bytes; false with the reason in `why`.
bool ReadAll(const std::filesystem::path& path, std::uintmax_t cap, std::string* bytes,
             std::string* why);
// Writes (replacing) a whole file; false when any byte could not be written.
bool WriteAll(const std::filesystem::path& path, const std::string& bytes);
// The CRC of a whole file; false when it cannot be opened or read to its end.
bool CrcOf(const std::filesystem::path& path, std::uint32_t* crc);

// The signature file `name` + ".sig" below `tree`, read and parsed (not checked against a
// key); false with the reason in `why`, "missing" when there is no such file.
bool ReadSignature(const std::filesystem::path& tree, const std::string& name, std::string* text,
                   ReleaseSignature* signature, std::string* why);

}  // namespace upd::publisher
