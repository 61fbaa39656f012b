// The check of a server tree the way the updater will read it.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/limits.h"
#include "common/text.h"
#include "env/local_folders.h"
#include "env/path_rules.h"
#include "forms.h"
#include "index/crc32.h"
#include "index/file_section.h"
#include "index/index_pack.h"
#include "index/release_signature.h"
#include "index/server_version_list.h"
#include "ini_file.h"
#include "common/gbk_unicode.h"
#include "native_names.h"
#include "package/tak_package.h"
#include "publisher.h"
#include "tree_files.h"

namespace upd::publisher {
namespace fs = std::filesystem;

namespace {

// The release of each signature read, by signature file, in the order the versions came.
using SignedReleases = std::vector<std::pair<std::string, std::uint32_t>>;

// How many served files with non-ASCII names the tree holds in each form.
struct NameForms {
  std::size_t real = 0;      // the real characters, as the publisher writes them
  std::size_t gbkBytes = 0;  // GBK bytes, as older tools wrote them on Linux
};

// What the checks of a tree share: the tree, the key of a signed tree, whether the tree is
// signed at all, and where the problems, the count of signatures, their releases and the
// forms of names go.
struct TreeCheck {
  fs::path tree;
  const P256PublicKey* key = nullptr;
  bool isSigned = false;
  std::vector<Problem>* problems = nullptr;
  std::size_t* signatures = nullptr;
  SignedReleases* releases = nullptr;
  NameForms* forms = nullptr;

  // The served file of a GBK name below `folder`, in whichever form the tree holds it (the
  // real characters first); the form found is counted.
  fs::path Served(const fs::path& folder, const std::string& gbk) const {
    const fs::path bytes = folder / PathOf(gbk);
    if (IsAsciiText(gbk)) return bytes;
    std::error_code ec;
    const fs::path real = folder / RealPathOf(gbk);
    if (!RealPathOf(gbk).empty() && fs::exists(real, ec)) {
      ++forms->real;
      return real;
    }
    if (bytes != real && fs::exists(bytes, ec)) {
      ++forms->gbkBytes;
      return bytes;
    }
    return real;
  }

  // Const although it adds a problem, because the list is reached through a pointer; this lets the
  // checks share one const TreeCheck.
  void Report(std::string file, std::string section, std::string why) const {
    problems->push_back({std::move(file), std::move(section), std::move(why)});
  }

  // In a signed tree: the descriptor's detached signature, present and made for this file;
  // with a key also checked as the updater will.
  void CheckSignature(const std::string& name, std::string_view bytes) const {
    if (!key && !isSigned) return;
    const std::string sigName = name + std::string(kSignatureSuffix);
    std::string text, why;
    ReleaseSignature signature;
    if (!ReadSignature(tree, name, &text, &signature, &why)) {
      Report(sigName, "", why == "missing" ? "missing in a signed tree" : why);
      return;
    }
    ++*signatures;
    SignedHeader& header = signature.header;
    why = key                   ? CheckDescriptor(*key, bytes, text, name, &header)
          : header.file != name ? "signed for " + header.file
                                : "";
    if (!why.empty()) {
      Report(sigName, "", why);
    } else if (key && header.expiresDay < TodayDayNumber()) {
      Report(sigName, "", "expired on " + FormatDateText(header.expiresDay));
    }
    releases->emplace_back(sigName, header.release);
  }

  // With a key: the file against the "SHA256" listed for it.
  void CheckSha256(const std::string& where, const std::string& section, const std::string& text,
                   const fs::path& file) const {
    if (!key) return;
    std::optional<Sha256Digest> want = ParseSha256Text(text);
    // The file is hashed afresh and both sides are compared as digests rather than as text. A file
    // that yields no digest is reported as differing.
    std::optional<Sha256Digest> got = ParseSha256Text(FileSha256Text(Native(file)));
    if (!want) {
      Report(where, section, "SHA256 missing or malformed in a signed tree");
    } else if (!got || *got != *want) {
      Report(where, section, "SHA-256 differs from the listed SHA256");
    }
  }
};

// "update2.ini" as the updater reads it (its text is signed), and the base folder the updater
// takes from it.
struct TreeList {
  ServerVersionList servers;
  std::string text;
  std::string baseFolder;  // "v5/"
};

// The mirror section: usable addresses, and nothing an older updater would take for a version
// record it could be asked for.
void CheckMirrorSection(const TreeCheck& check, IniText& list) {
  if (!list.HasSection(kMirrorSection)) return;
  std::string value;
  if (list.Find(kMirrorSection, "Version", &value) ||
      list.Find(kMirrorSection, "IsBaseVersion", &value)) {
    check.Report(kServerList, kMirrorSection,
                 "holds a version key: older updaters take it for a record");
  }
  if (!list.Find(kMirrorSection, "Protocol", &value) || value != kMirrorInertProtocol) {
    check.Report(kServerList, kMirrorSection,
                 std::string("needs Protocol=") + kMirrorInertProtocol +
                     ", or older updaters may take it for that protocol's version");
  }
  if (list.Find(kMirrorSection, kConnectionsKey, &value) && !ParseConnections(value)) {
    check.Report(kServerList, kMirrorSection,
                 std::string(kConnectionsKey) + " " + value + ": not 1 to " +
                     std::to_string(kMaxListedConnections) + ", so updaters ignore it");
  }
  for (int n = 1; n <= kMaxMirrors; ++n) {
    const std::string key = kMirrorKeyPrefix + std::to_string(n);
    if (!list.Find(kMirrorSection, key.c_str(), &value)) continue;
    if (const char* fault = MirrorAddressFault(value)) {
      check.Report(kServerList, kMirrorSection, key + " " + value + ": " + fault);
    }
  }
}

std::optional<TreeList> ReadServerList(const TreeCheck& check) {
  std::string listText, why;
  if (!ReadAll(check.tree / kServerList, kMaxListSize, &listText, &why)) {
    check.Report(kServerList, "", why);
    return std::nullopt;
  }
  IniText listIni(listText);
  TreeList list;
  if (!listIni.Parsed()) {
    check.Report(kServerList, "", "is a Unicode text; the updater reads none of it");
    return std::nullopt;
  }
  if (!list.servers.ReadList(listIni.Reader())) {
    check.Report(kServerList, "", "holds no section");
    return std::nullopt;
  }
  CheckMirrorSection(check, listIni);
  list.text = std::move(listText);
  list.baseFolder = TextOf(list.servers.baseFolder);
  if (list.baseFolder.empty()) {
    check.Report(kServerList, "", "names no base version (no section with IsBaseVersion)");
    return std::nullopt;
  }
  return list;
}

// One version folder the list names, with what its base record says of its descriptors.
struct VersionFolder {
  std::int32_t version = 0;
  std::string folder;  // "v5/"
  DescriptorDigest indexCheck;
  DescriptorDigest incrementCheck;
};

// Every base record's folder, oldest version first; the newest is the one the updater reads
// (the first section of that version). Folders the updater could not name are problems.
std::vector<VersionFolder> VersionFolders(const TreeCheck& check, const TreeList& list) {
  std::vector<VersionFolder> folders;
  for (const auto& [version, record] : list.servers.baseRecords) {
    VersionFolder f{version, std::string(TextOf(record.sectionName)) + "/", record.index,
                    record.increment};
    if (version == list.servers.latestBaseVersion) f.folder = list.baseFolder;
    const std::string base = f.folder.substr(0, f.folder.size() - 1);
    if (!IsSafeRelativeName(base) || base.size() >= kSectionNameSize) {
      check.Report(kServerList, base, "base folder name refused by the updater");
      continue;
    }
    folders.push_back(std::move(f));
  }
  return folders;
}

// A tree is signed when its list or any version folder's descriptor has a signature.
bool HasAnySignature(const fs::path& tree, const std::vector<VersionFolder>& folders) {
  std::error_code ec;
  auto sigExists = [&](const std::string& name) {
    return fs::exists(tree / PathOf(name + std::string(kSignatureSuffix)), ec);
  };
  if (sigExists(kServerList)) return true;
  for (const VersionFolder& f : folders) {
    if (sigExists(f.folder + kContainer) || sigExists(f.folder + kIncrement)) return true;
  }
  return false;
}

void CheckDigest(const TreeCheck& check, const DescriptorDigest& digest, const std::string& bytes,
                 const std::string& name) {
  // Size and CRC are those of the file as served, so for index.dat they describe the packed
  // container and not the text inside it.
  if (!digest.Matches(bytes.size(), Crc32(0, bytes.data(), bytes.size()))) {
    check.Report(name, "",
                 "size or CRC differs from the base record of " + std::string(kServerList));
  }
}

// The server records with those of the base folder's "increment.txt" added, as the updater
// reads both; a missing increment is a problem, one without sections is fine (no update
// packages).
ServerVersionList AddIncrement(const TreeCheck& check, const TreeList& list,
                               const VersionFolder& folder) {
  ServerVersionList servers = list.servers;
  const std::string name = folder.folder + kIncrement;
  std::string incrementText, why;
  if (!ReadAll(check.tree / PathOf(name), kMaxListSize, &incrementText, &why)) {
    check.Report(name, "", why);
    return servers;
  }
  CheckDigest(check, folder.incrementCheck, incrementText, name);
  IniText incrementIni(incrementText);
  if (!incrementIni.Parsed()) check.Report(name, "", "is a Unicode text");
  check.CheckSignature(name, incrementText);
  servers.ReadList(incrementIni.Reader());
  return servers;
}

// Update packages of both lists lie in their record's folder; each is checked once, however
// many folders' increments carry its record.
void CheckUpdatePackages(const TreeCheck& check, const ServerVersionList& servers,
                         std::set<std::string>* checked) {
  for (const auto& [version, record] : servers.updateRecords) {
    std::string section(TextOf(record.sectionName));
    std::string name(TextOf(record.fileName));
    if (name.empty()) continue;
    std::string where = section + "/" + name;
    if (!checked->insert(where + "\n" + std::to_string(version)).second) continue;
    const fs::path path = check.Served(check.tree / PathOf(section), name);
    std::uint32_t crc = 0;
    std::error_code ec;
    if (!IsSafeRelativeName(section) || !IsSafeRelativeName(name)) {
      check.Report(kServerList, section, "package name refused by the updater");
    } else if (!fs::is_regular_file(path, ec)) {
      check.Report(where, section, "listed package missing");
    } else if (fs::file_size(path, ec) !=
               static_cast<std::uintmax_t>(static_cast<std::uint32_t>(record.fileSize))) {
      check.Report(where, section, "size differs from FileSize " + std::to_string(record.fileSize));
    } else if (!CrcOf(path, &crc) || crc != ParseCrcText(TextOf(record.crc))) {
      check.Report(where, section, "CRC differs from the listed CRC " + std::string(record.crc));
    } else {
      CTakPackage package;
      if (!package.Open(Native(path), true) ||
          package.Version() != static_cast<std::uint32_t>(version)) {
        check.Report(where, section, "no update package of version " + std::to_string(version));
      }
      check.CheckSha256(where, section, std::string(TextOf(record.sha256)), path);
    }
  }
}

// The index the base folder's "index.dat" unpacks to; null when the updater could not read
// one.
std::unique_ptr<IniText> ReadIndex(const TreeCheck& check, const VersionFolder& folder) {
  const std::string name = folder.folder + kContainer;
  std::string container, indexText, why;
  if (!ReadAll(check.tree / PathOf(name), kMaxIndexFileSize, &container, &why)) {
    check.Report(name, "", why);
    return nullptr;
  }
  CheckDigest(check, folder.indexCheck, container, name);
  check.CheckSignature(name, container);
  if (DecodeIndexContainer(container, &indexText) != ContainerStatus::kOk) {
    check.Report(name, "", "does not unpack (truncated or damaged)");
    return nullptr;
  }
  auto index = std::make_unique<IniText>(indexText);
  if (!index->Parsed()) {
    check.Report(name, "", "unpacks to a Unicode text; the updater reads none of it");
    return nullptr;
  }
  return index;
}

// The index's version, which must be its base record's.
std::int32_t CheckIndexVersion(const TreeCheck& check, IniText& index,
                               const VersionFolder& folder) {
  const std::int32_t version = index.Int("Version", "Version", 0);
  if (version != folder.version) {
    check.Report(folder.folder + kContainer, "Version",
                 "Version " + std::to_string(version) + " differs from the base record's " +
                     std::to_string(folder.version));
  }
  return version;
}

// A client's base package must match the index entry by entry, or the chain drops it.
void CheckBasePackage(const TreeCheck& check, IniText& index, const std::string& baseFolder,
                      std::int32_t version) {
  // With "v5/" and version 5 this gives "v5/base_5.tak".
  const std::string name = baseFolder + "base_" + std::to_string(version) + ".tak";
  const fs::path path = check.tree / PathOf(name);
  std::error_code ec;
  // A base package is optional, so its absence is not reported.
  if (!fs::exists(path, ec)) return;
  CTakPackage package;
  if (!package.Open(Native(path), true) ||
      package.Version() != static_cast<std::uint32_t>(version)) {
    check.Report(name, "", "no base package of the index's version");
    return;
  }
  // The comparison goes one way: each package entry needs an index section of the same name with
  // an equal CRC, while index sections absent from the package are not reported.
  for (const auto& [entry, record] : package.Entries()) {
    std::string crc;
    if (!index.Find(entry, "CRC", &crc) || ParseCrcText(crc) != record.crc) {
      check.Report(name, entry, "entry CRC differs from the index");
    }
  }
}

// Why the updater drops a section, in the words of verify; each names the key.
std::string RefusalOf(const FileSectionRead& read) {
  const FileSection& v = read.values;
  // There is no default case, so compilers that warn about unhandled enumerators can point here
  // when a SectionFault is added. The return after the switch covers values outside the
  // enumeration.
  switch (read.fault) {
    case SectionFault::kNone:
      return {};
    case SectionFault::kSectionName:
      return "section name longer than 99 bytes";
    case SectionFault::kFileName:
      // One fault covers two situations; the value that was read tells a missing name from a
      // refused one.
      return v.fileName.empty() ? "FileName missing" : "FileName refused by the updater";
    case SectionFault::kFileSize:
      return "FileSize missing or 0";
    case SectionFault::kVersion:
      return "Version missing or longer than 19 bytes";
    case SectionFault::kCrc:
      return "CRC missing or longer than 19 bytes";
    case SectionFault::kReboot:
      return "Reboot missing";
    case SectionFault::kBelong:
      return "Belong longer than 10239 bytes";
    case SectionFault::kRemotePath:
      return "RemotePath longer than 259 bytes with the base folder";
    case SectionFault::kLocalPath:
      return "LocalPath \"" + v.localPath + "\" refused by the updater";
    case SectionFault::kUpdateFileMethod:
      return "UpdateFileMethod refused by the updater (a package name it refuses, or longer "
             "than 259 bytes)";
  }
  return {};
}

// Every file section: dropped by the updater, or never updated, or not installable as
// written; then the served file against its size, CRC and (signed) SHA-256. Returns how
// many file sections the index has.
std::size_t CheckFileSections(const TreeCheck& check, IniText& index, const std::string& baseFolder,
                              const std::vector<std::string>& earlierFolders) {
  const std::string containerName = baseFolder + kContainer;
  const std::string base = baseFolder.substr(0, baseFolder.size() - 1);
  LocalFolders sample;
  CopyText(sample.programFolder, "C:\\Game\\");
  std::map<std::string, std::string> byDownloadPath;
  std::size_t files = 0;
  for (const std::string& section : index.SectionNames()) {
    const FileSectionRead read = ReadFileSection(index.Reader(), section, baseFolder);
    if (!read.isFile) continue;
    ++files;
    auto bad = [&](const std::string& why) { check.Report(containerName, section, why); };
    if (read.fault != SectionFault::kNone) {
      bad(RefusalOf(read));
      continue;
    }
    const FileSection& v = read.values;
    if (v.belong.empty()) bad("Belong missing: never updated");
    const std::string& folder = v.remoteFolder;
    if (!folder.empty() &&
        (folder.back() != '/' || !IsSafeRelativeName(folder.substr(0, folder.size() - 1)))) {
      bad("RemotePath \"" + folder + "\" is no relative folder ending in \"/\"");
      continue;
    }
    char expanded[kMaxPath] = {};
    if (!CopyText(expanded, v.localPath) ||
        !ExpandPathMacro(expanded, TextOf(sample.programFolder), sample)) {
      bad("LocalPath \"" + v.localPath + "\" refused by the updater");
    }
    auto [it, added] = byDownloadPath.emplace(LowerCaseGbk(folder + v.fileName), section);
    if (!added) bad("same download path as section [" + it->second + "]");
    const std::string where = baseFolder + folder + v.fileName;
    const fs::path served = check.Served(check.tree / PathOf(base), folder + v.fileName);
    std::error_code ec;
    std::uint32_t crc = 0;
    if (!fs::is_regular_file(served, ec)) {
      check.Report(where, section, "listed file missing");
    } else if (fs::file_size(served, ec) != static_cast<std::uintmax_t>(v.fileSize)) {
      check.Report(where, section,
                   "size " + std::to_string(fs::file_size(served, ec)) + " differs from FileSize " +
                       std::to_string(v.fileSize));
    } else if (!CrcOf(served, &crc) || crc != ParseCrcText(v.crc)) {
      check.Report(where, section, "CRC " + std::to_string(crc) + " differs from CRC " + v.crc);
    } else {
      check.CheckSha256(where, section, v.sha256, served);
      std::vector<fs::path> earlier;
      for (const std::string& earlierBase : earlierFolders) {
        earlier.push_back(check.Served(check.tree / PathOf(earlierBase), folder + v.fileName));
      }
      for (const std::string& why :
           CheckForms(v.forms, served, earlier, v.fileSize, crc, check.key != nullptr)) {
        check.Report(where, section, why);
      }
    }
  }
  return files;
}

// A client that took one release refuses every lower one: no signature's release may fall
// below one signed for an earlier version (the list's counts as the newest).
void CheckReleaseOrder(const TreeCheck& check) {
  std::uint32_t highest = 0;
  const std::string* highestName = nullptr;
  for (const auto& [name, release] : *check.releases) {
    if (highestName && release < highest) {
      check.Report(name, "",
                   "release " + std::to_string(release) + " is below release " +
                       std::to_string(highest) + " of " + *highestName +
                       " (a client that took that release refuses this one)");
    } else if (!highestName || release > highest) {
      highest = release;
      highestName = &name;
    }
  }
}

// One version folder: its descriptors, packages and files.
void CheckVersionFolder(const TreeCheck& check, const TreeList& list, const VersionFolder& folder,
                        std::set<std::string>* packages, VerifySummary* summary) {
  const ServerVersionList servers = AddIncrement(check, list, folder);
  CheckUpdatePackages(check, servers, packages);
  const std::unique_ptr<IniText> index = ReadIndex(check, folder);
  if (!index) return;
  const std::int32_t version = CheckIndexVersion(check, *index, folder);
  CheckBasePackage(check, *index, folder.folder, version);
  // A patch's base lies in another version's folder.
  std::vector<std::string> others;
  for (const auto& [version, record] : list.servers.baseRecords) {
    const std::string name(TextOf(record.sectionName));
    if (name + "/" != folder.folder && IsSafeRelativeName(name)) others.push_back(name);
  }
  summary->files += CheckFileSections(check, *index, folder.folder, others);
}

}  // namespace

bool Verify(const std::string& treeFolder, std::vector<Problem>* problems, VerifySummary* summary,
            const P256PublicKey* key) {
  const std::size_t before = problems->size();
  SignedReleases releases;
  NameForms forms;
  TreeCheck check{PathOf(treeFolder),   key,       false, problems,
                  &summary->signatures, &releases, &forms};
  const std::optional<TreeList> list = ReadServerList(check);
  if (!list) return false;
  summary->baseFolder = list->baseFolder;
  summary->version = list->servers.latestBaseVersion;
  const std::vector<VersionFolder> folders = VersionFolders(check, *list);
  check.isSigned = HasAnySignature(check.tree, folders);
  std::set<std::string> packages;
  for (const VersionFolder& folder : folders) {
    CheckVersionFolder(check, *list, folder, &packages, summary);
    ++summary->folders;
  }
  // After the folders: the list is signed with the newest release.
  check.CheckSignature(kServerList, list->text);
  CheckReleaseOrder(check);
  summary->names = forms.real && forms.gbkBytes ? "real characters and GBK bytes"
                   : forms.gbkBytes             ? "GBK bytes"
                   : forms.real                 ? "real characters"
                                                : "";
  return problems->size() == before;
}

}  // namespace upd::publisher
