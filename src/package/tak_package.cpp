#include "package/tak_package.h"

#include "common/byte_io.h"
#include "common/text.h"
#include "env/file_io.h"
#include "env/path_rules.h"
#include "index/crc32.h"
#include "index/file_crc.h"
#include "package/archive.h"

namespace upd {

// The header is eight 32-bit words and 16 more bytes, 48 in all. The magic is stored here without
// being compared.
bool DecodeTakHeader(std::string_view bytes, TakHeader& header) {
  ByteReader in(bytes);
  header.magic = in.U32();
  header.entryCount = in.U32();
  header.entryTableOffset = in.U32();
  header.dataOffset = in.U32();
  header.trailerOffset = in.U32();
  header.trailerCount = in.U32();
  // The word at offset 24 is read and dropped so that the version comes from offset 28.
  in.U32();
  header.version = in.U32();
  in.Skip(16);
  return in.ok();
}

std::string EncodeTakHeader(const TakHeader& header) {
  ByteWriter out;
  out.U32(header.magic);
  out.U32(header.entryCount);
  out.U32(header.entryTableOffset);
  out.U32(header.dataOffset);
  out.U32(header.trailerOffset);
  out.U32(header.trailerCount);
  out.U32(0);
  out.U32(header.version);
  out.Bytes(std::string(16, '\0'));
  return out.Take();
}

// A record is five 32-bit words and the 100-byte name field, 120 bytes. On failure the numbers may
// already be overwritten, but the name is left as it was.
bool DecodeTakEntry(std::string_view bytes, TakEntry& entry) {
  ByteReader in(bytes);
  entry.size = in.U32();
  entry.crc = in.U32();
  entry.offset = in.U32();
  entry.kind = in.U32();
  entry.deferred = in.U32();
  std::string_view field = in.Bytes(kTakNameSize);
  // The name ends at the first zero and the rest of the field is ignored: for "a.txt" the zero is
  // at index 5 and five characters are kept.
  std::size_t end = field.find('\0');
  if (!in.ok() || end == std::string_view::npos) return false;
  entry.name.assign(field.substr(0, end));
  return true;
}

// Has to produce exactly kTakEntrySize bytes, because Open finds record i at i * 120 in the table.
std::string EncodeTakEntry(const TakEntry& entry) {
  ByteWriter out;
  out.U32(entry.size);
  out.U32(entry.crc);
  out.U32(entry.offset);
  out.U32(entry.kind);
  out.U32(entry.deferred);
  out.FixedText(entry.name, kTakNameSize);
  return out.Take();
}

namespace {

bool IsSafeEntryName(std::string_view name) { return IsSafeRelativeName(name, kTakNameSize); }

// Offset 0 is where the header lies, so it cannot be the position of an entry's bytes and counts
// as no data, like kTakNoData.
bool StoresData(const TakEntry& e) {
  return e.size != 0 && e.offset != 0 && e.offset != kTakNoData;
}

// The entry's source file positioned at its bytes: the package's own open file when the
// entry lives there, else `opened`. Null when it cannot be opened or positioned.
std::FILE* SourceAt(const TakEntry& entry, std::FILE* own, const std::string& ownPath,
                    UniqueStdFile& opened) {
  // The caller owns `opened`, which keeps a newly opened file alive while it is being read. The
  // package's own file is shared between entries, so its position means nothing until the seek
  // below.
  std::FILE* in = own;
  // The paths are compared exactly. Another spelling of the same path only costs a second open.
  if (in == nullptr || entry.sourcePath != ownPath) {
    opened = OpenFile(entry.sourcePath, "rb");
    in = opened.Get();
  }
  return in != nullptr && SeekTo(in, entry.sourceOffset) ? in : nullptr;
}

// Streams the entry's bytes to `out`: from memory, or from its source file.
bool CopyEntryData(const TakEntry& entry, std::FILE* own, const std::string& ownPath,
                   std::FILE* out, BlockBuffer& buffer) {
  // Loaded bytes win over the source file, which is not touched then.
  if (entry.loaded) return WriteExact(out, entry.data.data(), entry.data.size());
  // An entry without data succeeds with nothing written, which is how Extract comes to leave an
  // empty file.
  if (entry.sourcePath.empty()) return true;
  UniqueStdFile opened;
  std::FILE* in = SourceAt(entry, own, ownPath, opened);
  return in != nullptr && CopyBytes(in, out, entry.size, buffer);
}

}  // namespace

void CTakPackage::Reset() {
  entries_.clear();
  trailers_.clear();
  hasHeader_ = false;
  header_ = TakHeader();
  path_.clear();
  file_.Reset();
}

void CTakPackage::SetVersion(std::uint32_t version) {
  // Without this flag Version() would return 0, and Write takes the version it stores from there.
  // Reset clears it, so the version must be set after a Reset.
  hasHeader_ = true;
  header_.version = version;
}

// The pointer refers to the entry inside the map. It survives inserting other names, but not
// Reset, nor Open, which starts with a Reset.
TakEntry* CTakPackage::Find(std::string_view name) {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

// The package is emptied first and its members are filled only after the header and tables have
// passed their checks, so a failed Open leaves it empty, not half read.
bool CTakPackage::Open(const std::string& path, bool lazy) {
  Reset();
  UniqueStdFile file = OpenFile(path, "rb");
  std::uint64_t length = 0;
  if (!file.IsValid() || !FileLength(file.Get(), length) || !SeekTo(file.Get(), 0)) return false;
  std::string bytes(kTakHeaderSize, '\0');
  TakHeader header;
  if (!ReadExact(file.Get(), bytes.data(), bytes.size()) || !DecodeTakHeader(bytes, header) ||
      header.magic != kTakMagic) {
    return false;
  }
  // Tables are checked against the real length before anything is allocated for them.
  std::uint64_t trailerBytes = std::uint64_t{header.trailerCount} * kTakTrailerSize;
  // The products are taken in 64 bits: 40,000,000 entries would need 4,800,000,000 bytes, which
  // wraps in 32 bits and could then pass the length check.
  std::uint64_t tableBytes = std::uint64_t{header.entryCount} * kTakEntrySize;
  if (header.trailerOffset + trailerBytes > length ||
      header.entryTableOffset + tableBytes > length) {
    return false;
  }
  std::string trailers(static_cast<std::size_t>(trailerBytes), '\0');
  std::string table(static_cast<std::size_t>(tableBytes), '\0');
  if (!SeekTo(file.Get(), header.trailerOffset) ||
      !ReadExact(file.Get(), trailers.data(), trailers.size()) ||
      !SeekTo(file.Get(), header.entryTableOffset) ||
      !ReadExact(file.Get(), table.data(), table.size())) {
    return false;
  }
  EntryMap entries;
  for (std::size_t i = 0; i < header.entryCount; ++i) {
    TakEntry e;
    if (!DecodeTakEntry(std::string_view(table).substr(i * kTakEntrySize, kTakEntrySize), e) ||
        !IsSafeEntryName(e.name)) {
      return false;
    }
    if (StoresData(e)) {
      if (std::uint64_t{e.offset} + e.size > length) return false;
      e.sourcePath = path;
      e.sourceOffset = e.offset;
    }
    entries[e.name] = std::move(e);  // of two records with one name the later wins
  }
  for (std::size_t i = 0; i < header.trailerCount; ++i) {
    trailers_.push_back(trailers.substr(i * kTakTrailerSize, kTakTrailerSize));
  }
  entries_ = std::move(entries);
  header_ = header;
  hasHeader_ = true;
  path_ = path;
  file_ = std::move(file);
  // The path and the open file are already in place here, so LoadData reads through that one
  // handle instead of opening the package again for each entry.
  if (!lazy) {
    for (auto& [name, entry] : entries_) {
      if (!LoadData(entry)) {
        Reset();
        return false;
      }
    }
  }
  return true;
}

bool CTakPackage::LoadData(TakEntry& entry) {
  if (entry.loaded || entry.sourcePath.empty()) return true;
  UniqueStdFile opened;
  std::FILE* in = SourceAt(entry, file_.Get(), path_, opened);
  // The bytes are read into a local string first, so a failed read leaves the entry unloaded and
  // still pointing at its source.
  std::string data(entry.size, '\0');
  if (in == nullptr || !ReadExact(in, data.data(), data.size())) {
    return false;
  }
  entry.data = std::move(data);
  entry.loaded = true;
  return true;
}

bool CTakPackage::Extract(const std::string& path, const TakEntry& entry) const {
  UniqueStdFile out = OpenFile(path, "wb");
  if (!out.IsValid()) return false;
  BlockBuffer buffer;
  bool ok = CopyEntryData(entry, file_.Get(), path_, out.Get(), buffer);
  // The close comes first in the expression so that it runs even after a failed copy. Its result
  // counts because buffered bytes may only reach the disk, or fail to, at this point.
  ok = std::fclose(out.Release()) == 0 && ok;
  if (!ok) RemoveFile(path);
  return ok;
}

void CTakPackage::Insert(TakEntry entry) {
  std::string name = entry.name;
  entries_[name] = std::move(entry);
}

// Writes the data in name order from `position` on and records where each entry landed. With
// entries of 10 and 5 bytes after the 48-byte header, the offsets are 48 and 58 and `position`
// ends at 63, where the table will start.
bool CTakPackage::WriteEntries(std::FILE* out, std::uint64_t& position) {
  BlockBuffer buffer;
  for (auto& [name, e] : entries_) {
    if (!e.HasData()) {
      e.offset = kTakNoData;
      continue;
    }
    // For loaded entries the real length of the data counts and replaces the size field. The CRC
    // field is written as it stands, so whoever changes the data must also set the CRC.
    std::uint64_t size = e.loaded ? e.data.size() : e.size;
    // Offsets are 32-bit and 0xFFFFFFFF means "no data": the package must stay below it.
    if (position + size >= kTakNoData || size > 0xFFFFFFFFu) return false;
    if (!CopyEntryData(e, nullptr, std::string(), out, buffer)) return false;
    e.size = static_cast<std::uint32_t>(size);
    e.offset = static_cast<std::uint32_t>(position);
    position += size;
  }
  return true;
}

// A package opened lazily cannot be written over its own path while it has entries with data; one
// whose data is all loaded can. If writing fails, the package is no longer open, but its entries
// still name their old sources.
bool CTakPackage::Write(const std::string& path) {
  for (const auto& [name, e] : entries_) {
    // Sources are read while the output is written: one must not be the output itself
    // (compared as Windows compares names).
    if (!IsSafeEntryName(name) || (!e.loaded && EqualsNoCase(e.sourcePath, path))) return false;
  }
  file_.Reset();
  path_.clear();
  UniqueStdFile out = OpenFile(path, "w+b");
  if (!out.IsValid()) return false;
  TakHeader header;
  header.version = Version();
  // The offsets are known only after the data is written, so zeros hold the header's place until
  // the end. A file cut off before that has no magic, and Open refuses it.
  std::string zeros(kTakHeaderSize, '\0');
  std::uint64_t position = kTakHeaderSize;
  bool ok = WriteExact(out.Get(), zeros.data(), zeros.size()) && WriteEntries(out.Get(), position);
  if (ok) {
    header.dataOffset = kTakHeaderSize;
    header.entryTableOffset = static_cast<std::uint32_t>(position);
    header.entryCount = static_cast<std::uint32_t>(entries_.size());
    std::string table;
    for (const auto& [name, e] : entries_) table += EncodeTakEntry(e);
    for (const std::string& t : trailers_) table += t;
    position += table.size();
    // Trailers follow the table directly: a table at 63 with two entries puts them at 63 + 240 =
    // 303.
    header.trailerOffset = header.entryTableOffset + header.entryCount * kTakEntrySize;
    header.trailerCount = static_cast<std::uint32_t>(trailers_.size());
    std::string headerBytes = EncodeTakHeader(header);
    // The end position is tested before the table and the real header are written, so the 32-bit
    // offsets stored in them have not wrapped. The flush brings out write errors while the file
    // can still be deleted.
    ok = position < kTakNoData && WriteExact(out.Get(), table.data(), table.size()) &&
         SeekTo(out.Get(), 0) && WriteExact(out.Get(), headerBytes.data(), headerBytes.size()) &&
         std::fflush(out.Get()) == 0;
  }
  if (!ok) {
    // The file is closed first, since Windows does not normally delete a file that is still open
    // through such a handle.
    out.Reset();
    RemoveFile(path);
    return false;
  }
  // The entries' bytes now live in the new file.
  for (auto& [name, e] : entries_) {
    e.sourcePath = StoresData(e) ? path : std::string();
    e.sourceOffset = e.offset;
  }
  header_ = header;
  hasHeader_ = true;
  path_ = path;
  file_ = std::move(out);
  return true;
}

bool CTakPackage::BuildFromFiles(const std::string& path, std::uint32_t version,
                                 const std::vector<PackageFileRecord>& records) {
  Reset();
  {
    // The block closes this handle before Write opens the same path for output. Returning early
    // leaves this object empty, just as a finished build does, so the caller must Open the package
    // to read it.
    UniqueStdFile existing = OpenFile(path, "rb");
    std::string bytes(kTakHeaderSize, '\0');
    TakHeader header;
    if (existing.IsValid() && ReadExact(existing.Get(), bytes.data(), bytes.size()) &&
        DecodeTakHeader(bytes, header) && header.version == version) {
      return true;
    }
  }
  SetVersion(version);
  for (const PackageFileRecord& r : records) {
    std::string_view name = TextOf(r.name);
    // A name that cannot be stored as it is fails the build rather than being cut.
    if (!IsSafeEntryName(name)) {
      Reset();
      return false;
    }
    std::string source = JoinPath(TextOf(r.directory), name);
    UniqueStdFile in = OpenFile(source, "rb");
    std::uint64_t length = 0;
    if (!in.IsValid() || !FileLength(in.Get(), length)) continue;
    if (length >= kTakNoData) {
      Reset();
      return false;
    }
    TakEntry e;
    e.name.assign(name);
    e.size = static_cast<std::uint32_t>(length);
    e.crc = ParseCrcText(TextOf(r.crc));
    e.kind = static_cast<std::uint32_t>(r.fileType);
    e.deferred = static_cast<std::uint32_t>(r.fileRelate);
    e.sourcePath = source;
    // Only the path is kept; the file is closed at the end of this pass and opened again by Write.
    // Of two records with one name, the later one replaces the earlier.
    Insert(std::move(e));
  }
  trailers_.clear();
  bool ok = Write(path);
  Reset();
  return ok;
}

bool CTakPackage::MergeArchiveEntry(const CTakPackage& from, const TakEntry& entry,
                                    const std::string& rootFolder, std::vector<std::string>* direct,
                                    std::set<std::string>& archives) {
  // The extracted copy goes to the staging folder, never beside the installed files.
  const std::string staging = JoinPath(rootFolder, "updatetmp\\");
  if (direct) {
    // Numbered in merge order: two packages may carry an archive of one name.
    std::string file =
        JoinPath(staging, "archive" + std::to_string(direct->size() + 1) + "_" + entry.name);
    CreateParentFolders(file, rootFolder.size());
    if (!from.Extract(file, entry)) {
      RemoveFile(file);
      return false;
    }
    direct->push_back(file);
    return true;
  }
  std::string temporary = JoinPath(staging, entry.name) + ".part";
  CreateParentFolders(temporary, rootFolder.size());
  if (!from.Extract(temporary, entry)) return false;
  std::string target = JoinPath(staging, entry.name);
  bool merge = IsReadableFile(target) && archives.count(entry.name) != 0;
  if (!merge) CreateParentFolders(target, rootFolder.size());
  bool ok = merge ? MergeArchive(target, temporary) : CopyWholeFile(temporary, target);
  archives.insert(entry.name);
  RemoveFile(temporary);
  return ok;
}

bool CTakPackage::MergePackages(const std::string& path, std::uint32_t version,
                                const std::vector<CTakPackage*>& packages,
                                const std::string& rootFolder, std::vector<std::string>* direct) {
  CreateParentFolders(JoinPath(rootFolder, "updatetmp\\"), rootFolder.size());
  for (const CTakPackage* p : packages) {
    if (EqualsNoCase(p->Path(), path)) return false;  // creating the output would cut an input
  }
  Reset();
  bool ok = OpenFile(path, "wb").IsValid();
  SetVersion(version);
  std::set<std::string> archives;
  for (const CTakPackage* p : packages) {
    for (const auto& [name, entry] : p->Entries()) {
      if (!ok) break;
      if (entry.kind == kTakKindArchive) {
        ok = MergeArchiveEntry(*p, entry, rootFolder, direct, archives);
      } else {
        Insert(entry);  // bytes stay in the source package until Write streams them
      }
    }
  }
  for (const std::string& name : archives) {
    if (!ok) break;
    std::string file = JoinPath(JoinPath(rootFolder, "updatetmp\\"), name);
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
    ok = FileSizeAndCrc(file.c_str(), &length, &crc) && length < kTakNoData;
    TakEntry e;
    e.name = name;
    e.size = static_cast<std::uint32_t>(length);
    e.crc = crc;
    e.kind = kTakKindArchive;
    e.sourcePath = file;
    if (ok) Insert(std::move(e));
  }
  trailers_.clear();
  ok = ok && Write(path);
  Reset();
  if (!ok) {
    RemoveFile(path);
    if (direct) {
      for (const std::string& file : *direct) RemoveFile(file);
      direct->clear();
    }
  }
  return ok;
}

}  // namespace upd
