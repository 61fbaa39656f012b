// Resource archives (".pak"): the 32-byte header and the 16-byte index entries the updater
// knows, the in-place merge of an archive update file, and a writer for such files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace upd {

constexpr std::size_t kArchiveHeaderSize = 32;
constexpr std::size_t kArchiveIndexEntrySize = 16;
// Update files keep their data right after the header; the rebasing relies on it.
constexpr std::uint32_t kArchiveUpdateDataOffset = 32;
// Largest merged table, counted as the sum of both tables before duplicates are removed.
constexpr std::uint32_t kMaxArchiveEntries = 2004800;

struct ArchiveHeader {
  std::uint32_t firstWord = 0;  // not interpreted
  std::uint32_t entryCount = 0;
  std::uint32_t indexOffset = 0;
  std::uint32_t dataOffset = 0;
  std::array<char, 16> rest{};  // not interpreted
};

struct ArchiveIndexEntry {
  std::uint32_t key = 0;
  std::uint32_t offset = 0;
  std::uint32_t value2 = 0;  // carried unchanged
  std::uint32_t value3 = 0;  // carried unchanged
};

bool DecodeArchiveHeader(std::string_view bytes, ArchiveHeader& header);
std::string EncodeArchiveHeader(const ArchiveHeader& header);
// `count` entries from `bytes` (which must hold exactly count * 16 bytes).
bool DecodeArchiveIndex(std::string_view bytes, std::vector<ArchiveIndexEntry>& table);
std::string EncodeArchiveIndex(const std::vector<ArchiveIndexEntry>& table);

// The merged table: each update entry replaces the offset and values of the archive entry
// with the same key, or goes in before the first greater key; update offsets get `rebase`
// added (mod 2^32). Linear when the archive table is in ascending key order; otherwise it
// falls back to MergeIndexTablesByScan, whose result it equals by definition.
std::vector<ArchiveIndexEntry> MergeIndexTables(const std::vector<ArchiveIndexEntry>& archive,
                                                const std::vector<ArchiveIndexEntry>& update,
                                                std::uint32_t rebase);
// The reference: every update entry scans the merged table from its first entry.
std::vector<ArchiveIndexEntry> MergeIndexTablesByScan(const std::vector<ArchiveIndexEntry>& archive,
                                                      const std::vector<ArchiveIndexEntry>& update,
                                                      std::uint32_t rebase);

// The header of the archive file at `path`; false when it cannot be read.
bool ReadArchiveHeader(const std::string& path, ArchiveHeader& header);

// Whether MergeArchive would take the update: both files read and checked, neither changed.
bool CanMergeArchive(const std::string& archivePath, const std::string& updatePath);

// Merges the update file into the archive in place: appends the update's data area, then the
// merged table, then (after the table is on disk) rewrites the header to name it. Every
// count, offset and size of both files is checked against their lengths first; a refused or
// failed merge leaves the archive's header and table as they were.
bool MergeArchive(const std::string& archivePath, const std::string& updatePath);

// Undoes a merge: the header names the table it named before (a merge leaves that table and
// the items it indexes where they were). The header is rewritten in place and flushed; false
// when the archive cannot be read or written, or the old table does not fit in it.
bool RestoreArchiveTable(const std::string& archivePath, std::uint32_t indexOffset,
                         std::uint32_t entryCount);

// One item of an archive the writer makes.
struct ArchiveItem {
  std::uint32_t key = 0;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;
  std::string data;
};

// Writes an archive (or archive update file): header, the items' data in ascending key
// order from offset 32, then the index. False on duplicate keys or a failed write (the
// half-written file is removed).
bool WriteArchive(const std::string& path, std::uint32_t firstWord, std::vector<ArchiveItem> items);

}  // namespace upd
