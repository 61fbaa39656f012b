#include "package/archive.h"

#include <algorithm>

#include "common/byte_io.h"
#include "env/file_io.h"

namespace upd {

bool DecodeArchiveHeader(std::string_view bytes, ArchiveHeader& header) {
  ByteReader in(bytes);
  header.firstWord = in.U32();
  header.entryCount = in.U32();
  header.indexOffset = in.U32();
  header.dataOffset = in.U32();
  std::string_view rest = in.Bytes(header.rest.size());
  // One test covers all the reads above. On false the number fields of `header` may already be
  // overwritten.
  if (!in.ok()) return false;
  std::copy(rest.begin(), rest.end(), header.rest.begin());
  return true;
}

std::string EncodeArchiveHeader(const ArchiveHeader& header) {
  ByteWriter out;
  out.U32(header.firstWord);
  out.U32(header.entryCount);
  out.U32(header.indexOffset);
  out.U32(header.dataOffset);
  out.Bytes(std::string_view(header.rest.data(), header.rest.size()));
  return out.Take();
}

bool DecodeArchiveIndex(std::string_view bytes, std::vector<ArchiveIndexEntry>& table) {
  // A size that is no whole number of entries is refused; an empty input gives an empty table.
  if (bytes.size() % kArchiveIndexEntrySize != 0) return false;
  ByteReader in(bytes);
  table.resize(bytes.size() / kArchiveIndexEntrySize);
  for (ArchiveIndexEntry& e : table) {
    e.key = in.U32();
    e.offset = in.U32();
    e.value2 = in.U32();
    e.value3 = in.U32();
  }
  return in.ok();
}

std::string EncodeArchiveIndex(const std::vector<ArchiveIndexEntry>& table) {
  // Tables reach two million entries: fill a buffer of the final size in place.
  std::string out(table.size() * kArchiveIndexEntrySize, '\0');
  char* p = out.data();
  auto put = [&p](std::uint32_t v) {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01. Four such words fill an entry, so
    // kArchiveIndexEntrySize must agree with the fields put here.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(v >> (8 * i));
  };
  for (const ArchiveIndexEntry& e : table) {
    put(e.key);
    put(e.offset);
    put(e.value2);
    put(e.value3);
  }
  return out;
}

namespace {

bool KeyLess(const ArchiveIndexEntry& a, const ArchiveIndexEntry& b) { return a.key < b.key; }

ArchiveIndexEntry Rebased(ArchiveIndexEntry e, std::uint32_t rebase) {
  e.offset += rebase;
  return e;
}

// The key is left alone: callers use this only when both keys are equal.
void TakeValues(ArchiveIndexEntry& target, const ArchiveIndexEntry& from) {
  target.offset = from.offset;
  target.value2 = from.value2;
  target.value3 = from.value3;
}

}  // namespace

// Applies the update entries one by one in their given order, each at the first key that is not
// smaller. In an unsorted table that stop may come before an equal key: 5, 9, 7 with an update for
// 7 becomes 5, 7, 9, 7. Each entry costs a scan, and an insertion moves the tail.
std::vector<ArchiveIndexEntry> MergeIndexTablesByScan(const std::vector<ArchiveIndexEntry>& archive,
                                                      const std::vector<ArchiveIndexEntry>& update,
                                                      std::uint32_t rebase) {
  std::vector<ArchiveIndexEntry> merged;
  merged.reserve(archive.size() + update.size());
  merged = archive;
  for (const ArchiveIndexEntry& raw : update) {
    ArchiveIndexEntry u = Rebased(raw, rebase);
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const ArchiveIndexEntry& e) { return e.key >= u.key; });
    if (it != merged.end() && it->key == u.key) {
      TakeValues(*it, u);
    } else {
      merged.insert(it, u);
    }
  }
  return merged;
}

// Gives the result of MergeIndexTablesByScan in a single pass when the archive table is sorted.
// Archive keys 2, 5, 9 with update keys 5, 7 give 2, 5, 7, 9, where 5 carries the update's values.
// If the archive itself repeats a key, just the first of the equal entries is changed, as in the
// scan.
std::vector<ArchiveIndexEntry> MergeIndexTables(const std::vector<ArchiveIndexEntry>& archive,
                                                const std::vector<ArchiveIndexEntry>& update,
                                                std::uint32_t rebase) {
  if (!std::is_sorted(archive.begin(), archive.end(), KeyLess)) {
    return MergeIndexTablesByScan(archive, update, rebase);
  }
  // Over a sorted table every scan stops at the lower bound of its key, and the table stays
  // sorted; so the update entries may be taken in key order, the last of equal keys winning
  // (each later one overwrites all that the earlier one set).
  std::vector<ArchiveIndexEntry> sortedUpdate = update;
  if (!std::is_sorted(sortedUpdate.begin(), sortedUpdate.end(), KeyLess)) {
    // The sort must be stable: equal keys keep their order, so the last of a run is still the one
    // that came last in the update.
    std::stable_sort(sortedUpdate.begin(), sortedUpdate.end(), KeyLess);
  }
  std::vector<ArchiveIndexEntry> merged;
  merged.reserve(archive.size() + update.size());
  std::size_t a = 0;
  for (std::size_t u = 0; u < sortedUpdate.size();) {
    // Moves to the end of the run of equal keys; the earlier ones are skipped.
    std::size_t last = u;
    while (last + 1 < sortedUpdate.size() && sortedUpdate[last + 1].key == sortedUpdate[u].key) {
      ++last;
    }
    ArchiveIndexEntry next = Rebased(sortedUpdate[last], rebase);
    while (a < archive.size() && archive[a].key < next.key) merged.push_back(archive[a++]);
    if (a < archive.size() && archive[a].key == next.key) {
      merged.push_back(archive[a++]);
      TakeValues(merged.back(), next);
    } else {
      merged.push_back(next);
    }
    u = last + 1;
  }
  // Archive entries above the largest update key follow unchanged.
  merged.insert(merged.end(), archive.begin() + static_cast<std::ptrdiff_t>(a), archive.end());
  return merged;
}

namespace {

struct OpenArchive {
  UniqueStdFile file;
  std::uint64_t length = 0;
  ArchiveHeader header;
  std::vector<ArchiveIndexEntry> table;
};

// Reads and checks the header and the table against the file's real length.
bool ReadArchive(const std::string& path, const char* mode, OpenArchive& out) {
  out.file = OpenFile(path, mode);
  if (!out.file.IsValid() || !FileLength(out.file.Get(), out.length)) return false;
  std::string bytes(kArchiveHeaderSize, '\0');
  if (!SeekTo(out.file.Get(), 0) || !ReadExact(out.file.Get(), bytes.data(), bytes.size()) ||
      !DecodeArchiveHeader(bytes, out.header)) {
    return false;
  }
  const ArchiveHeader& h = out.header;
  // Computed in 64 bits, because a large count would wrap in 32: 0x10000000 entries of 16 bytes
  // would come to 0 and pass the length test.
  std::uint64_t tableEnd =
      std::uint64_t{h.indexOffset} + std::uint64_t{h.entryCount} * kArchiveIndexEntrySize;
  // These limits come before the table is allocated, so a damaged count cannot ask for more memory
  // than the file's length justifies.
  if (h.indexOffset < h.dataOffset || tableEnd > out.length || h.entryCount > kMaxArchiveEntries) {
    return false;
  }
  std::string table(std::size_t{h.entryCount} * kArchiveIndexEntrySize, '\0');
  return SeekTo(out.file.Get(), h.indexOffset) &&
         ReadExact(out.file.Get(), table.data(), table.size()) &&
         DecodeArchiveIndex(table, out.table);
}

}  // namespace

// Decodes the header alone; its offsets and count are not compared with the file's length as
// ReadArchive does.
bool ReadArchiveHeader(const std::string& path, ArchiveHeader& header) {
  UniqueStdFile file = OpenFile(path, "rb");
  std::string bytes(kArchiveHeaderSize, '\0');
  return file.IsValid() && ReadExact(file.Get(), bytes.data(), bytes.size()) &&
         DecodeArchiveHeader(bytes, header);
}

namespace {

// Whether the update can go into the archive: every count, offset and size checked.
bool MergeFits(const OpenArchive& a, const OpenArchive& u) {
  // Counts as if no key were shared, which is the largest table the merge can produce.
  if (std::uint64_t{a.header.entryCount} + u.header.entryCount > kMaxArchiveEntries) return false;
  if (u.table.empty()) return true;
  // MergeArchive subtracts this same constant when it rebases, so any other data offset would
  // shift every item.
  if (u.header.dataOffset != kArchiveUpdateDataOffset) return false;
  // Every update item must lie in the update's data area, or its rebased offset points
  // elsewhere in the archive.
  for (const ArchiveIndexEntry& e : u.table) {
    // An offset equal to indexOffset is allowed: WriteArchive gives it to a last item without
    // data.
    if (e.offset < u.header.dataOffset || e.offset > u.header.indexOffset) return false;
  }
  // Cannot go below zero, since ReadArchive refuses an indexOffset smaller than dataOffset.
  const std::uint64_t dataLength = u.header.indexOffset - u.header.dataOffset;
  const std::uint64_t mergedMax = std::uint64_t{a.header.entryCount} + u.header.entryCount;
  // Offsets are 32-bit: the grown archive must stay addressable.
  return a.length + dataLength + mergedMax * kArchiveIndexEntrySize <= 0xFFFFFFFFu;
}

}  // namespace

bool CanMergeArchive(const std::string& archivePath, const std::string& updatePath) {
  OpenArchive a;
  OpenArchive u;
  return ReadArchive(archivePath, "rb", a) && ReadArchive(updatePath, "rb", u) && MergeFits(a, u);
}

// Repeats all the checks of CanMergeArchive on the files it opens itself. An update without
// entries succeeds and leaves the archive untouched.
bool MergeArchive(const std::string& archivePath, const std::string& updatePath) {
  OpenArchive a;
  OpenArchive u;
  if (!ReadArchive(archivePath, "r+b", a) || !ReadArchive(updatePath, "rb", u)) return false;
  if (!MergeFits(a, u)) return false;
  if (u.table.empty()) return true;
  const std::uint64_t oldLength = a.length;
  const std::uint64_t dataLength = u.header.indexOffset - u.header.dataOffset;

  // Turns an offset in the update into one in the grown archive. With an old length of 10000, an
  // item 100 bytes into the update's data lands at 10100. The arithmetic is unsigned, so a wrap
  // here is undone when Rebased adds the offset.
  const std::uint32_t rebase = static_cast<std::uint32_t>(oldLength) - kArchiveUpdateDataOffset;
  std::vector<ArchiveIndexEntry> merged = MergeIndexTables(a.table, u.table, rebase);
  // Both tables are merged by now; giving their memory back first lowers the peak while the
  // encoded copy is built.
  a.table.clear();
  a.table.shrink_to_fit();
  u.table.clear();
  u.table.shrink_to_fit();

  BlockBuffer buffer;
  std::string table = EncodeArchiveIndex(merged);
  ArchiveHeader header = a.header;
  // The new table follows the appended data. The old table stays where it was as unused bytes, so
  // each merge grows the file by the new data and a whole table.
  header.indexOffset = static_cast<std::uint32_t>(oldLength + dataLength);
  header.entryCount = static_cast<std::uint32_t>(merged.size());
  std::string headerBytes = EncodeArchiveHeader(header);
  // The new table is complete on disk before the header names it: a crash in between leaves
  // the old header, table and items intact.
  return SeekTo(u.file.Get(), u.header.dataOffset) && SeekTo(a.file.Get(), oldLength) &&
         CopyBytes(u.file.Get(), a.file.Get(), dataLength, buffer) &&
         WriteExact(a.file.Get(), table.data(), table.size()) && FlushToDisk(a.file.Get()) &&
         SeekTo(a.file.Get(), 0) &&
         WriteExact(a.file.Get(), headerBytes.data(), headerBytes.size()) &&
         FlushToDisk(a.file.Get()) && std::fclose(a.file.Release()) == 0;
}

bool RestoreArchiveTable(const std::string& archivePath, std::uint32_t indexOffset,
                         std::uint32_t entryCount) {
  OpenArchive a;
  if (!ReadArchive(archivePath, "r+b", a)) return false;
  const std::uint64_t tableEnd =
      std::uint64_t{indexOffset} + std::uint64_t{entryCount} * kArchiveIndexEntrySize;
  if (indexOffset < a.header.dataOffset || tableEnd > a.length) return false;
  ArchiveHeader header = a.header;
  header.indexOffset = indexOffset;
  header.entryCount = entryCount;
  const std::string bytes = EncodeArchiveHeader(header);
  return SeekTo(a.file.Get(), 0) && WriteExact(a.file.Get(), bytes.data(), bytes.size()) &&
         FlushToDisk(a.file.Get()) && std::fclose(a.file.Release()) == 0;
}

bool WriteArchive(const std::string& path, std::uint32_t firstWord,
                  std::vector<ArchiveItem> items) {
  // Sorted keys put duplicates side by side for the next check, and give a table that
  // MergeIndexTables can take without sorting.
  std::sort(items.begin(), items.end(),
            [](const ArchiveItem& x, const ArchiveItem& y) { return x.key < y.key; });
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i].key == items[i - 1].key) return false;
  }
  ByteWriter data;
  std::vector<ArchiveIndexEntry> table;
  for (const ArchiveItem& item : items) {
    // Offsets count from the start of the file. Items of 10 and 5 bytes start at
    // kArchiveHeaderSize and 10 bytes later, and the table follows 15 bytes after the header.
    table.push_back({item.key, static_cast<std::uint32_t>(kArchiveHeaderSize + data.size()),
                     item.value2, item.value3});
    data.Bytes(item.data);
  }
  ArchiveHeader header;
  header.firstWord = firstWord;
  header.entryCount = static_cast<std::uint32_t>(table.size());
  header.dataOffset = kArchiveUpdateDataOffset;
  header.indexOffset = static_cast<std::uint32_t>(kArchiveHeaderSize + data.size());
  std::string bytes = EncodeArchiveHeader(header) + data.Take() + EncodeArchiveIndex(table);
  UniqueStdFile out = OpenFile(path, "wb");
  if (!out.IsValid()) return false;
  bool ok = WriteExact(out.Get(), bytes.data(), bytes.size());
  // The close is evaluated first, so it happens even after a failed write. Its result counts too,
  // because buffered bytes may reach the disk only then.
  ok = std::fclose(out.Release()) == 0 && ok;
  // A partly written archive is not left behind.
  if (!ok) RemoveFile(path);
  return ok;
}

}  // namespace upd
