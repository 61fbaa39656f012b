#include "publisher.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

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
  if (ec) return "symbolic link that leads nowhere";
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

// Sets the FileType a package-managed file needs; the reason when no package can hold it.
std::string PlacePackageFile(PlannedFile& file, std::map<std::string, std::string>* byEntry) {
  std::string folder = FolderOf(file.path);
  bool archive = !file.options.archive.empty();
  std::int32_t kind = 0;
  if (EqualsNoCase(folder, "pak")) {
    kind = archive ? kTakKindArchive : kTakKindPak;
  } else if (EqualsNoCase(folder, "resource") && !archive) {
    kind = kTakKindResource;
  } else if (!folder.empty() || archive) {
    return "package-managed files lie in pak/, resource/ or the root folder (archives in pak/)";
  }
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
    if (IsPackageManaged(file)) {
      std::string why = PlacePackageFile(file, &byEntryName);
      if (!why.empty()) {
        refuse(why);
        continue;
      }
    }
    planned.push_back(std::move(file));
  }
  return planned;
}

std::string BuildIndexText(const VersionInfo& info, const std::vector<PlannedFile>& files,
                           std::vector<Problem>* problems) {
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
    std::string belong = o.belong.value_or(defaultMask);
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
    if (!CopyRecord(old, section, &list)) return refuse("record [" + section + "] cannot be kept");
  }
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

// The name of the new base folder, when the options can make a release.
std::optional<std::string> CheckOptions(const PublishOptions& options,
                                        std::vector<Problem>* problems) {
  const VersionInfo& info = options.info;
  if (info.version <= 0) return Fail(problems, "", "the version must be 1 or more");
  if (info.needVersion > info.version) {
    return Fail(problems, "", "NeedVersion above the version: no installed client could update");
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
  fs::path base;  // the new base folder in the tree
};

// The client folder and the tree, created if need be; refused when the tree lies inside the
// client or holds the base folder already.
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
  fs::create_directories(folders.tree, ec);
  if (!fs::is_directory(folders.tree, ec)) {
    return Fail(problems, options.treeFolder, "cannot create the folder");
  }
  folders.base = folders.tree / PathOf(base);
  if (fs::exists(folders.base, ec)) {
    return Fail(problems, base, "exists in the tree already; publish under another folder name");
  }
  return folders;
}

// The files of the client folder with their sizes; entries that cannot be published are
// problems and left out.
std::optional<std::vector<PlannedFile>> ScanClient(const PublishFolders& folders,
                                                   const std::string& clientFolder,
                                                   std::vector<Problem>* problems) {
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
                                     std::vector<Problem>* problems) {
  std::string indexText = BuildIndexText(info, files, problems);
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

// Signed publishes: writes the detached signatures of "index.dat" and "increment.txt" beside
// them and returns the list's, which ReplaceList writes with it; "" for an unsigned publish.
std::optional<std::string> SignDescriptors(const PublishOptions& options, const std::string& base,
                                           const PublishFolders& folders,
                                           const std::string& container,
                                           const std::string& increment, const std::string& list,
                                           std::vector<Problem>* problems) {
  if (!options.signingKey) return std::string();
  const std::uint32_t release =
      options.release ? options.release : static_cast<std::uint32_t>(options.info.version);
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

// Everything a publish settles before it writes into the tree (it only creates the tree's
// folder): the new base folder, the files, the tree's list and the package link.
struct PublishPlan {
  std::string base;
  PublishFolders folders;
  std::vector<PlannedFile> files;
  std::string existing;  // the tree's current "update2.ini"
  PackageLink link;
};

std::optional<PublishPlan> PlanPublish(const PublishOptions& options,
                                       std::vector<Problem>* problems,
                                       std::vector<Problem>* warnings) {
  const std::size_t before = problems->size();
  std::optional<std::string> base = CheckOptions(options, problems);
  if (!base) return std::nullopt;
  const std::optional<std::vector<Rule>> rules = ReadRules(options.rulesText, problems);
  if (!rules) return std::nullopt;
  std::optional<PublishFolders> folders = ResolveFolders(options, *base, problems);
  if (!folders) return std::nullopt;
  std::optional<std::vector<PlannedFile>> found =
      ScanClient(*folders, options.clientFolder, problems);
  if (!found) return std::nullopt;
  std::vector<PlannedFile> files = PlanFiles(std::move(*found), *rules, problems, warnings);
  std::optional<std::string> existing = ReadExistingList(folders->tree, problems);
  if (!existing) return std::nullopt;
  std::optional<PackageLink> link = PreparePackageLink(options, *existing, folders->tree, problems);
  if (!link) return std::nullopt;
  // The list must take the new base record, or nothing is written.
  BuildServerList(*existing, *base, options.info, link->link, problems);
  if (problems->size() != before) return std::nullopt;
  if (files.empty()) return Fail(problems, options.clientFolder, "holds no file to publish");
  return PublishPlan{std::move(*base), std::move(*folders), std::move(files), std::move(*existing),
                     std::move(*link)};
}

}  // namespace

bool Publish(const PublishOptions& options, std::vector<Problem>* problems,
             PublishSummary* summary) {
  std::optional<PublishPlan> plan = PlanPublish(options, problems, &summary->warnings);
  if (!plan) return false;
  const std::string& base = plan->base;
  const PublishFolders& folders = plan->folders;
  std::optional<std::vector<PlannedFile>> files =
      CopyFiles(std::move(plan->files), folders, options.signingKey.has_value(), problems);
  if (!files) return false;
  AddForms(*files, options, folders, plan->existing);
  const std::optional<std::string> container = PackIndex(options.info, *files, problems);
  if (!container) return false;
  const std::optional<WrittenPackages> packages =
      WritePackages(options, base, folders, *files, plan->link, problems);
  if (!packages) return false;
  const std::optional<DescriptorDigests> digests =
      WriteDescriptors(base, folders, *container, packages->increment, problems);
  if (!digests) return false;
  const std::string list =
      BuildServerList(plan->existing, base, options.info, plan->link.link, problems, &*digests);
  if (list.empty()) return false;
  const std::optional<std::string> listSignature =
      SignDescriptors(options, base, folders, *container, packages->increment, list, problems);
  if (!listSignature || !ReplaceList(folders.tree, list, *listSignature, problems)) return false;
  summary->baseName = base;
  summary->files = files->size();
  summary->packageEntries = packages->updateEntries;
  for (const PlannedFile& file : *files) {
    summary->bytes += file.size;
    summary->patches += file.forms.patches.size();
    summary->compressed += file.forms.compressed ? 1 : 0;
  }
  return true;
}

}  // namespace upd::publisher
