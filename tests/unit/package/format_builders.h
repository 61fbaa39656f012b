// Test-side builders of archive and package bytes, written field by field from the layouts,
// independent of the library's writers, so a test can pin the writers and corrupt one field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_io.h"
#include "index/crc32.h"

namespace upd::test {

struct RawArchiveEntry {
  std::uint32_t key, offset, value2, value3;
};

// Header fields by name, so a test can corrupt exactly one.
struct RawArchive {
  std::uint32_t firstWord = 0x11223344;
  std::uint32_t entryCount = 0;
  std::uint32_t indexOffset = 0;
  std::uint32_t dataOffset = 32;
  std::string rest = std::string("REST-OF-HEADER!!", 16);
  std::string data;  // the data area, starting at dataOffset
  std::vector<RawArchiveEntry> table;

  // Items laid out from offset 32, index after them; counts and offsets filled in.
  static RawArchive Make(const std::vector<std::pair<std::uint32_t, std::string>>& items) {
    RawArchive a;
    for (const auto& [key, bytes] : items) {
      a.table.push_back({key, static_cast<std::uint32_t>(32 + a.data.size()), key * 3, ~key});
      a.data += bytes;
    }
    a.entryCount = static_cast<std::uint32_t>(a.table.size());
    a.indexOffset = static_cast<std::uint32_t>(32 + a.data.size());
    return a;
  }

  std::string Bytes() const {
    ByteWriter w;
    w.U32(firstWord);
    w.U32(entryCount);
    w.U32(indexOffset);
    w.U32(dataOffset);
    w.Bytes(rest);
    w.Bytes(data);
    for (const RawArchiveEntry& e : table) {
      w.U32(e.key);
      w.U32(e.offset);
      w.U32(e.value2);
      w.U32(e.value3);
    }
    return w.Take();
  }
};

struct RawTakEntry {
  std::uint32_t size, crc, offset, kind, deferred;
  std::string nameField;  // written as is, padded with zeros to 100 bytes
};

struct RawTak {
  std::string magic = std::string("TAK\0", 4);
  std::uint32_t entryCount = 0;
  std::uint32_t entryTableOffset = 0;
  std::uint32_t dataOffset = 48;
  std::uint32_t trailerOffset = 0;
  std::uint32_t trailerCount = 0;
  std::uint32_t version = 0;
  std::string data;
  std::vector<RawTakEntry> entries;
  std::vector<std::string> trailers;

  // Entries in the given order with their data back to back from 48; size-0 entries get
  // offset 0xFFFFFFFF, as the writer stores them.
  static RawTak Make(std::uint32_t version,
                     const std::vector<std::pair<std::string, std::string>>& files,
                     std::uint32_t kind = 1) {
    RawTak t;
    t.version = version;
    for (const auto& [name, bytes] : files) {
      std::uint32_t offset =
          bytes.empty() ? 0xFFFFFFFFu : static_cast<std::uint32_t>(48 + t.data.size());
      t.entries.push_back(
          {static_cast<std::uint32_t>(bytes.size()), Crc(bytes), offset, kind, 0, name});
      t.data += bytes;
    }
    t.Fill();
    return t;
  }
  void Fill() {
    entryCount = static_cast<std::uint32_t>(entries.size());
    entryTableOffset = static_cast<std::uint32_t>(48 + data.size());
    trailerOffset = entryTableOffset + 120 * entryCount;
    trailerCount = static_cast<std::uint32_t>(trailers.size());
  }
  static std::uint32_t Crc(const std::string& bytes) {
    return Crc32(0, bytes.data(), bytes.size());
  }

  std::string Bytes() const {
    ByteWriter w;
    w.Bytes(magic);
    w.U32(entryCount);
    w.U32(entryTableOffset);
    w.U32(dataOffset);
    w.U32(trailerOffset);
    w.U32(trailerCount);
    w.U32(0);
    w.U32(version);
    w.Bytes(std::string(16, '\0'));
    w.Bytes(data);
    for (const RawTakEntry& e : entries) {
      w.U32(e.size);
      w.U32(e.crc);
      w.U32(e.offset);
      w.U32(e.kind);
      w.U32(e.deferred);
      std::string field = e.nameField;
      field.resize(100, '\0');
      w.Bytes(field);
    }
    for (const std::string& t : trailers) w.Bytes(t);
    return w.Take();
  }
};

}  // namespace upd::test
