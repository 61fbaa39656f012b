// The smaller forms of a published file: zstd patches against the same file of earlier
// versions in the tree, and the file compressed. Each is kept only when it saves enough to be
// worth a client's choosing it over the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/transfer_forms.h"

namespace upd::publisher {

// Files above this get no patch nor compressed form, and are no patch base: the client maps
// the result (and a patch's base) into a 32-bit address space while it decodes one.
constexpr std::uint64_t kMaxPatchedFileSize = 512u * 1024 * 1024;
// A patch is kept below half the file; a compressed form at 90 % of it or less.
constexpr std::uint64_t kPatchKeptPercent = 50;
constexpr std::uint64_t kCompressedKeptPercent = 90;
// zstd's optimal parsers (levels 16 and up) index only the last 32 MiB or so of a patch's
// reference and then miss most long-distance matches: a pair above kHighLevelBytes is encoded
// at a lazy level, which finds them all.
constexpr std::uint64_t kHighLevelBytes = 32u * 1024 * 1024;
constexpr int kHighLevel = 19;
constexpr int kLargeFileLevel = 9;
int LevelFor(std::uint64_t bytes);

// One zstd frame of `data`: with a reference, a patch in long-distance mode whose window
// reaches from the result's end back to the reference's start; without, the data
// compressed. None when zstd fails or the window would exceed what the client decodes.
std::optional<std::string> EncodeFrame(std::string_view data, std::string_view reference,
                                       int level);

// Decodes `frame` against `reference` and checks the result's size and CRC; the reason when
// it does not give them.
std::string CheckFrame(std::string_view frame, std::string_view reference, std::uint32_t size,
                       std::uint32_t crc);

// Where earlier copies of a file lie: the tree's base folders of the last versions, newest
// first.
struct EarlierCopy {
  std::filesystem::path path;
  std::int32_t version = 0;
};

struct FormsRequest {
  std::filesystem::path served;      // the file's copy in the new base folder
  std::vector<EarlierCopy> earlier;  // candidates for patch bases
  bool compress = false;
  bool hash = false;  // signed: digests of the bases and the forms
};

// Writes the forms beside `served` ("<name>.<CRC>.patch", "<name>.zst") and returns what the
// index lists for them. `data` is the file's bytes, at most kMaxPatchedFileSize. A form that cannot
// be made or written is left out: the file itself stays whole in the tree.
TransferForms WriteForms(const FormsRequest& request, std::string_view data, std::uint32_t crc);

// What is wrong with the forms listed for a file of `size` bytes and CRC `crc` whose copy is
// `served`: each form must be there with its listed size and CRC (and SHA-256 when `hash`),
// and decode to the file; a patch against the earlier copy of the same path (`earlier`) that
// is its base. One text per fault, naming the form's file.
std::vector<std::string> CheckForms(const TransferForms& forms, const std::filesystem::path& served,
                                    const std::vector<std::filesystem::path>& earlier,
                                    std::uint32_t size, std::uint32_t crc, bool hash);

}  // namespace upd::publisher
