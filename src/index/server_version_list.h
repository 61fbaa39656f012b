// The server's version lists ("update2.ini", "increment.txt"): one record per section, the
// section name being the record's folder on the server.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "index/profile_reader.h"
#include "index/release_signature.h"

namespace upd {

// The optional section of "update2.ini" that names further servers for the run's files:
// "Mirror1" to "Mirror<kMaxMirrors>", each an address prefix as serverUrl is (the same tree
// below it). It is no version record; readers that know no mirrors take it for an update
// record of version 0, protocol "-1" and no file, which nothing asks for.
constexpr char kMirrorSection[] = "Mirrors";
constexpr char kMirrorKeyPrefix[] = "Mirror";
constexpr int kMaxMirrors = 8;
constexpr char kMirrorInertProtocol[] = "-1";

// Why a mirror address is unusable, or null: an http://, https:// or ftp:// prefix that ends
// with "/" and leaves room for the files' paths.
const char* MirrorAddressFault(std::string_view address);
// The usable mirror addresses of the list, in key order; unusable ones are skipped.
std::vector<std::string> ReadMirrorList(ProfileReader& ini);

// "Connections" in the same section: how many transfers the list allows at once per server.
// It can only lower the updater's own number, never raise it past kMaxListedConnections.
constexpr char kConnectionsKey[] = "Connections";
constexpr int kMaxListedConnections = 8;

// The cap a "Connections" value gives: a decimal 1..kMaxListedConnections (blanks around it
// allowed), else 0.
int ParseConnections(std::string_view text);

struct ConnectionsValue {
  bool given = false;  // the key is there
  int count = 0;       // its cap, 0 when not given or unusable
  std::string text;    // the value as written, for the log line of an unusable one
};
ConnectionsValue ReadListedConnections(ProfileReader& ini);

struct ServerVersion {
  virtual ~ServerVersion() = default;
  // Reads the record's keys from `section`; missing keys read as 0 or empty. Returns 1.
  virtual int Read(const std::string& section, ProfileReader& ini);

  std::int32_t version = 0;
  std::int32_t requireBase = 0;
  std::int32_t mergeUpdate = 0;
  std::int32_t protocol = 0;
  char sectionName[100] = {};
};

// The size and CRC-32 a base record gives for one descriptor of its folder ("index.dat",
// "increment.txt"). Lists of older publishers have none: nothing is checked then.
struct DescriptorDigest {
  bool present = false;   // either key is there
  bool readable = false;  // both keys are decimal numbers a 32-bit count holds
  std::uint32_t size = 0;
  std::uint32_t crc = 0;

  // A present check that cannot be read matches nothing: a damaged key must not let a
  // damaged descriptor through.
  bool Matches(std::uint64_t actualSize, std::uint32_t actualCrc) const {
    return !present || (readable && actualSize == size && actualCrc == crc);
  }
  // Whether the list bounds a download of the descriptor below `cap`: its download may not
  // grow past the size given, so a server that sends more is cut off there.
  bool Bounds(std::uint32_t cap) const { return readable && size < cap; }
};

struct ServerBaseVersion : ServerVersion {
  int Read(const std::string& section, ProfileReader& ini) override;

  DescriptorDigest index;      // "IndexSize", "IndexCRC"
  DescriptorDigest increment;  // "IncrementSize", "IncrementCRC"
};

struct ServerUpdateVersion : ServerVersion {
  int Read(const std::string& section, ProfileReader& ini) override;

  char fileName[200] = {};
  char crc[20] = {};
  // Signed releases: the package's SHA-256 as 64 hex digits; empty in unsigned trees.
  char sha256[kSha256TextSize] = {};
  std::uint32_t fileSize = 0;  // "FileSize": up to 4 GiB - 1
};

class ServerVersionList {
 public:
  // Adds the records of every section; a record replaces an earlier one of the same version.
  // 1 when the file has at least one section, else 0 with the list unchanged.
  int ReadList(ProfileReader& ini);
#ifdef _WIN32
  int ReadList(const char* path);
#endif

  // Empties everything but protocolMap, which lives as long as the list.
  void Clear();

  // The highest version listed with `protocol`, read in this or any earlier list.
  bool FindVersionForProtocol(std::int32_t protocol, std::int32_t* version) const;
  // The update record whose FileName is `name` (exact bytes), or null.
  const ServerUpdateVersion* FindUpdateByFileName(std::string_view name) const;

  std::map<std::int32_t, std::int32_t> protocolMap;
  std::map<std::int32_t, ServerBaseVersion> baseRecords;
  std::map<std::int32_t, ServerUpdateVersion> updateRecords;
  std::map<std::string, std::int32_t, std::less<>> nameMap;
  std::int32_t latestBaseVersion = 0;
  std::int32_t latestVersion = 0;
  char baseFolder[kMaxPath] = {};  // section of the newest base record + "/"

  // The newest base record (the one baseFolder names), or null.
  const ServerBaseVersion* LatestBase() const;

 private:
  void NoteVersion(std::int32_t protocol, std::int32_t version);
};

}  // namespace upd
