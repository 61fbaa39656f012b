#include "publisher.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/text.h"
#include "env/file_io.h"
#include "forms.h"
#include "env/path_rules.h"
#include "index/crc32.h"
#include "index/file_record.h"
#include "index/index_pack.h"
#include "index/server_version_list.h"
#include "ini_file.h"
#include "native_names.h"
#include "package/tak_package.h"
#include "tree_files.h"

namespace upd::publisher {
namespace fs = std::filesystem;
namespace {

constexpr int kDefaultCheckMethod = 3;  // missing or CRC differs
// Characters a base folder name (a section of the server list and the first folder of every
// address) does not carry.
constexpr const char* kUnsafeInBaseName = " \t#?%";
// FileSize and every transfer count in 32 bits.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFu;

std::string FolderOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string NameOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Backslashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Why a link found in the client folder cannot be published; empty for a link to a file
// inside the folder.
std::string LinkRefusal(const fs::path& link, const fs::path& clientAbs) {
  std::error_code ec;
  fs::path target = fs::canonical(link, ec);
  if (ec) return "symbolic link that cannot be resolved: " + ec.message();
  if (std::mismatch(clientAbs.begin(), clientAbs.end(), target.begin(), target.end()).first !=
      clientAbs.end()) {
    return "symbolic link that leads outside the client folder";
  }
  if (!fs::is_regular_file(target, ec)) {
    return "symbolic link to a folder: publish the folder itself";
  }
  return {};
}

}  // namespace

bool IsPackageManaged(const PlannedFile& file) {
  return file.options.belong && *file.options.belong == "-1";
}

std::string PackageEntryName(const PlannedFile& file) {
  return file.options.archive.empty() ? NameOf(file.path) : file.options.archive;
}

namespace {

// The keys naming a file's patches and compressed form; older updaters ignore them.
bool WriteFormKeys(const TransferForms& forms, IniWriter& index) {
  for (std::size_t n = 0; n < forms.patches.size(); ++n) {
    if (!index.Key(PatchKey(n + 1).c_str(), FormatPatchValue(forms.patches[n]))) return false;
  }
  return !forms.compressed || index.Key(kCompressedKey, FormatCompressedValue(*forms.compressed));
}

std::string IndexSectionFor(const PlannedFile& file, std::size_t number, IniWriter& index) {
  // The chain checks a base package's entries against the sections named like them.
  if (IsPackageManaged(file))
    return index.Section(PackageEntryName(file)) ? PackageEntryName(file) : "";
  // The path names the section when the reader keeps it whole; the two fixed sections and
  // long paths fall back to a number.
  if (file.path.size() < kSectionNameSize && !EqualsNoCase(file.path, "Version") &&
      !EqualsNoCase(file.path, "Install") && index.Section(file.path)) {
    return file.path;
  }
  for (std::size_t n = number;; ++n) {
    std::string name = "File" + std::to_string(n);
    if (index.Section(name)) return name;
  }
}

constexpr const char* kPackageLayout =
    "a package holds files that lie flat in pak/ (archives too), resource/ or the root folder";

// The one layout a package can place: pak/ (1, or 2 for an archive), resource/ (3), the root
// folder (0); false for any other folder, or an archive outside pak/.
bool PackageKindOf(const PlannedFile& file, std::int32_t* kind) {
  std::string folder = FolderOf(file.path);
  bool archive = !file.options.archive.empty();
  *kind = 0;
  if (EqualsNoCase(folder, "pak")) {
    *kind = archive ? kTakKindArchive : kTakKindPak;
  } else if (EqualsNoCase(folder, "resource") && !archive) {
    *kind = kTakKindResource;
  } else if (!folder.empty() || archive) {
    return false;
  }
  return true;
}

// One problem for every package-managed file the layout refuses, instead of one per file: how
// many, in which folders, and the layout.
Problem LayoutSummary(const std::map<std::string, std::size_t>& byFolder) {
  constexpr std::size_t kNamedFolders = 5;
  std::size_t files = 0;
  std::string folders;
  std::size_t named = 0;
  for (const auto& [folder, count] : byFolder) {
    files += count;
    if (named++ < kNamedFolders) {
      folders += (folders.empty() ? "" : ", ") + (folder.empty() ? std::string(".") : folder) +
                 "/ (" + std::to_string(count) + ")";
    }
  }
  if (byFolder.size() > kNamedFolders) {
    folders += " and " + std::to_string(byFolder.size() - kNamedFolders) + " more folders";
  }
  return {"", "",
          std::to_string(files) + " package-managed file" + (files == 1 ? "" : "s") +
              " (belong=-1) outside the package layout, in " + folders + ": " + kPackageLayout +
              "; narrow the belong=-1 rules to those folders (e.g. \"belong=-1 resource/*\")"};
}

// Sets the FileType a package-managed file of the layout needs; the reason when no package
// can hold it.
std::string PlacePackageFile(PlannedFile& file, std::map<std::string, std::string>* byEntry) {
  std::int32_t kind = 0;
  PackageKindOf(file, &kind);
  if (file.options.fileType && *file.options.fileType != kind) {
    return "type=" + std::to_string(*file.options.fileType) + " does not fit its folder (" +
           std::to_string(kind) + ")";
  }
  file.options.fileType = kind;
  std::string entry = PackageEntryName(file);
  if (entry.size() >= kTakNameSize) return "package entry name longer than 99 bytes";
  auto [it, added] = byEntry->emplace(LowerCaseGbk(entry), file.path);
  if (!added) return "same package entry \"" + entry + "\" as " + it->second;
  return {};
}

struct PackageRecord {
  std::string sha256;  // signed publishes only
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::size_t entries = 0;
};

// A package of the package-managed files; with `from`, an update package of those that
// differ from the previous client there (missing, another size or another CRC), else the
// base package of them all. Entries take their bytes from the copies in the tree.
bool WritePackage(const std::vector<PlannedFile>& files, const fs::path& served,
                  const fs::path* from, const fs::path& path, std::int32_t version,
                  PackageRecord* record) {
  CTakPackage package;
  package.SetVersion(static_cast<std::uint32_t>(version));
  for (const PlannedFile& file : files) {
    if (!IsPackageManaged(file)) continue;
    std::error_code ec;
    std::uint32_t oldCrc = 0;
    if (from) {
      const fs::path old = *from / RealPathOf(file.path);
      if (fs::is_regular_file(old, ec) && fs::file_size(old, ec) == file.size &&
          CrcOf(old, &oldCrc) && oldCrc == file.crc) {
        continue;
      }
    }
    TakEntry entry;
    entry.name = PackageEntryName(file);
    entry.size = static_cast<std::uint32_t>(file.size);
    entry.crc = file.crc;
    entry.kind = static_cast<std::uint32_t>(file.options.fileType.value_or(kTakKindPak));
    entry.deferred = static_cast<std::uint32_t>(file.options.fileRelate.value_or(0));
    entry.sourcePath = Native(served / RealPathOf(file.path));
    package.Insert(std::move(entry));
    ++record->entries;
  }
  bool ok = package.Write(Native(path));
  package.Reset();
  std::error_code ec;
  record->size = ok ? fs::file_size(path, ec) : 0;
  return ok && !ec && CrcOf(path, &record->crc);
}

// Copies a record of a server list, the keys the updater reads, into `out`. A repeated
// section is left out: the reader sees only the first.
bool CopyRecord(IniText& from, const std::string& section, IniWriter* out) {
  static const char* const kRecordKeys[] = {
      "Version",  "IsBaseVersion", "RequireBase", "MergeUpdate", "Protocol",
      "FileName", "CRC",           "FileSize",    kSha256Key,    "IndexSize",
      "IndexCRC", "IncrementSize", "IncrementCRC"};
  if (!out->Section(section)) return true;
  for (const char* key : kRecordKeys) {
    std::string value;
    if (from.Find(section, key, &value) && !out->Key(key, value)) return false;
  }
  return true;
}

// The mirror section of a server list: `mirrors` and `connections` when given, else the old
// list's. Protocol -1 keeps it from readers that take every section for a version record.
bool WriteMirrorSection(IniText& from, const std::vector<std::string>& mirrors,
                        std::optional<std::int32_t> connections, IniWriter* out) {
  std::vector<std::string> addresses = mirrors;
  for (int n = 1; mirrors.empty() && n <= kMaxMirrors; ++n) {
    std::string value;
    const std::string key = kMirrorKeyPrefix + std::to_string(n);
    if (from.Find(kMirrorSection, key.c_str(), &value)) {
      addresses.push_back(value);
    }
  }
  std::string cap = connections ? std::to_string(*connections) : std::string();
  if (!connections) from.Find(kMirrorSection, kConnectionsKey, &cap);
  if (addresses.empty() && cap.empty()) return true;
  if (!out->Section(kMirrorSection) || !out->Key("Protocol", kMirrorInertProtocol)) return false;
  if (!cap.empty() && !out->Key(kConnectionsKey, cap)) return false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!out->Key(kMirrorKeyPrefix + std::to_string(i + 1), addresses[i])) return false;
  }
  return true;
}

// "increment.txt" of a package publish: the update records of the previous base folder,
// then the new one, which builds on the previous version's update when there is one.
// `tree` (signed publishes): carried records of an unsigned tree get the SHA-256 of their
// package there, or a signed client could not take them.
bool BuildIncrement(const std::string& previous, const std::string& base, const VersionInfo& info,
                    std::int32_t fromVersion, const std::string& name, const PackageRecord& package,
                    const fs::path* tree, IniWriter* out) {
  IniText old(previous);
  std::int32_t mergeUpdate = 0;
  for (const std::string& section : old.SectionNames()) {
    if (old.Int(section, "IsBaseVersion", 0) != 0) continue;
    if (!CopyRecord(old, section, out)) return false;
    std::string file, sha256;
    if (tree && old.Find(section, "FileName", &file) && !file.empty() &&
        !old.Find(section, kSha256Key, &sha256)) {
      sha256 = FileSha256Text(Native(*tree / PathOf(section) / PathOf(file)));
      if (sha256.empty() || !out->Key(kSha256Key, sha256)) return false;
    }
    if (old.Int(section, "Version", 0) == fromVersion) mergeUpdate = fromVersion;
  }
  return out->Section(base) && out->Key("Version", info.version) && out->Key("IsBaseVersion", 0) &&
         out->Key("RequireBase", 0) && out->Key("MergeUpdate", mergeUpdate) &&
         out->Key("Protocol", info.protocol) && out->Key("FileName", name) &&
         out->Key("CRC", static_cast<long long>(package.crc)) &&
         out->Key("FileSize", static_cast<long long>(package.size)) &&
         (package.sha256.empty() || out->Key(kSha256Key, package.sha256));
}

// Files the updater keeps beside the launcher for itself: an index entry would overwrite them.
bool IsUpdaterStateFile(std::string_view path) {
  const std::string lower = LowerCaseGbk(path);
  for (const char* own : {"version.cfg", "release.cfg", "update.journal", "update.journal.new",
                          "log/update.log", "log/update.log.old"}) {
    if (lower == own) return true;
  }
  return false;
}

// The updater's DLL and the team's launcher beside it run while an update installs: only the
// restart script can replace them.
bool IsUpdaterProgram(std::string_view path) {
  const std::string lower = LowerCaseGbk(path);
  return lower == "updatedll.dll" || lower == "update_launcher.exe";
}

}  // namespace

std::string FormatProblem(const Problem& p) {
  std::string text = p.file.empty() ? std::string("publisher") : p.file;
  if (!p.section.empty()) text += " [" + p.section + "]";
  return text + ": " + p.message;
}

std::vector<std::string> SummariseProblems(const std::vector<Problem>& problems) {
  constexpr std::size_t kShownPerMessage = 3;
  constexpr std::size_t kShownInAll = 30;
  constexpr std::size_t kCountLines = 10;  // "... and N more" lines, one per message
  std::vector<std::string> lines;
  std::unordered_map<std::string, std::size_t> shownOf;
  std::vector<std::pair<std::string, std::size_t>> left;  // message, count; in first order
  std::unordered_map<std::string, std::size_t> leftAt;
  for (const Problem& p : problems) {
    std::size_t& shown = shownOf[p.message];
    if (shown < kShownPerMessage && lines.size() < kShownInAll) {
      lines.push_back(FormatProblem(p));
      ++shown;
      continue;
    }
    auto [at, added] = leftAt.emplace(p.message, left.size());
    if (added) left.emplace_back(p.message, 0);
    ++left[at->second].second;
  }
  std::size_t uncounted = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (i < kCountLines) {
      lines.push_back("... and " + std::to_string(left[i].second) + " more: " + left[i].first);
    } else {
      uncounted += left[i].second;
    }
  }
  if (uncounted) lines.push_back("... and " + std::to_string(uncounted) + " more of other kinds");
  return lines;
}

std::vector<PlannedFile> PlanFiles(std::vector<PlannedFile> found, const std::vector<Rule>& rules,
                                   std::vector<Problem>* problems, std::vector<Problem>* warnings) {
  std::sort(found.begin(), found.end(),
            [](const PlannedFile& a, const PlannedFile& b) { return a.path < b.path; });
  std::vector<PlannedFile> planned;
  // Downloads keep the server's folders, so files of one name in different folders are
  // fine; two paths that differ only in letter case are one file on the client.
  std::map<std::string, std::string> byClientPath;
  std::map<std::string, std::string> byEntryName;
  std::string lastFile;
  std::map<std::string, std::size_t> outsideLayout;  // folder -> refused package files
  for (PlannedFile& file : found) {
    file.options = OptionsFor(rules, file.path);
    if (file.options.exclude) continue;
    auto refuse = [&](const std::string& why) { problems->push_back({file.path, "", why}); };
    auto warn = [&](const std::string& why) {
      if (warnings) warnings->push_back({file.path, "", why});
    };
    if (IsUpdaterStateFile(file.path)) {
      warn("the updater's own state file, left out");
      continue;
    }
    if (IsUpdaterProgram(file.path) && !file.options.self) {
      if (!file.options.archive.empty() || file.options.belong == std::string("-1")) {
        refuse(
            "a file of the updater itself cannot be merged or package-managed; give it the "
            "rule \"self\" or \"exclude\"");
        continue;
      }
      file.options.self = true;
      warn("a file of the updater itself: published as a self-update file (rule \"self\")");
    }
    std::string name = NameOf(file.path);
    if (!IsSafeRelativeName(file.path) || !IsSafeRelativeName(name)) {
      refuse(
          "name refused by the updater (absolute, \"..\", quotes, control or reserved "
          "characters, or too long)");
      continue;
    }
    if (file.size == 0) {
      // No index section can describe it: every client drops a section with FileSize 0.
      warn("empty file left out");
      continue;
    }
    if (file.size > kMaxFileSize) {
      refuse("larger than FileSize can state (4 GiB - 1)");
      continue;
    }
    std::string local = "%PROGRAMDIR\\" + Backslashed(FolderOf(file.path)) + "\\";
    if (local.size() >= kMaxPath) {
      refuse("folder too long for LocalPath");
      continue;
    }
    auto [it, added] = byClientPath.emplace(LowerCaseGbk(file.path), file.path);
    if (!added) {
      refuse("differs from " + it->second + " only in letter case (one file on the client)");
      continue;
    }
    // The updater installs one file last; a second "Last;" would install in list order.
    if (file.options.last && !lastFile.empty()) {
      refuse("only one file can be installed last, and " + lastFile + " is");
      continue;
    }
    if (file.options.last) lastFile = file.path;
    std::int32_t kind = 0;
    if (IsPackageManaged(file) && !PackageKindOf(file, &kind)) {
      ++outsideLayout[FolderOf(file.path)];
      continue;
    }
    if (IsPackageManaged(file)) {
      std::string why = PlacePackageFile(file, &byEntryName);
      if (!why.empty()) {
        refuse(why);
        continue;
      }
    }
    planned.push_back(std::move(file));
  }
  if (!outsideLayout.empty()) problems->push_back(LayoutSummary(outsideLayout));
  return planned;
}

EarlierIndex ReadEarlierIndex(std::string_view indexText) {
  EarlierIndex earlier;
  IniText index(indexText);
  earlier.version = index.Int("Version", "Version", 0);
  for (const std::string& section : index.SectionNames()) {
    std::string method, remote, name, crc, belong;
    if (!index.Find(section, "UpdateFileMethod", &method) || !StartsWithNoCase(method, "Package") ||
        !index.Find(section, "FileName", &name) || !index.Find(section, "CRC", &crc) ||
        !index.Find(section, "Belong", &belong) || belong == "-1") {
      continue;
    }
    index.Find(section, "RemotePath", &remote);
    earlier.archiveUpdates[LowerCaseGbk(remote + name)] = {ParseCrcText(crc), belong};
  }
  return earlier;
}

std::string ArchiveUpdateMask(const PlannedFile& file, std::int32_t version,
                              const EarlierIndex* earlier) {
  if (earlier) {
    auto it = earlier->archiveUpdates.find(LowerCaseGbk(file.path));
    if (it != earlier->archiveUpdates.end() && it->second.crc == file.crc) {
      std::string mask = it->second.belong;
      for (std::size_t v = static_cast<std::size_t>(std::max(earlier->version, 0)); v < mask.size();
           ++v) {
        mask[mask.size() - 1 - v] = '0';
      }
      return mask;
    }
  }
  return VersionMask(0, version - 1);
}

std::string BuildIndexText(const VersionInfo& info, const std::vector<PlannedFile>& files,
                           std::vector<Problem>* problems, const EarlierIndex* earlier) {
  IniWriter index;
  bool ok = index.Section("Version") && index.Key("Version", info.version) &&
            index.Key("MajorVersion", info.majorVersion) &&
            index.Key("NeedVersion", info.needVersion) &&
            (!info.webDown || index.Key("WebDown", *info.webDown));
  if (ok && (!info.runBefore.empty() || !info.runAfter.empty())) {
    ok = index.Section("Install") && index.Key("RunBefore", info.runBefore) &&
         index.Key("RunAfter", info.runAfter);
  }
  if (!ok) {
    problems->push_back({kContainer, "Version",
                         "a version or install text holds a line break, quotes or outer blanks"});
    return {};
  }
  const std::string defaultMask = VersionMask(0, info.version);
  std::size_t number = 0;
  for (const PlannedFile& file : files) {
    ++number;
    const FileOptions& o = file.options;
    std::string section = IndexSectionFor(file, number, index);
    if (section.empty()) {
      problems->push_back({kContainer, PackageEntryName(file),
                           "section taken already: " + file.path + " cannot be package-managed"});
      return {};
    }
    std::string folder = FolderOf(file.path);
    int method = o.checkMethod.value_or(kDefaultCheckMethod);
    std::string belong = o.belong ? *o.belong
                         : !o.archive.empty() && !IsPackageManaged(file)
                             ? ArchiveUpdateMask(file, info.version, earlier)
                             : defaultMask;
    // Package mode 3 installs only the files marked related: every file outside the
    // packages is one unless a rule says otherwise.
    std::optional<int> relate = o.fileRelate;
    if (!relate && !IsPackageManaged(file)) relate = 1;
    std::string install = o.archive.empty() ? "Copy" : "Package(" + o.archive + ")";
    if (o.last) install = "Last;" + install;
    bool keys =
        index.Key("UpdateFileFlag", "TRUE") && index.Key("FileName", NameOf(file.path)) &&
        index.Key("FileSize", static_cast<long long>(file.size)) &&
        index.Key("CheckVersionMethod", method) &&
        index.Key("Version", method == 5 ? info.date : std::to_string(info.version)) &&
        index.Key("CRC", static_cast<long long>(file.crc)) &&
        index.Key("Reboot", o.reboot ? "TRUE" : "FALSE") &&
        index.Key("UpdateRelative", o.self ? "TRUE" : "FALSE") &&
        (!o.fileType || index.Key("FileType", *o.fileType)) &&
        (!relate || index.Key("FileRelate", *relate)) && index.Key("Belong", belong) &&
        index.Key("RemotePath", folder.empty() ? std::string() : folder + "/") &&
        index.Key("LocalPath", folder.empty() ? std::string("%PROGRAMDIR%")
                                              : "%PROGRAMDIR\\" + Backslashed(folder) + "\\") &&
        index.Key("UpdateFileMethod", install) &&
        (file.sha256.empty() || index.Key(kSha256Key, file.sha256)) &&
        WriteFormKeys(file.forms, index);
    if (!keys || belong.empty()) {
      problems->push_back({kContainer, section,
                           belong.empty() ? "version too large for a Belong mask; give the file "
                                            "a belong or versions rule"
                                          : "a value cannot be stored in the index"});
      return {};
    }
  }
  return index.Text();
}

DescriptorDigests DigestDescriptors(const std::string& container, const std::string& increment) {
  DescriptorDigests d;
  d.indexSize = container.size();
  d.indexCrc = Crc32(0, container.data(), container.size());
  d.incrementSize = increment.size();
  d.incrementCrc = Crc32(0, increment.data(), increment.size());
  return d;
}

std::string BuildServerList(const std::string& existing, const std::string& baseName,
                            const VersionInfo& info, const BaseLink& link,
                            std::vector<Problem>* problems, const DescriptorDigests* digests) {
  IniText old(existing);
  ServerVersionList listed;
  listed.ReadList(old.Reader());
  auto refuse = [&](const std::string& why) {
    problems->push_back({kServerList, baseName, why});
    return std::string();
  };
  if (info.version <= listed.latestVersion) {
    return refuse("version " + std::to_string(info.version) +
                  " is not above the latest listed version " +
                  std::to_string(listed.latestVersion));
  }
  if (old.HasSection(baseName)) return refuse("the tree lists this folder already");
  if (!existing.empty() && !old.Parsed()) return refuse("the tree's list is no ANSI text");
  IniWriter list;
  for (const std::string& section : old.SectionNames()) {
    if (EqualsNoCase(section, kMirrorSection)) continue;
    if (!CopyRecord(old, section, &list)) return refuse("record [" + section + "] cannot be kept");
  }
  if (!WriteMirrorSection(old, info.mirrors, info.connections, &list))
    return refuse("the mirror section cannot be written");
  bool ok = list.Section(baseName) && list.Key("Version", info.version) &&
            list.Key("IsBaseVersion", 1) && list.Key("RequireBase", link.requireBase) &&
            list.Key("MergeUpdate", link.mergeUpdate) && list.Key("Protocol", info.protocol) &&
            list.Key("FileName", "") && list.Key("CRC", "") && list.Key("FileSize", 0);
  if (ok && digests) {
    ok = list.Key("IndexSize", static_cast<long long>(digests->indexSize)) &&
         list.Key("IndexCRC", static_cast<long long>(digests->indexCrc)) &&
         list.Key("IncrementSize", static_cast<long long>(digests->incrementSize)) &&
         list.Key("IncrementCRC", static_cast<long long>(digests->incrementCrc));
  }
  if (!ok) return refuse("the folder name cannot be a section name");
  return list.Text();
}

namespace {

// Adds a problem of `file` ("" for the options); no result, for the step that found it.
std::nullopt_t Fail(std::vector<Problem>* problems, std::string file, std::string why) {
  problems->push_back({std::move(file), "", std::move(why)});
  return std::nullopt;
}

// A signed release's expiry lies after today; one more than a year away is allowed, with a
// warning: a leaked key's signatures stay good that long.
constexpr std::int32_t kLongestUsualExpiry = 366;  // days

// The name of the new base folder, when the options can make a release.
std::optional<std::string> CheckOptions(const PublishOptions& options,
                                        std::vector<Problem>* problems,
                                        std::vector<Problem>* warnings) {
  const VersionInfo& info = options.info;
  if (info.version <= 0) return Fail(problems, "", "the version must be 1 or more");
  const std::int32_t today = TodayDayNumber();
  if (options.signingKey && options.expiresDay <= today) {
    return Fail(problems, "",
                "--expires " + FormatDateText(options.expiresDay) + " is not after today (" +
                    FormatDateText(today) + "): every client would refuse the release");
  }
  if (options.signingKey && options.expiresDay - today > kLongestUsualExpiry) {
    warnings->push_back({"", "",
                         "--expires " + FormatDateText(options.expiresDay) +
                             " is more than a year away: the signatures stay good that long "
                             "even if the key leaks"});
  }
  if (info.needVersion > info.version) {
    return Fail(problems, "", "NeedVersion above the version: no installed client could update");
  }
  if (info.mirrors.size() > static_cast<std::size_t>(kMaxMirrors)) {
    return Fail(problems, "", "more than " + std::to_string(kMaxMirrors) + " mirrors");
  }
  for (const std::string& mirror : info.mirrors) {
    if (const char* fault = MirrorAddressFault(mirror)) {
      return Fail(problems, "", "mirror " + mirror + ": " + fault);
    }
  }
  if (info.connections && (*info.connections < 1 || *info.connections > kMaxListedConnections)) {
    return Fail(problems, "",
                "--connections " + std::to_string(*info.connections) + " is not 1 to " +
                    std::to_string(kMaxListedConnections));
  }
  std::string base =
      options.baseName.empty() ? "v" + std::to_string(info.version) : options.baseName;
  // The folder name is a server record's section (99 characters at most) and a URL part.
  if (base.size() >= kSectionNameSize || !IsSafeRelativeName(base) ||
      base.find_first_of("/\\[];") != std::string::npos ||
      base.find_first_of(kUnsafeInBaseName) != std::string::npos) {
    return Fail(problems, base,
                "base folder name refused (one plain folder name of at most 99 bytes)");
  }
  const std::string_view partial = kPartialSuffix;
  if (base.size() > partial.size() &&
      EqualsNoCase(std::string_view(base).substr(base.size() - partial.size()), partial)) {
    return Fail(problems, base,
                "base folder name refused: \"" + std::string(partial) +
                    "\" names the folders of publishes in progress");
  }
  return base;
}

std::optional<std::vector<Rule>> ReadRules(const std::string& text,
                                           std::vector<Problem>* problems) {
  std::vector<Rule> rules;
  std::vector<RulesError> errors;
  if (ParseRules(text, &rules, &errors)) return rules;
  for (const RulesError& e : errors) {
    problems->push_back({"rules line " + std::to_string(e.line), "", e.message});
  }
  return std::nullopt;
}

struct PublishFolders {
  fs::path client;
  fs::path clientAbs;  // resolved: where links found in the client may lead
  fs::path tree;
  fs::path base;    // where the new base folder is written: "<base>.partial" in the tree
  fs::path placed;  // the new base folder, once complete
};

// The client folder and the tree; refused when the tree lies inside the client.
std::optional<PublishFolders> ResolveFolders(const PublishOptions& options, const std::string& base,
                                             std::vector<Problem>* problems) {
  PublishFolders folders;
  folders.client = PathOf(options.clientFolder);
  folders.tree = PathOf(options.treeFolder);
  std::error_code ec;
  if (!fs::is_directory(folders.client, ec)) {
    return Fail(problems, options.clientFolder, "no such folder");
  }
  // Compared before the tree exists, so a refused tree leaves no folder in the client.
  std::error_code ec2;
  folders.clientAbs = fs::canonical(folders.client, ec);
  const fs::path treeAbs = fs::weakly_canonical(folders.tree, ec2);
  if (ec || ec2) return Fail(problems, options.treeFolder, "cannot be resolved");
  if (std::mismatch(folders.clientAbs.begin(), folders.clientAbs.end(), treeAbs.begin(),
                    treeAbs.end())
          .first == folders.clientAbs.end()) {
    return Fail(problems, options.treeFolder, "the tree lies inside the client folder");
  }
  if (fs::exists(folders.tree, ec) && !fs::is_directory(folders.tree, ec)) {
    return Fail(problems, options.treeFolder, "is no folder");
  }
  folders.placed = folders.tree / PathOf(base);
  folders.base = folders.tree / PathOf(base + kPartialSuffix);
  return folders;
}

// What the tree holds of the new base folder already, which the publish removes first.
struct Leftovers {
  bool partial = false;  // "<base>.partial": a publish cut off before it was complete
  bool placed = false;   // "<base>" that the list does not name (only with --force)
};

std::optional<Leftovers> CheckLeftovers(const PublishOptions& options, const std::string& base,
                                        const PublishFolders& folders, const std::string& existing,
                                        std::vector<Problem>* problems,
                                        std::vector<Problem>* warnings) {
  Leftovers found;
  std::error_code ec;
  IniText listed(existing);
  // A tree published before ".partial" was kept for this may list such a folder.
  if (listed.HasSection(base + kPartialSuffix)) {
    return Fail(problems, base + kPartialSuffix,
                "the list names this folder, which this publish would write first; publish "
                "under another folder name");
  }
  if (fs::exists(folders.base, ec)) {
    found.partial = true;
    warnings->push_back({base + kPartialSuffix, "",
                         "left by a publish that did not finish; the publish replaces it"});
  }
  if (!fs::exists(folders.placed, ec)) return found;
  if (listed.HasSection(base)) {
    return Fail(problems, base, "exists in the tree already; publish under another folder name");
  }
  if (!options.force) {
    return Fail(problems, base,
                "left by a publish that did not finish (update2.ini does not list it); "
                "check it and give --force to replace it");
  }
  found.placed = true;
  warnings->push_back({base, "", "not listed in update2.ini; replaced (--force)"});
  return found;
}

// The highest release the tree's signatures carry: the list's and those of every base
// folder it names (0 for an unsigned tree). A signature that cannot be read is a problem:
// the release it carries is unknown.
std::optional<std::uint32_t> TreeRelease(const fs::path& tree, const std::string& existing,
                                         std::vector<Problem>* problems) {
  std::vector<std::string> names = {kServerList};
  IniText old(existing);
  ServerVersionList listed;
  listed.ReadList(old.Reader());
  for (const auto& [version, record] : listed.baseRecords) {
    const std::string folder(TextOf(record.sectionName));
    if (!IsSafeRelativeName(folder)) continue;
    names.push_back(folder + "/" + kContainer);
    names.push_back(folder + "/" + kIncrement);
  }
  std::uint32_t highest = 0;
  for (const std::string& name : names) {
    std::string text, why;
    ReleaseSignature signature;
    if (ReadSignature(tree, name, &text, &signature, &why)) {
      highest = std::max(highest, signature.header.release);
    } else if (why != "missing") {
      return Fail(problems, name + std::string(kSignatureSuffix),
                  why + ": its release is unknown; remove or repair it");
    }
  }
  return highest;
}

// The files of the client folder with their sizes; entries that cannot be published are
// problems and left out.
std::optional<std::vector<PlannedFile>> ScanClient(const PublishFolders& folders,
                                                   const std::string& clientFolder,
                                                   std::vector<Problem>* problems,
                                                   std::vector<Problem>* warnings) {
  std::vector<PlannedFile> found;
  std::error_code ec;
  fs::recursive_directory_iterator walk(folders.client, ec), end;
  if (ec) return Fail(problems, clientFolder, "cannot be read: " + ec.message());
  for (; walk != end; walk.increment(ec)) {
    if (ec) return Fail(problems, clientFolder, "cannot be read: " + ec.message());
    const fs::directory_entry& entry = *walk;
    std::string rel;
    const fs::path relative = entry.path().lexically_relative(folders.client);
    if (!NativeName(relative, &rel)) {
      problems->push_back(
          {Native(relative), "", "name has no form in code page 936 (the updater's names)"});
      continue;
    }
    // A link could pull files from outside the client folder into a public tree; one to a
    // file inside it is published as that file.
    if (entry.is_symlink(ec)) {
      // A link to nothing (a file deleted from the build) has nothing to publish.
      if (!fs::exists(entry.path(), ec) && !ec) {
        warnings->push_back({rel, "", "symbolic link that leads nowhere, left out"});
        continue;
      }
      std::string why = LinkRefusal(entry.path(), folders.clientAbs);
      if (!why.empty()) {
        problems->push_back({rel, "", why});
        continue;
      }
    }
    if (entry.is_directory(ec)) continue;
    if (!entry.is_regular_file(ec)) {
      problems->push_back({rel, "", "not a regular file"});
      continue;
    }
    PlannedFile file;
    file.path = rel;
    file.size = entry.file_size(ec);
    if (ec) {
      problems->push_back({rel, "", "cannot be read"});
      continue;
    }
    found.push_back(std::move(file));
  }
  return found;
}

// The tree's current server list; empty when it has none.
std::optional<std::string> ReadExistingList(const fs::path& tree, std::vector<Problem>* problems) {
  std::string existing, why;
  std::error_code ec;
  if (fs::exists(tree / kServerList, ec) &&
      !ReadAll(tree / kServerList, kMaxListSize, &existing, &why)) {
    return Fail(problems, kServerList, why);
  }
  return existing;
}

// Package mode: how the new base links to the base of the version its update package is
// made from, and that base's "increment.txt", whose records the new one carries.
struct PackageLink {
  BaseLink link;
  std::string previousIncrement;
};

// No link without a previous client.
std::optional<PackageLink> PreparePackageLink(const PublishOptions& options,
                                              const std::string& existing, const fs::path& tree,
                                              std::vector<Problem>* problems) {
  PackageLink result;
  if (options.fromFolder.empty()) return result;
  IniText old(existing);
  ServerVersionList listed;
  listed.ReadList(old.Reader());
  auto from = listed.baseRecords.find(options.fromVersion);
  if (from == listed.baseRecords.end()) {
    return Fail(problems, kServerList,
                "lists no base version " + std::to_string(options.fromVersion) +
                    " to make the update package from");
  }
  if (!IsSafeRelativeName(TextOf(from->second.sectionName))) {
    return Fail(problems, kServerList,
                "the folder of version " + std::to_string(options.fromVersion) +
                    " is no plain folder name");
  }
  std::error_code ec;
  if (!fs::is_directory(PathOf(options.fromFolder), ec)) {
    return Fail(problems, options.fromFolder, "no such folder");
  }
  const fs::path fromIncrement = tree / PathOf(TextOf(from->second.sectionName)) / kIncrement;
  std::string why;
  if (fs::exists(fromIncrement, ec) &&
      !ReadAll(fromIncrement, kMaxListSize, &result.previousIncrement, &why)) {
    return Fail(problems, Native(fromIncrement), why);
  }
  result.link = {options.fromVersion, options.info.version};
  return result;
}

// Copies the files into the base folder and takes their CRCs (and, for a signed publish,
// SHA-256) from the copies: the index describes exactly what the server will send.
std::optional<std::vector<PlannedFile>> CopyFiles(std::vector<PlannedFile> files,
                                                  const PublishFolders& folders, bool hash,
                                                  std::vector<Problem>* problems) {
  for (PlannedFile& file : files) {
    // The tree holds the real characters; the index keeps the GBK name.
    fs::path target = folders.base / RealPathOf(file.path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    std::uint32_t crc = 0;
    if (!CopyWholeFile(Native(folders.client / RealPathOf(file.path)), Native(target)) ||
        !CrcOf(target, &crc) || fs::file_size(target, ec) != file.size) {
      return Fail(problems, file.path,
                  "cannot be copied into the tree (or changed while publishing)");
    }
    file.crc = crc;
    if (hash) {
      file.sha256 = FileSha256Text(Native(target));
      if (file.sha256.empty()) return Fail(problems, file.path, "cannot be hashed in the tree");
    }
  }
  return files;
}

// The base folders of the last `count` versions the tree lists, newest first: where the
// earlier copies of a file lie.
std::vector<EarlierCopy> EarlierFolders(const std::string& existing, const fs::path& tree,
                                        std::int32_t count) {
  std::vector<EarlierCopy> folders;
  IniText old(existing);
  ServerVersionList listed;
  listed.ReadList(old.Reader());
  for (auto it = listed.baseRecords.rbegin();
       it != listed.baseRecords.rend() && folders.size() < static_cast<std::size_t>(count); ++it) {
    const std::string name(TextOf(it->second.sectionName));
    if (IsSafeRelativeName(name)) folders.push_back({tree / PathOf(name), it->first});
  }
  return folders;
}

// Patches against the earlier copies and compressed forms, written beside each copy.
void AddForms(std::vector<PlannedFile>& files, const PublishOptions& options,
              const PublishFolders& folders, const std::string& existing) {
  const std::vector<EarlierCopy> earlier =
      EarlierFolders(existing, folders.tree, std::max(options.patchVersions, 0));
  if (earlier.empty() && !options.compress) return;
  for (PlannedFile& file : files) {
    if (file.size > kMaxPatchedFileSize) continue;
    const fs::path real = RealPathOf(file.path);
    if (real.empty()) continue;
    FormsRequest request;
    request.served = folders.base / real;
    request.compress = options.compress;
    request.hash = options.signingKey.has_value();
    for (const EarlierCopy& folder : earlier) {
      std::error_code ec;
      fs::path old = folder.path / real;
      if (fs::is_regular_file(old, ec)) request.earlier.push_back({std::move(old), folder.version});
    }
    if (request.earlier.empty() && !request.compress) continue;
    std::string data, why;
    if (!ReadAll(request.served, kMaxPatchedFileSize, &data, &why)) continue;
    file.forms = WriteForms(request, data, file.crc);
  }
}

// "index.dat": the index of the copied files, packed.
std::optional<std::string> PackIndex(const VersionInfo& info, const std::vector<PlannedFile>& files,
                                     const std::optional<EarlierIndex>& earlier,
                                     std::vector<Problem>* problems) {
  std::string indexText = BuildIndexText(info, files, problems, earlier ? &*earlier : nullptr);
  if (indexText.empty()) return std::nullopt;
  std::string container = PackIndexFile(indexText);
  if (container.empty()) return Fail(problems, kContainer, "the index is too large to pack");
  return container;
}

struct WrittenPackages {
  std::string increment;  // the text of the base folder's "increment.txt"
  std::size_t updateEntries = 0;
};

// The base package of the package-managed files under its store name (what a full client
// installer puts into "updatepak\", so the client starts with the base a file update would
// have built) and, in package mode, the update package with the "increment.txt" listing it.
std::optional<WrittenPackages> WritePackages(const PublishOptions& options, const std::string& base,
                                             const PublishFolders& folders,
                                             const std::vector<PlannedFile>& files,
                                             const PackageLink& link,
                                             std::vector<Problem>* problems) {
  const std::int32_t version = options.info.version;
  if (std::any_of(files.begin(), files.end(), IsPackageManaged)) {
    std::string name = "base_" + std::to_string(version) + ".tak";
    PackageRecord basePackage;
    if (!WritePackage(files, folders.base, nullptr, folders.base / PathOf(name), version,
                      &basePackage)) {
      return Fail(problems, base + "/" + name, "cannot be written");
    }
  }
  IniWriter increment;
  WrittenPackages written;
  if (options.fromFolder.empty()) {
    increment.Comment("update packages: none in this tree");
    written.increment = increment.Text();
    return written;
  }
  std::string name = "update" + std::to_string(version) + ".tak";
  PackageRecord package;
  const fs::path from = PathOf(options.fromFolder);
  if (!WritePackage(files, folders.base, &from, folders.base / PathOf(name), version, &package)) {
    return Fail(problems, base + "/" + name, "cannot be written");
  }
  written.updateEntries = package.entries;
  if (options.signingKey) {
    package.sha256 = FileSha256Text(Native(folders.base / PathOf(name)));
    if (package.sha256.empty()) return Fail(problems, base + "/" + name, "cannot be hashed");
  }
  if (!BuildIncrement(link.previousIncrement, base, options.info, options.fromVersion, name,
                      package, options.signingKey ? &folders.tree : nullptr, &increment)) {
    return Fail(problems, base + "/" + kIncrement, "a carried update record cannot be stored");
  }
  written.increment = increment.Text();
  return written;
}

// Writes "index.dat" and "increment.txt" into the base folder; their digests for the base
// record, so a damaged download of either fails the run instead of dropping files silently.
std::optional<DescriptorDigests> WriteDescriptors(const std::string& base,
                                                  const PublishFolders& folders,
                                                  const std::string& container,
                                                  const std::string& increment,
                                                  std::vector<Problem>* problems) {
  if (!WriteAll(folders.base / kContainer, container) ||
      !WriteAll(folders.base / kIncrement, increment)) {
    return Fail(problems, base, "cannot write the index files");
  }
  return DigestDescriptors(container, increment);
}

std::uint32_t ReleaseOf(const PublishOptions& options) {
  return options.release ? options.release : static_cast<std::uint32_t>(options.info.version);
}

// Signed publishes: writes the detached signatures of "index.dat" and "increment.txt" beside
// them and returns the list's, which ReplaceList writes with it; "" for an unsigned publish.
std::optional<std::string> SignDescriptors(const PublishOptions& options, const std::string& base,
                                           const PublishFolders& folders,
                                           const std::string& container,
                                           const std::string& increment, const std::string& list,
                                           std::vector<Problem>* problems) {
  if (!options.signingKey) return std::string();
  const std::uint32_t release = ReleaseOf(options);
  auto sign = [&](const std::string& name, std::string_view bytes) {
    return SignDescriptor(*options.signingKey, bytes, name, release, options.expiresDay);
  };
  std::string indexSignature = sign(base + "/" + kContainer, container);
  std::string incrementSignature = sign(base + "/" + kIncrement, increment);
  std::string listSignature = sign(kServerList, list);
  if (indexSignature.empty() || incrementSignature.empty() || listSignature.empty() ||
      !WriteAll(folders.base / (std::string(kContainer) + ".sig"), indexSignature) ||
      !WriteAll(folders.base / (std::string(kIncrement) + ".sig"), incrementSignature)) {
    return Fail(problems, base, "cannot sign the index files");
  }
  return listSignature;
}

// Puts the new "update2.ini" in place of the old one, and its signature beside it.
bool ReplaceList(const fs::path& tree, const std::string& list, const std::string& listSignature,
                 std::vector<Problem>* problems) {
  auto fail = [&](std::string file, std::string why) {
    Fail(problems, std::move(file), std::move(why));
    return false;
  };
  const fs::path staged = tree / (std::string(kServerList) + ".new");
  const fs::path listSignaturePath = tree / (std::string(kServerList) + ".sig");
  std::error_code ec;
  if (!WriteAll(staged, list)) return fail(kServerList, "cannot be written");
  fs::rename(staged, tree / kServerList, ec);
  if (ec) return fail(kServerList, "cannot be replaced: " + ec.message());
  // The list and its signature change together as closely as two files can; an unsigned
  // publish drops a signature that no longer fits.
  if (listSignature.empty()) {
    fs::remove(listSignaturePath, ec);
    return true;
  }
  const fs::path stagedSignature = tree / (std::string(kServerList) + ".sig.new");
  if (!WriteAll(stagedSignature, listSignature)) {
    return fail(std::string(kServerList) + ".sig", "cannot be written");
  }
  fs::rename(stagedSignature, listSignaturePath, ec);
  if (ec) return fail(std::string(kServerList) + ".sig", "cannot be replaced: " + ec.message());
  return true;
}

// Everything a publish settles before it writes into the tree: the new base folder, the
// files, the tree's list, the package link and what an earlier publish left.
struct PublishPlan {
  std::string base;
  PublishFolders folders;
  std::vector<PlannedFile> files;
  std::string existing;  // the tree's current "update2.ini"
  PackageLink link;
  Leftovers leftovers;
  std::optional<EarlierIndex> earlier;  // of the tree's newest base, when it has one
};

// The index of the tree's newest base, for the archive updates it lists. A tree without one,
// or whose index does not unpack (verify reports that), gives none.
std::optional<EarlierIndex> ReadNewestIndex(const std::string& existing, const fs::path& tree) {
  IniText old(existing);
  ServerVersionList listed;
  listed.ReadList(old.Reader());
  const ServerBaseVersion* base = listed.LatestBase();
  if (!base || !IsSafeRelativeName(TextOf(base->sectionName))) return std::nullopt;
  std::string container, text, why;
  if (!ReadAll(tree / PathOf(TextOf(base->sectionName)) / kContainer, kMaxListSize, &container,
               &why) ||
      DecodeIndexContainer(container, &text) != ContainerStatus::kOk) {
    return std::nullopt;
  }
  return ReadEarlierIndex(text);
}

// A signed publish's release must rise above every release the tree was signed with; a
// signed tree takes no unsigned publish (every client with a key would refuse the list).
bool CheckRelease(const PublishOptions& options, const PublishFolders& folders,
                  const std::string& existing, std::vector<Problem>* problems) {
  const std::optional<std::uint32_t> current = TreeRelease(folders.tree, existing, problems);
  if (!current) return false;
  if (!options.signingKey) {
    if (*current == 0) return true;
    Fail(problems, "",
         "the tree is signed (release " + std::to_string(*current) +
             "): give --sign, or remove its .sig files to publish it unsigned");
    return false;
  }
  const std::uint32_t release = ReleaseOf(options);
  if (release > *current) return true;
  Fail(problems, "",
       "release " + std::to_string(release) + " is not above release " + std::to_string(*current) +
           " of the tree's signatures (a client that took " + std::to_string(*current) +
           " refuses it); give --release " + std::to_string(*current + 1) + " or more");
  return false;
}

std::optional<PublishPlan> PlanPublish(const PublishOptions& options,
                                       std::vector<Problem>* problems,
                                       std::vector<Problem>* warnings) {
  const std::size_t before = problems->size();
  std::optional<std::string> base = CheckOptions(options, problems, warnings);
  if (!base) return std::nullopt;
  const std::optional<std::vector<Rule>> rules = ReadRules(options.rulesText, problems);
  if (!rules) return std::nullopt;
  std::optional<PublishFolders> folders = ResolveFolders(options, *base, problems);
  if (!folders) return std::nullopt;
  std::optional<std::string> existing = ReadExistingList(folders->tree, problems);
  if (!existing) return std::nullopt;
  std::optional<Leftovers> leftovers =
      CheckLeftovers(options, *base, *folders, *existing, problems, warnings);
  if (!leftovers || !CheckRelease(options, *folders, *existing, problems)) return std::nullopt;
  std::optional<std::vector<PlannedFile>> found =
      ScanClient(*folders, options.clientFolder, problems, warnings);
  if (!found) return std::nullopt;
  std::vector<PlannedFile> files = PlanFiles(std::move(*found), *rules, problems, warnings);
  std::optional<PackageLink> link = PreparePackageLink(options, *existing, folders->tree, problems);
  if (!link) return std::nullopt;
  // The list must take the new base record, or nothing is written.
  BuildServerList(*existing, *base, options.info, link->link, problems);
  if (problems->size() != before) return std::nullopt;
  if (files.empty()) return Fail(problems, options.clientFolder, "holds no file to publish");
  std::optional<EarlierIndex> earlier = ReadNewestIndex(*existing, folders->tree);
  return PublishPlan{std::move(*base), std::move(*folders), std::move(files),  std::move(*existing),
                     std::move(*link), *leftovers,          std::move(earlier)};
}

// The tree's folder, and the new base folder's partial folder made empty: what an earlier
// publish left of either is removed first.
bool PrepareFolders(const PublishPlan& plan, std::vector<Problem>* problems) {
  const PublishFolders& folders = plan.folders;
  std::error_code ec;
  fs::create_directories(folders.tree, ec);
  if (!fs::is_directory(folders.tree, ec)) {
    Fail(problems, Native(folders.tree), "cannot create the folder");
    return false;
  }
  for (const auto& [leftover, path] :
       {std::pair{plan.leftovers.partial, folders.base}, {plan.leftovers.placed, folders.placed}}) {
    if (!leftover) continue;
    fs::remove_all(path, ec);
    if (ec) {
      Fail(problems, Native(path.filename()), "cannot be removed: " + ec.message());
      return false;
    }
  }
  if (!fs::create_directory(folders.base, ec)) {
    Fail(problems, Native(folders.base.filename()), "cannot create the folder: " + ec.message());
    return false;
  }
  return true;
}

// Writes the new base folder as its partial folder, renames it into place and then replaces
// the list.
bool WriteRelease(const PublishOptions& options, PublishPlan& plan, std::vector<Problem>* problems,
                  PublishSummary* summary) {
  const std::string& base = plan.base;
  const PublishFolders& folders = plan.folders;
  std::optional<std::vector<PlannedFile>> files =
      CopyFiles(std::move(plan.files), folders, options.signingKey.has_value(), problems);
  if (!files) return false;
  AddForms(*files, options, folders, plan.existing);
  const std::optional<std::string> container =
      PackIndex(options.info, *files, plan.earlier, problems);
  if (!container) return false;
  const std::optional<WrittenPackages> packages =
      WritePackages(options, base, folders, *files, plan.link, problems);
  if (!packages) return false;
  const std::optional<DescriptorDigests> digests =
      WriteDescriptors(base, folders, *container, packages->increment, problems);
  if (!digests) return false;
  const std::string list =
      BuildServerList(plan.existing, base, options.info, plan.link.link, problems, &*digests);
  if (list.empty()) return false;
  const std::optional<std::string> listSignature =
      SignDescriptors(options, base, folders, *container, packages->increment, list, problems);
  if (!listSignature) return false;
  std::error_code ec;
  fs::rename(folders.base, folders.placed, ec);
  if (ec) {
    Fail(problems, base, "cannot be put in place: " + ec.message());
    return false;
  }
  if (!ReplaceList(folders.tree, list, *listSignature, problems)) {
    // A list left as it was does not name the folder: back to partial, to be removed.
    std::string now, why;
    if (!ReadAll(folders.tree / kServerList, kMaxListSize, &now, &why) ||
        !IniText(now).HasSection(base)) {
      fs::rename(folders.placed, folders.base, ec);
    }
    return false;
  }
  summary->files = files->size();
  summary->packageEntries = packages->updateEntries;
  for (const PlannedFile& file : *files) {
    summary->bytes += file.size;
    summary->patches += file.forms.patches.size();
    summary->compressed += file.forms.compressed ? 1 : 0;
  }
  return true;
}

}  // namespace

bool Publish(const PublishOptions& options, std::vector<Problem>* problems,
             PublishSummary* summary) {
  std::optional<PublishPlan> plan = PlanPublish(options, problems, &summary->warnings);
  if (!plan) return false;
  summary->baseName = plan->base;
  IniText listed(plan->existing);
  summary->records = listed.SectionNames();
  summary->records.push_back(plan->base);
  if (options.signingKey) {
    summary->release = ReleaseOf(options);
    summary->expiresDay = options.expiresDay;
  }
  if (options.dryRun) {
    summary->files = plan->files.size();
    for (const PlannedFile& file : plan->files) summary->bytes += file.size;
    return true;
  }
  if (!PrepareFolders(*plan, problems)) return false;
  if (WriteRelease(options, *plan, problems, summary)) return true;
  // A failed write leaves no partial folder behind.
  std::error_code ec;
  fs::remove_all(plan->folders.base, ec);
  return false;
}

}  // namespace upd::publisher
