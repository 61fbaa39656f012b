// Update packages (".tak"): a flat container of named files with a CRC per file. Base and
// update packages both use it. CTakPackage reads them lazily and writes, builds and merges
// them, streaming every entry's bytes from its source so no package is held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/std_file.h"

namespace upd {

constexpr std::size_t kTakHeaderSize = 48;
constexpr std::size_t kTakEntrySize = 120;
constexpr std::size_t kTakNameSize = 100;  // 99 characters and the terminator
constexpr std::size_t kTakTrailerSize = 128;
constexpr std::uint32_t kTakMagic = 0x004B4154;  // 'T' 'A' 'K' 0
constexpr std::uint32_t kTakNoData = 0xFFFFFFFF;

// Where an entry is installed (TakEntry::kind; other values: the installation folder).
enum TakKind : std::uint32_t { kTakKindPak = 1, kTakKindArchive = 2, kTakKindResource = 3 };

struct TakHeader {
  std::uint32_t magic = kTakMagic;
  std::uint32_t entryCount = 0;
  std::uint32_t entryTableOffset = 0;
  std::uint32_t dataOffset = 0;
  std::uint32_t trailerOffset = 0;
  std::uint32_t trailerCount = 0;
  std::uint32_t version = 0;  // at offset 28; the reserved words around it are written as 0
};

struct TakEntry {
  std::uint32_t size = 0;
  std::uint32_t crc = 0;
  std::uint32_t offset = 0;
  std::uint32_t kind = kTakKindPak;
  std::uint32_t deferred = 0;
  std::string name;

  // The entry's bytes: loaded into `data`, or `size` bytes at `sourceOffset` of the file
  // `sourcePath` (the package it was read from, or an installed file). Neither: no data.
  bool loaded = false;
  std::string data;
  std::string sourcePath;
  std::uint64_t sourceOffset = 0;

  bool HasData() const { return loaded || !sourcePath.empty(); }
};

bool DecodeTakHeader(std::string_view bytes, TakHeader& header);
std::string EncodeTakHeader(const TakHeader& header);
// Fails when the name has no terminating zero within its 100 bytes.
bool DecodeTakEntry(std::string_view bytes, TakEntry& entry);
std::string EncodeTakEntry(const TakEntry& entry);

// One installed file a base package is built from (552 bytes, the index processing's
// record of a file section whose "Belong" is "-1").
struct PackageFileRecord {
  char name[260] = {};          // "FileName", or the archive name of a "Package(...)" file
  char directory[260] = {};     // expanded "LocalPath"; the file is directory + name
  char crc[20] = {};            // decimal CRC text
  std::uint32_t fileSize = 0;   // not used here
  std::int32_t fileType = 0;    // becomes the entry's kind
  std::int32_t fileRelate = 0;  // becomes the entry's deferred flag
};
static_assert(sizeof(PackageFileRecord) == 552, "record layout");

class CTakPackage {
 public:
  using EntryMap = std::map<std::string, TakEntry>;  // byte-wise unsigned name order

  CTakPackage() = default;
  ~CTakPackage() { Reset(); }
  CTakPackage(const CTakPackage&) = delete;
  CTakPackage& operator=(const CTakPackage&) = delete;

  // Reads the header, the trailer and the entry table, checking every count, offset, size
  // and name against the file; the file stays open. Without `lazy` all data is loaded too.
  bool Open(const std::string& path, bool lazy);
  void Reset();

  bool IsOpen() const { return file_.IsValid(); }
  const std::string& Path() const { return path_; }
  std::uint32_t Version() const { return hasHeader_ ? header_.version : 0; }
  // The version a later Write stores (a package made from scratch).
  void SetVersion(std::uint32_t version);
  const EntryMap& Entries() const { return entries_; }
  TakEntry* Find(std::string_view name);
  std::size_t TrailerCount() const { return trailers_.size(); }

  // Reads the entry's bytes into memory unless loaded already or without data. False when
  // the source does not hold all `size` bytes.
  bool LoadData(TakEntry& entry);
  // Writes the entry's bytes to a new file at `path` (no data: an empty file). On failure no
  // file is left behind.
  bool Extract(const std::string& path, const TakEntry& entry) const;
  // Adds an entry; one of the same name is replaced.
  void Insert(TakEntry entry);
  // Writes every entry to a new package at `path`; it stays open for reading. On failure
  // the half-written file is deleted.
  bool Write(const std::string& path);

  // A base package of `version` from installed files (records whose file does not open are
  // skipped). An existing file at `path` with that version is kept as it is.
  bool BuildFromFiles(const std::string& path, std::uint32_t version,
                      const std::vector<PackageFileRecord>& records);
  // Applies `packages` in order into a new package; archive entries (kind 2) are merged in
  // rootFolder + "updatetmp\" and packed, or, with `direct`, left out of the package: each is
  // extracted to its own file there, listed in order for the caller to merge into
  // "pak\update.pak" by its switch. On failure the output file (and any listed file) is
  // deleted.
  bool MergePackages(const std::string& path, std::uint32_t version,
                     const std::vector<CTakPackage*>& packages, const std::string& rootFolder,
                     std::vector<std::string>* direct);

 private:
  bool WriteEntries(std::FILE* out, std::uint64_t& position);
  bool MergeArchiveEntry(const CTakPackage& from, const TakEntry& entry,
                         const std::string& rootFolder, std::vector<std::string>* direct,
                         std::set<std::string>& archives);

  EntryMap entries_;
  std::vector<std::string> trailers_;
  bool hasHeader_ = false;
  TakHeader header_;
  std::string path_;
  UniqueStdFile file_;
};

}  // namespace upd
