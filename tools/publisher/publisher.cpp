#include "publisher.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "common/text.h"
#include "env/file_io.h"
#include "env/local_folders.h"
#include "env/path_rules.h"
#include "index/crc32.h"
#include "index/file_crc.h"
#include "index/file_record.h"
#include "index/index_pack.h"
#include "index/server_version_list.h"
#include "ini_file.h"
#include "native_names.h"
#include "package/tak_package.h"

namespace upd::publisher {
namespace fs = std::filesystem;
namespace {

constexpr const char* kServerList = "update2.ini";
constexpr const char* kIncrement = "increment.txt";
constexpr const char* kContainer = "index.dat";
// No descriptor or list of a tree is larger than an index may be.
constexpr std::uintmax_t kMaxListSize = kMaxIndexFileSize;
constexpr int kDefaultCheckMethod = 3;  // missing or CRC differs
// Characters a base folder name (a section of the server list and the first folder of every
// address) does not carry.
constexpr const char* kUnsafeInBaseName = " \t#?%";
// FileSize and every transfer count in 32 bits.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFu;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); i += GbkCharLength(out, i)) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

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

// Reads a whole file of at most `cap` bytes.
bool ReadAll(const fs::path& path, std::uintmax_t cap, std::string* bytes, std::string* why) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    *why = "missing or unreadable";
    return false;
  }
  if (size > cap) {
    *why = "larger than " + std::to_string(cap) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    *why = "cannot be read";
    return false;
  }
  return true;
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

// The CRC of a whole file; false when it cannot be opened or read to its end.
bool CrcOf(const fs::path& path, std::uint32_t* crc) {
  std::uint64_t size = 0;
  return FileSizeAndCrc(Native(path).c_str(), &size, crc);
}

bool WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

}  // namespace

bool IsPackageManaged(const PlannedFile& file) {
  return file.options.belong && *file.options.belong == "-1";
}

std::string PackageEntryName(const PlannedFile& file) {
  return file.options.archive.empty() ? NameOf(file.path) : file.options.archive;
}

namespace {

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
  auto [it, added] = byEntry->emplace(Lower(entry), file.path);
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
      const fs::path old = *from / ClientPathOf(file.path);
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
    entry.sourcePath = Native(served / PathOf(file.path));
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
    std::string name = NameOf(file.path);
    if (!IsSafeRelativeName(file.path) || !IsSafeRelativeName(name)) {
      refuse(
          "name refused by the updater (absolute, \"..\", quotes, control or reserved "
          "characters, or too long)");
      continue;
    }
    if (file.size == 0) {
      // No index section can describe it: every client drops a section with FileSize 0.
      if (warnings) warnings->push_back({file.path, "", "empty file left out"});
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
    auto [it, added] = byClientPath.emplace(Lower(file.path), file.path);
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
        (file.sha256.empty() || index.Key(kSha256Key, file.sha256));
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

bool Publish(const PublishOptions& options, std::vector<Problem>* problems,
             PublishSummary* summary) {
  const std::size_t before = problems->size();
  auto fail = [&](std::string file, std::string why) {
    problems->push_back({std::move(file), "", std::move(why)});
    return false;
  };
  const VersionInfo& info = options.info;
  if (info.version <= 0) return fail("", "the version must be 1 or more");
  if (info.needVersion > info.version) {
    return fail("", "NeedVersion above the version: no installed client could update");
  }
  std::string base =
      options.baseName.empty() ? "v" + std::to_string(info.version) : options.baseName;
  // The folder name is a server record's section (99 characters at most) and a URL part.
  if (base.size() >= kSectionNameSize || !IsSafeRelativeName(base) ||
      base.find_first_of("/\\[];") != std::string::npos ||
      base.find_first_of(kUnsafeInBaseName) != std::string::npos) {
    return fail(base, "base folder name refused (one plain folder name of at most 99 bytes)");
  }
  std::vector<Rule> rules;
  std::vector<RulesError> ruleErrors;
  if (!ParseRules(options.rulesText, &rules, &ruleErrors)) {
    for (const RulesError& e : ruleErrors) {
      problems->push_back({"rules line " + std::to_string(e.line), "", e.message});
    }
    return false;
  }
  std::error_code ec;
  const fs::path client = PathOf(options.clientFolder);
  const fs::path tree = PathOf(options.treeFolder);
  if (!fs::is_directory(client, ec)) return fail(options.clientFolder, "no such folder");
  // Compared before the tree exists, so a refused tree leaves no folder in the client.
  std::error_code ec2;
  fs::path clientAbs = fs::canonical(client, ec), treeAbs = fs::weakly_canonical(tree, ec2);
  if (ec || ec2) return fail(options.treeFolder, "cannot be resolved");
  if (std::mismatch(clientAbs.begin(), clientAbs.end(), treeAbs.begin(), treeAbs.end()).first ==
      clientAbs.end()) {
    return fail(options.treeFolder, "the tree lies inside the client folder");
  }
  fs::create_directories(tree, ec);
  if (!fs::is_directory(tree, ec)) return fail(options.treeFolder, "cannot create the folder");
  const fs::path baseDir = tree / PathOf(base);
  if (fs::exists(baseDir, ec)) {
    return fail(base, "exists in the tree already; publish under another folder name");
  }

  std::vector<PlannedFile> found;
  fs::recursive_directory_iterator walk(client, ec), end;
  if (ec) return fail(options.clientFolder, "cannot be read: " + ec.message());
  for (; walk != end; walk.increment(ec)) {
    if (ec) return fail(options.clientFolder, "cannot be read: " + ec.message());
    const fs::directory_entry& entry = *walk;
    std::string rel;
    const fs::path relative = entry.path().lexically_relative(client);
    if (!NativeName(relative, &rel)) {
      problems->push_back(
          {Native(relative), "", "name has no form in code page 936 (the updater's names)"});
      continue;
    }
    // A link could pull files from outside the client folder into a public tree; one to a
    // file inside it is published as that file.
    if (entry.is_symlink(ec)) {
      std::string why = LinkRefusal(entry.path(), clientAbs);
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
  std::vector<PlannedFile> files = PlanFiles(std::move(found), rules, problems, &summary->warnings);
  std::string existing, why;
  if (fs::exists(tree / kServerList, ec) &&
      !ReadAll(tree / kServerList, kMaxListSize, &existing, &why)) {
    return fail(kServerList, why);
  }
  BaseLink link;
  std::string previousIncrement;
  const bool packages = !options.fromFolder.empty();
  if (packages) {
    // The update package links the new base to the base of the version it was made from.
    IniText old(existing);
    ServerVersionList listed;
    listed.ReadList(old.Reader());
    auto from = listed.baseRecords.find(options.fromVersion);
    if (from == listed.baseRecords.end()) {
      return fail(kServerList, "lists no base version " + std::to_string(options.fromVersion) +
                                   " to make the update package from");
    }
    if (!IsSafeRelativeName(TextOf(from->second.sectionName))) {
      return fail(kServerList, "the folder of version " + std::to_string(options.fromVersion) +
                                   " is no plain folder name");
    }
    if (!fs::is_directory(PathOf(options.fromFolder), ec))
      return fail(options.fromFolder, "no such folder");
    const fs::path fromIncrement = tree / PathOf(TextOf(from->second.sectionName)) / kIncrement;
    if (fs::exists(fromIncrement, ec) &&
        !ReadAll(fromIncrement, kMaxListSize, &previousIncrement, &why)) {
      return fail(Native(fromIncrement), why);
    }
    link = {options.fromVersion, info.version};
  }
  std::string list = BuildServerList(existing, base, info, link, problems);
  if (problems->size() != before) return false;
  if (files.empty()) return fail(options.clientFolder, "holds no file to publish");

  // Files are copied first and their CRCs taken from the copies: the index describes
  // exactly what the server will send.
  for (PlannedFile& file : files) {
    fs::path target = baseDir / PathOf(file.path);
    fs::create_directories(target.parent_path(), ec);
    std::uint32_t crc = 0;
    if (!CopyWholeFile(Native(client / ClientPathOf(file.path)), Native(target)) ||
        !CrcOf(target, &crc) || fs::file_size(target, ec) != file.size) {
      return fail(file.path, "cannot be copied into the tree (or changed while publishing)");
    }
    file.crc = crc;
    if (options.signingKey) {
      file.sha256 = FileSha256Text(Native(target));
      if (file.sha256.empty()) return fail(file.path, "cannot be hashed in the tree");
    }
    summary->bytes += file.size;
  }
  std::string indexText = BuildIndexText(info, files, problems);
  if (indexText.empty()) return false;
  std::string container = PackIndexFile(indexText);
  if (container.empty()) return fail(kContainer, "the index is too large to pack");
  // The base package under its store name: what a full client installer puts into
  // "updatepak\" so the client starts with the base a file update would have built.
  if (std::any_of(files.begin(), files.end(), IsPackageManaged)) {
    std::string name = "base_" + std::to_string(info.version) + ".tak";
    PackageRecord basePackage;
    if (!WritePackage(files, baseDir, nullptr, baseDir / PathOf(name), info.version,
                      &basePackage)) {
      return fail(base + "/" + name, "cannot be written");
    }
  }
  IniWriter increment;
  if (packages) {
    std::string name = "update" + std::to_string(info.version) + ".tak";
    PackageRecord package;
    const fs::path from = PathOf(options.fromFolder);
    if (!WritePackage(files, baseDir, &from, baseDir / PathOf(name), info.version, &package)) {
      return fail(base + "/" + name, "cannot be written");
    }
    summary->packageEntries = package.entries;
    if (options.signingKey) {
      package.sha256 = FileSha256Text(Native(baseDir / PathOf(name)));
      if (package.sha256.empty()) return fail(base + "/" + name, "cannot be hashed");
    }
    if (!BuildIncrement(previousIncrement, base, info, options.fromVersion, name, package,
                        options.signingKey ? &tree : nullptr, &increment)) {
      return fail(base + "/" + kIncrement, "a carried update record cannot be stored");
    }
  } else {
    increment.Comment("update packages: none in this tree");
  }
  if (!WriteAll(baseDir / kContainer, container) ||
      !WriteAll(baseDir / kIncrement, increment.Text())) {
    return fail(base, "cannot write the index files");
  }
  // The base record names the descriptors' sizes and CRCs, so a damaged download of either
  // fails the run instead of dropping files silently.
  const DescriptorDigests digests = DigestDescriptors(container, increment.Text());
  list = BuildServerList(existing, base, info, link, problems, &digests);
  if (list.empty()) return false;
  std::string listSignature;
  if (options.signingKey) {
    const std::uint32_t release =
        options.release ? options.release : static_cast<std::uint32_t>(info.version);
    auto sign = [&](const std::string& name, std::string_view bytes) {
      return SignDescriptor(*options.signingKey, bytes, name, release, options.expiresDay);
    };
    std::string indexSignature = sign(base + "/" + kContainer, container);
    std::string incrementSignature = sign(base + "/" + kIncrement, increment.Text());
    listSignature = sign(kServerList, list);
    if (indexSignature.empty() || incrementSignature.empty() || listSignature.empty() ||
        !WriteAll(baseDir / (std::string(kContainer) + ".sig"), indexSignature) ||
        !WriteAll(baseDir / (std::string(kIncrement) + ".sig"), incrementSignature)) {
      return fail(base, "cannot sign the index files");
    }
  }
  const fs::path staged = tree / (std::string(kServerList) + ".new");
  const fs::path listSignaturePath = tree / (std::string(kServerList) + ".sig");
  if (!WriteAll(staged, list)) return fail(kServerList, "cannot be written");
  fs::rename(staged, tree / kServerList, ec);
  if (ec) return fail(kServerList, "cannot be replaced: " + ec.message());
  // The list and its signature change together as closely as two files can; an unsigned
  // publish drops a signature that no longer fits.
  if (listSignature.empty()) {
    fs::remove(listSignaturePath, ec);
  } else {
    const fs::path stagedSignature = tree / (std::string(kServerList) + ".sig.new");
    if (!WriteAll(stagedSignature, listSignature)) {
      return fail(std::string(kServerList) + ".sig", "cannot be written");
    }
    fs::rename(stagedSignature, listSignaturePath, ec);
    if (ec) return fail(std::string(kServerList) + ".sig", "cannot be replaced: " + ec.message());
  }
  summary->baseName = base;
  summary->files = files.size();
  return true;
}

bool Verify(const std::string& treeFolder, std::vector<Problem>* problems, VerifySummary* summary,
            const P256PublicKey* key) {
  const std::size_t before = problems->size();
  const fs::path tree = PathOf(treeFolder);
  auto report = [&](std::string file, std::string section, std::string why) {
    problems->push_back({std::move(file), std::move(section), std::move(why)});
  };
  // With a key: the descriptor's detached signature, as the updater will check it.
  auto checkSignature = [&](const std::string& name, std::string_view bytes) {
    if (!key) return;
    const std::string sigName = name + ".sig";
    std::string signature, why;
    if (!ReadAll(tree / PathOf(sigName), kMaxSignatureFileSize, &signature, &why)) {
      report(sigName, "", why);
      return;
    }
    SignedHeader header;
    why = CheckDescriptor(*key, bytes, signature, name, &header);
    if (!why.empty()) {
      report(sigName, "", why);
    } else if (header.expiresDay < TodayDayNumber()) {
      report(sigName, "", "expired on " + FormatDateText(header.expiresDay));
    }
  };
  auto checkSha256 = [&](const std::string& where, const std::string& section,
                         const std::string& text, const fs::path& file) {
    if (!key) return;
    std::optional<Sha256Digest> want = ParseSha256Text(text);
    std::optional<Sha256Digest> got = ParseSha256Text(FileSha256Text(Native(file)));
    if (!want) {
      report(where, section, "SHA256 missing or malformed in a signed tree");
    } else if (!got || *got != *want) {
      report(where, section, "SHA-256 differs from the listed SHA256");
    }
  };
  std::string listText, why;
  if (!ReadAll(tree / kServerList, kMaxListSize, &listText, &why)) {
    report(kServerList, "", why);
    return false;
  }
  IniText listIni(listText);
  ServerVersionList servers;
  if (!listIni.Parsed()) {
    report(kServerList, "", "is a Unicode text; the updater reads none of it");
    return false;
  }
  if (!servers.ReadList(listIni.Reader())) {
    report(kServerList, "", "holds no section");
    return false;
  }
  checkSignature(kServerList, listText);
  std::string baseFolder(TextOf(servers.baseFolder));
  if (baseFolder.empty()) {
    report(kServerList, "", "names no base version (no section with IsBaseVersion)");
    return false;
  }
  std::string base = baseFolder.substr(0, baseFolder.size() - 1);
  summary->baseFolder = baseFolder;
  // The checks the updater makes: those of update2.ini, before increment.txt adds records.
  const DescriptorDigest indexCheck = servers.LatestBase()->index;
  const DescriptorDigest incrementCheck = servers.LatestBase()->increment;
  auto checkDigest = [&](const DescriptorDigest& check, const std::string& bytes,
                         const std::string& name) {
    if (!check.Matches(bytes.size(), Crc32(0, bytes.data(), bytes.size()))) {
      report(name, "", "size or CRC differs from the base record of " + std::string(kServerList));
    }
  };
  if (!IsSafeRelativeName(base) || base.size() >= kSectionNameSize) {
    report(kServerList, base, "base folder name refused by the updater");
    return false;
  }
  std::string incrementText;
  if (!ReadAll(tree / PathOf(base) / kIncrement, kMaxListSize, &incrementText, &why)) {
    report(baseFolder + kIncrement, "", why);
  } else {
    checkDigest(incrementCheck, incrementText, baseFolder + kIncrement);
    IniText incrementIni(incrementText);
    if (!incrementIni.Parsed()) report(baseFolder + kIncrement, "", "is a Unicode text");
    checkSignature(baseFolder + kIncrement, incrementText);
    servers.ReadList(incrementIni.Reader());  // no section is fine: no update packages
  }
  // Update packages of both lists lie in their record's folder.
  for (const auto& [version, record] : servers.updateRecords) {
    std::string section(TextOf(record.sectionName));
    std::string name(TextOf(record.fileName));
    if (name.empty()) continue;
    std::string where = section + "/" + name;
    std::uint32_t crc = 0;
    std::error_code ec;
    if (!IsSafeRelativeName(section) || !IsSafeRelativeName(name)) {
      report(kServerList, section, "package name refused by the updater");
    } else if (!fs::is_regular_file(tree / PathOf(section) / PathOf(name), ec)) {
      report(where, section, "listed package missing");
    } else if (fs::file_size(tree / PathOf(section) / PathOf(name), ec) !=
               static_cast<std::uintmax_t>(static_cast<std::uint32_t>(record.fileSize))) {
      report(where, section, "size differs from FileSize " + std::to_string(record.fileSize));
    } else if (!CrcOf(tree / PathOf(section) / PathOf(name), &crc) ||
               crc != ParseCrcText(TextOf(record.crc))) {
      report(where, section, "CRC differs from the listed CRC " + std::string(record.crc));
    } else {
      CTakPackage package;
      if (!package.Open(Native(tree / PathOf(section) / PathOf(name)), true) ||
          package.Version() != static_cast<std::uint32_t>(version)) {
        report(where, section, "no update package of version " + std::to_string(version));
      }
      checkSha256(where, section, std::string(TextOf(record.sha256)),
                  tree / PathOf(section) / PathOf(name));
    }
  }

  const std::string containerName = baseFolder + kContainer;
  std::string container, indexText;
  if (!ReadAll(tree / PathOf(base) / kContainer, kMaxIndexFileSize, &container, &why)) {
    report(containerName, "", why);
    return false;
  }
  checkDigest(indexCheck, container, containerName);
  checkSignature(containerName, container);
  if (DecodeIndexContainer(container, &indexText) != ContainerStatus::kOk) {
    report(containerName, "", "does not unpack (truncated or damaged)");
    return false;
  }
  IniText index(indexText);
  if (!index.Parsed()) {
    report(containerName, "", "unpacks to a Unicode text; the updater reads none of it");
    return false;
  }
  summary->version = index.Int("Version", "Version", 0);
  if (summary->version != servers.latestBaseVersion) {
    report(containerName, "Version",
           "Version " + std::to_string(summary->version) + " differs from the base record's " +
               std::to_string(servers.latestBaseVersion));
  }
  // A client's base package must match the index entry by entry, or the chain drops it.
  const std::string baseName = "base_" + std::to_string(summary->version) + ".tak";
  const fs::path basePath = tree / PathOf(base) / PathOf(baseName);
  std::error_code baseEc;
  if (fs::exists(basePath, baseEc)) {
    CTakPackage package;
    if (!package.Open(Native(basePath), true) ||
        package.Version() != static_cast<std::uint32_t>(summary->version)) {
      report(baseFolder + baseName, "", "no base package of the index's version");
    } else {
      for (const auto& [name, entry] : package.Entries()) {
        std::string crc;
        if (!index.Find(name, "CRC", &crc) || ParseCrcText(crc) != entry.crc) {
          report(baseFolder + baseName, name, "entry CRC differs from the index");
        }
      }
    }
  }
  LocalFolders sample;
  CopyText(sample.programFolder, "C:\\Game\\");
  std::map<std::string, std::string> byDownloadPath;
  for (const std::string& section : index.SectionNames()) {
    auto text = [&](const char* key, std::string* value) {
      return index.Find(section, key, value);
    };
    std::string flag;
    if (!text("UpdateFileFlag", &flag) || !IsTrueText(flag)) continue;
    ++summary->files;
    auto bad = [&](const std::string& why) { report(containerName, section, why); };
    std::string name, size, version, crcText, reboot, belong, remote, local, methods;
    bool present = text("FileName", &name) && !name.empty();
    if (!present || !IsSafeRelativeName(name)) {
      bad(present ? "FileName refused by the updater" : "FileName missing");
      continue;
    }
    const auto fileSize = static_cast<std::uint32_t>(index.Int(section, "FileSize", 0));
    if (section.size() >= kSectionNameSize) bad("section name longer than 99 bytes");
    if (fileSize == 0) bad("FileSize missing or 0");
    if (!text("Version", &version) || version.empty() || version.size() >= kVersionTextSize) {
      bad("Version missing or longer than 19 bytes");
    }
    if (!text("CRC", &crcText) || crcText.empty() || crcText.size() >= kCrcTextSize) {
      bad("CRC missing or longer than 19 bytes");
    }
    if (!text("Reboot", &reboot) || reboot.empty()) bad("Reboot missing");
    if (!text("Belong", &belong) || belong.empty()) bad("Belong missing: never updated");
    if (belong.size() >= kBelongTextSize) bad("Belong longer than 10239 bytes");
    text("RemotePath", &remote);
    std::string folder(RemotePathValue(remote));
    if (!folder.empty() &&
        (folder.back() != '/' || !IsSafeRelativeName(folder.substr(0, folder.size() - 1)))) {
      bad("RemotePath \"" + remote + "\" is no relative folder ending in \"/\"");
      continue;
    }
    char expanded[kMaxPath] = {};
    if (!text("LocalPath", &local)) local = "%PROGRAMDIR%";
    if (local.empty() || !CopyText(expanded, local) ||
        !ExpandPathMacro(expanded, TextOf(sample.programFolder), sample)) {
      bad("LocalPath \"" + local + "\" refused by the updater");
    }
    if (text("UpdateFileMethod", &methods) && !MethodListIsSafe(methods)) {
      bad("UpdateFileMethod names a package the updater refuses");
    }
    auto [it, added] = byDownloadPath.emplace(Lower(folder + name), section);
    if (!added) bad("same download path as section [" + it->second + "]");
    const std::string where = baseFolder + folder + name;
    const fs::path served = tree / PathOf(base) / PathOf(folder) / PathOf(name);
    std::error_code ec;
    std::uint32_t crc = 0;
    if (!fs::is_regular_file(served, ec)) {
      report(where, section, "listed file missing");
    } else if (fs::file_size(served, ec) != static_cast<std::uintmax_t>(fileSize)) {
      report(where, section,
             "size " + std::to_string(fs::file_size(served, ec)) + " differs from FileSize " +
                 std::to_string(fileSize));
    } else if (!CrcOf(served, &crc) || crc != ParseCrcText(crcText)) {
      report(where, section, "CRC " + std::to_string(crc) + " differs from CRC " + crcText);
    } else {
      std::string sha256;
      text(kSha256Key, &sha256);
      checkSha256(where, section, sha256, served);
    }
  }
  return problems->size() == before;
}

}  // namespace upd::publisher
