// The smaller forms of a file a server may offer beside the whole file, named by optional
// keys of its index section (older updaters ignore them and fetch the whole file):
//   "Patch1" ... "Patch8" (numbered without gaps) = <base size>,<base CRC>,<patch size>,<patch CRC>
//                           [,<base SHA-256>,<patch SHA-256>]  (signed trees)
//     a zstd frame that rebuilds the file from the installed copy whose size and CRC (and
//     SHA-256) are the base's; the server keeps it as "<FileName>.<base CRC, 8 hex>.patch".
//   "Compressed" = <size>,<CRC>[,<SHA-256>]
//     the file as a zstd frame, kept as "<FileName>.zst".
// Sizes and CRCs are decimal (as "FileSize" and "CRC"), digests 64 hex digits. A value that
// does not read is as if the key were missing: the file still comes whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/profile_reader.h"

namespace upd {

constexpr std::size_t kMaxPatchesPerFile = 8;
constexpr const char* kPatchKeyPrefix = "Patch";  // "Patch1" ... "Patch8"
constexpr const char* kCompressedKey = "Compressed";
constexpr const char* kPatchSuffix = ".patch";
constexpr const char* kCompressedSuffix = ".zst";
// Room for the longest value (six fields) read from an index.
constexpr std::size_t kTransferFormTextSize = 200;

// A file on the server: its size, CRC-32 and, in signed trees, SHA-256 (hex; else empty).
struct ServedBytes {
  std::uint32_t size = 0;
  std::uint32_t crc = 0;
  std::string sha256;
  bool operator==(const ServedBytes& o) const {
    return size == o.size && crc == o.crc && sha256 == o.sha256;
  }
};

struct FilePatch {
  ServedBytes base;  // the installed file it applies to
  ServedBytes patch;
  bool operator==(const FilePatch& o) const { return base == o.base && patch == o.patch; }
};

struct TransferForms {
  std::vector<FilePatch> patches;
  std::optional<ServedBytes> compressed;
  bool Empty() const { return patches.empty() && !compressed; }
};

// "Patch<n>", n from 1.
std::string PatchKey(std::size_t n);

std::optional<FilePatch> ParsePatchValue(std::string_view value);
std::optional<ServedBytes> ParseCompressedValue(std::string_view value);
// Values as ParsePatchValue and ParseCompressedValue read them; a patch's two digests go
// together (both or neither).
std::string FormatPatchValue(const FilePatch& patch);
std::string FormatCompressedValue(const ServedBytes& compressed);

// The forms `section` of an index names: "Patch1" on, up to the first missing key, and
// "Compressed". Values that do not read are left out.
TransferForms ReadTransferForms(ProfileReader& ini, const std::string& section);

// The patch whose base is an installed file of `size` bytes and CRC `crc`; with
// `needDigests` (a signed run) only one that carries its digests.
std::optional<std::size_t> PatchFor(const TransferForms& forms, std::uint64_t size,
                                    std::uint32_t crc, bool needDigests);

// The server's names of the forms, beside the file.
std::string PatchFileName(std::string_view fileName, std::uint32_t baseCrc);
std::string CompressedFileName(std::string_view fileName);

}  // namespace upd
