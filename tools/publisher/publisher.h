// The publisher: turns a folder holding a complete client version into a server tree the
// updater reads ("update2.ini" naming the base folder; in it "index.dat", "increment.txt"
// and the files under their remote paths), and checks such a tree the way the updater will
// read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "index/transfer_forms.h"
#include "rules.h"
#include "sign.h"

namespace upd::publisher {

// One finding, named by the file it is in and the section it concerns (either may be empty).
struct Problem {
  std::string file;
  std::string section;
  std::string message;
};
std::string FormatProblem(const Problem& problem);
// The lines that report `problems` within a bounded length: a few of each message, then one
// line per message with the count left out, so one bad rule refusing every file of a folder
// reads as a handful of lines. The total count is the caller's last line.
std::vector<std::string> SummariseProblems(const std::vector<Problem>& problems);

// The "Version" and "Install" sections of the index and the server record of the base.
struct VersionInfo {
  std::int32_t version = 0;
  std::int32_t majorVersion = 0;
  std::int32_t needVersion = 0;
  std::int32_t protocol = 0;
  std::optional<std::string> webDown;  // none: the key is left out, the launcher's default holds
  std::string runBefore;
  std::string runAfter;
  std::string date;  // "year.month.day": the "Version" of files checked by date (method 5)
  // The list's mirror section: none given keeps the tree's section as it is.
  std::vector<std::string> mirrors;
  // The section's cap on transfers at once per server; none keeps the tree's value.
  std::optional<std::int32_t> connections;
};

// One file of the client folder as the index describes it.
struct PlannedFile {
  std::string path;  // relative, "/" between folders
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  FileOptions options;
  std::string sha256 = {};   // signed publishes: the copy's SHA-256 (hex), the index's "SHA256"
  TransferForms forms = {};  // patches and compressed form written beside the copy
};

// Names and options of the files found in the client folder (`path` and `size` set): drops
// excluded files and reports every file the updater could not deliver (names it refuses,
// files above 4 GiB - 1, two paths that differ only in letter case). Empty files are left
// out with a warning each. Package-managed files
// ("belong=-1") get the FileType their folder needs: "pak/" 1 (2 when merged into an
// archive), "resource/" 3, the root folder 0; elsewhere a package could not place them.
std::vector<PlannedFile> PlanFiles(std::vector<PlannedFile> found, const std::vector<Rule>& rules,
                                   std::vector<Problem>* problems,
                                   std::vector<Problem>* warnings = nullptr);

// The name a package-managed file has in base and update packages, and so its index section:
// the archive it merges into, or its file name.
std::string PackageEntryName(const PlannedFile& file);
bool IsPackageManaged(const PlannedFile& file);
// What the tree's newest index says of its archive updates (files merged into an archive):
// the client keeps no copy of such a file for the need test to compare, so the versions
// that merged one must not be offered it again.
struct EarlierArchiveUpdate {
  std::uint32_t crc = 0;
  std::string belong;
};
struct EarlierIndex {
  std::int32_t version = 0;
  std::map<std::string, EarlierArchiveUpdate> archiveUpdates;  // by lower-case path
};
EarlierIndex ReadEarlierIndex(std::string_view indexText);

// The "Belong" mask of an archive update no rule gives one: every installed version below
// this one when the update is new or changed; when it is unchanged since the earlier index,
// that index's mask without the versions from the earlier one on, which merged it.
std::string ArchiveUpdateMask(const PlannedFile& file, std::int32_t version,
                              const EarlierIndex* earlier);

// "index.txt" for the planned files (CRCs set); empty and a problem when a value cannot be
// stored. `earlier`: the tree's newest index before this one, or null.
std::string BuildIndexText(const VersionInfo& info, const std::vector<PlannedFile>& files,
                           std::vector<Problem>* problems, const EarlierIndex* earlier = nullptr);

// How the new base links to the one before it. Without packages both are 0: no chain leads
// to the base, so clients with a local base package take the file-by-file update. With an
// update package: RequireBase = the version it was made from, MergeUpdate = the new version.
struct BaseLink {
  std::int32_t requireBase = 0;
  std::int32_t mergeUpdate = 0;
};

// Size and CRC-32 of the base folder's "index.dat" and "increment.txt", for its base record:
// the updater checks the descriptors it downloaded against them ("IndexSize", "IndexCRC",
// "IncrementSize", "IncrementCRC"; older updaters ignore the keys).
struct DescriptorDigests {
  std::uint64_t indexSize = 0;
  std::uint32_t indexCrc = 0;
  std::uint64_t incrementSize = 0;
  std::uint32_t incrementCrc = 0;
};
DescriptorDigests DigestDescriptors(const std::string& container, const std::string& increment);

// The server list with the new base record `baseName` added to the records of `existing`
// (the tree's current "update2.ini", or empty), with the descriptors' digests when given.
// Empty and a problem when the version is not above every version listed already or the
// name is taken.
std::string BuildServerList(const std::string& existing, const std::string& baseName,
                            const VersionInfo& info, const BaseLink& link,
                            std::vector<Problem>* problems,
                            const DescriptorDigests* digests = nullptr);

constexpr std::int32_t kDefaultPatchVersions = 2;

struct PublishOptions {
  std::string clientFolder;
  std::string treeFolder;
  std::string baseName;   // empty: "v" + version
  std::string rulesText;  // empty: no rules
  VersionInfo info;
  // Package mode: the previous client version and its number. The package-managed files
  // that differ from it go into the update package "update<version>.tak" in the base
  // folder, listed in its "increment.txt" (with the update records of the base before, so
  // the chain of updates stays readable from the newest folder).
  std::string fromFolder;
  std::int32_t fromVersion = 0;
  // Signed publish: "SHA256" keys for every file and package, and a detached signature
  // beside update2.ini, index.dat and increment.txt of the new base.
  std::optional<SigningKey> signingKey;
  // Must rise above the release of every signature the tree holds already (a client that took
  // release 8 refuses every later one signed 3), and the expiry must lie after today.
  std::uint32_t release = 0;  // 0: the version
  std::int32_t expiresDay = 0;
  // Patches of each changed file against its copies in the last `patchVersions` base
  // folders of the tree (0: none), and "<name>.zst" beside files zstd shrinks enough.
  std::int32_t patchVersions = kDefaultPatchVersions;
  bool compress = false;
  // The new folder is written as "<base>.partial" and renamed when complete, so a publish cut
  // off leaves only that folder, which the next publish replaces. A folder of the new base's
  // name that the list does not name (left by a publish cut off between the rename and the
  // list) is replaced only with `force`.
  bool force = false;
  bool dryRun = false;  // checks and plans everything, writes nothing
};

// The suffix of the folder a publish writes before it renames it into place.
constexpr const char* kPartialSuffix = ".partial";

struct PublishSummary {
  std::string baseName;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t packageEntries = 0;    // package mode: entries of the update package
  std::size_t patches = 0;           // patches written beside the files
  std::size_t compressed = 0;        // compressed forms written
  std::vector<Problem> warnings;     // files left out that do not stop the publish
  std::vector<std::string> records;  // the sections of the new list, in order
  std::uint32_t release = 0;         // signed publishes
  std::int32_t expiresDay = 0;
};

// Writes the tree; with package-managed files also the base package "base_<version>.tak"
// (what a client builds after the file update, for full client installers). Nothing is
// written when a problem is found before the first write, a failed write removes the
// partial folder, and "update2.ini" is written last, so a failed publish never names a
// half-written folder. With `dryRun` the summary tells what would be written (CRCs and
// packages aside) and nothing is.
bool Publish(const PublishOptions& options, std::vector<Problem>* problems,
             PublishSummary* summary);

struct VerifySummary {
  std::string baseFolder;
  std::int32_t version = 0;
  std::size_t files = 0;       // file sections of every version folder
  std::size_t folders = 0;     // version folders checked
  std::size_t signatures = 0;  // signature files checked
  // How the tree holds its non-ASCII names: "real characters" (UTF-8 on Linux, UTF-16 on
  // Windows, as this publisher writes them), "GBK bytes" (older trees written on Linux), both,
  // or empty when every name is ASCII.
  std::string names;
};

// Checks every version folder the list names: its descriptors against their base record,
// every listed file (present, size, CRC), the update and base packages. In a signed tree
// (one with any descriptor signature) every descriptor needs its signature, each made for
// its file, and the releases may not fall from a version to a later one; with `key` also
// each signature's key, bytes and expiry, and every "SHA256".
// True when no problem was found.
bool Verify(const std::string& treeFolder, std::vector<Problem>* problems, VerifySummary* summary,
            const P256PublicKey* key = nullptr);

}  // namespace upd::publisher
