#include "install/staged_install.h"

#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <utility>

#include "common/limits.h"
#include "common/std_file.h"
#include "common/text.h"
#include "common/win_handles.h"
#include "env/file_helpers.h"
#include "index/file_crc.h"
#include "index/release_check.h"
#include "package/archive.h"

namespace upd {
namespace {

// The user's marks that a replaced file keeps; read-only is dropped, or the next update could
// not replace it.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

std::string JournalPath(const std::string& folder) { return folder + kInstallJournalName; }

std::string FolderOf(const std::string& path) {
  std::size_t cut = FindLastCharGbk(path, '\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

void LogLine(UpdateLog& log, const char* format, const std::string& a, std::uint64_t x = 0,
             std::uint64_t y = 0) {
  char line[3 * kMaxPath];
  std::snprintf(line, sizeof line, format, a.c_str(), x, y);
  log.WriteLogLine(line, true);
}

// Written beside the journal and renamed over it: the journal on disk is always a whole one.
bool WriteJournal(InstallFs& fs, const std::string& folder, const InstallJournal& journal) {
  const std::string path = JournalPath(folder);
  const std::string next = path + ".new";
  return fs.WriteFlushed(next, EncodeJournal(journal)) && fs.Move(next, path, true);
}

bool ReadJournal(const std::string& path, InstallJournal& journal) {
  UniqueStdFile file(std::fopen(path.c_str(), "rb"));
  if (!file.IsValid()) return false;
  std::string text;
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file.Get())) > 0) {
    text.append(block, n);
    if (text.size() > kMaxJournalBytes) return false;
  }
  return DecodeJournal(text, journal);
}

// A read-only target would refuse to be replaced. Without facts from the staging, the file
// system is asked.
bool ReplaceTarget(InstallFs& fs, const JournalFile& f, const StagedFacts* facts) {
  if (!facts && !FileExists(f.staged.c_str())) return true;  // renamed before
  DWORD attributes = facts ? facts->targetAttributes : ::GetFileAttributesA(f.target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    fs.SetAttributes(f.target, attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  return fs.Move(f.staged, f.target, true);
}

bool WriteVersion(InstallFs& fs, const std::string& folder, const InstallJournal& j) {
  const std::string cfg = folder + "version.cfg";
  return fs.WriteProfile(cfg, j.versionSection, "MajorVersion", std::to_string(j.majorVersion)) &&
         fs.WriteProfile(cfg, j.versionSection, "Version", std::to_string(j.version)) &&
         (!j.hasCurVersion ||
          fs.WriteProfile(cfg, j.versionSection, "CurVersion", std::to_string(j.curVersion)));
}

// Staged files go away; one whose download is gone was moved from there and goes back.
void RemoveStaged(InstallFs& fs, const InstallJournal& j) {
  for (const JournalFile& f : j.files) {
    if (!FileExists(f.staged.c_str())) continue;
    if (!f.download.empty() && !FileExists(f.download.c_str())) {
      fs.SetAttributes(f.staged, FILE_ATTRIBUTE_NORMAL);
      if (fs.Move(f.staged, f.download, false)) continue;
    }
    fs.Remove(f.staged);
  }
}

// The downloads that were copied or merged are no longer needed once the switch is done.
void RemoveInstalledDownloads(InstallFs& fs, const InstallJournal& j,
                              const std::vector<StagedFacts>* facts) {
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    const JournalFile& f = j.files[i];
    bool copied = facts ? !(*facts)[i].moved : FileExists(f.download.c_str());
    if (!f.download.empty() && copied) fs.Remove(f.download);
  }
  for (const JournalMerge& m : j.merges) fs.Remove(m.download);
}

// The one check of a file's bytes against what the index promised: its CRC, and its SHA-256
// in a signed release.
bool IsWhole(const InstallItem& item, const std::string& path) {
  if (item.sha256.empty()) return ExistingFileMatchesCrc(item.crc, path.c_str());
  return FileMatchesCrcAndSha256(item.crc, item.sha256, path.c_str());
}

bool HeaderIs(const std::string& archive, const JournalMerge& m) {
  ArchiveHeader h;
  return ReadArchiveHeader(archive, h) && h.indexOffset == m.oldIndexOffset &&
         h.entryCount == m.oldEntryCount;
}

// Runs the merges not yet done. Before each one the journal records it as started on the
// archive's header as it is now, so a later session can tell whether it happened.
bool RunMerges(InstallFs& fs, const std::string& folder, InstallJournal& j) {
  for (JournalMerge& m : j.merges) {
    if (m.state == MergeState::kDone) continue;
    ArchiveHeader h;
    if (!ReadArchiveHeader(m.archive, h)) return false;
    m.state = MergeState::kStarted;
    m.oldIndexOffset = h.indexOffset;
    m.oldEntryCount = h.entryCount;
    if (!WriteJournal(fs, folder, j) || !fs.Merge(m.archive, m.download)) return false;
    m.state = MergeState::kDone;
  }
  return true;
}

bool FinishSwitch(InstallFs& fs, const std::string& folder, InstallJournal& j,
                  const std::vector<StagedFacts>* facts) {
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    if (!ReplaceTarget(fs, j.files[i], facts ? &(*facts)[i] : nullptr)) return false;
  }
  if (!RunMerges(fs, folder, j) || !WriteVersion(fs, folder, j)) return false;
  // Before the journal goes, so a session that finishes the switch removes them too.
  for (const std::string& path : j.removals) fs.Remove(path);
  if (!fs.Remove(JournalPath(folder))) return false;
  RemoveInstalledDownloads(fs, j, facts);
  return true;
}

}  // namespace

bool InstallFs::Move(const std::string& from, const std::string& to, bool replace) {
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  return ::MoveFileExA(from.c_str(), to.c_str(), flags) != 0;
}

bool InstallFs::CopyFlushed(const std::string& from, const std::string& to) {
  bool ok = ::CopyFileA(from.c_str(), to.c_str(), FALSE) != 0 && Flush(to);
  if (!ok) ::DeleteFileA(to.c_str());
  return ok;
}

bool InstallFs::Flush(const std::string& path) {
  UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.IsValid() && ::FlushFileBuffers(file.Get()) != 0;
}

bool InstallFs::Remove(const std::string& path) {
  return ::DeleteFileA(path.c_str()) != 0 || !FileExists(path.c_str());
}

bool InstallFs::SetAttributes(const std::string& path, std::uint32_t attributes) {
  return ::SetFileAttributesA(path.c_str(), attributes) != 0;
}

bool InstallFs::WriteFlushed(const std::string& path, std::string_view bytes) {
  UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return false;
  DWORD written = 0;
  bool ok = ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                        nullptr) != 0 &&
            written == bytes.size() && ::FlushFileBuffers(file.Get()) != 0;
  file.Reset();
  if (!ok) ::DeleteFileA(path.c_str());
  return ok;
}

bool InstallFs::WriteProfile(const std::string& path, const std::string& section, const char* key,
                             const std::string& value) {
  return ::WritePrivateProfileStringA(section.c_str(), key, value.c_str(), path.c_str()) != 0;
}

bool InstallFs::Merge(const std::string& archive, const std::string& update) {
  return MergeArchive(archive, update);
}

bool InstallFs::FreeSpace(const std::string& folder, std::uint64_t& free, std::uint64_t& total) {
  ULARGE_INTEGER available, size;
  if (!::GetDiskFreeSpaceExA(folder.c_str(), &available, &size, nullptr)) return false;
  free = available.QuadPart;
  total = size.QuadPart;
  return true;
}

InstallFs& InstallFs::Real() {
  static InstallFs real;
  return real;
}

StagedInstall::StagedInstall(InstallFs& fs, UpdateLog& log, std::string clientFolder)
    : fs_(fs), log_(log), clientFolder_(std::move(clientFolder)) {}

StagedInstall::~StagedInstall() {
  if (staged_) Undo();
}

bool StagedInstall::CheckSpace(const std::vector<InstallItem>& items) {
  // Volumes told apart by their size and free space: a drive letter says nothing where one
  // drive maps several file systems.
  struct Volume {
    std::string folder;
    std::uint64_t free = 0;
    std::uint64_t needed = 0;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, Volume> volumes;
  // Asked once per folder: most files share a few.
  std::map<std::string, Volume*> folders;
  auto volumeOf = [&](const std::string& folder, Volume** volume) {
    auto known = folders.find(folder);
    if (known == folders.end()) {
      std::uint64_t free = 0, total = 0;
      Volume* v = nullptr;
      if (fs_.FreeSpace(folder, free, total)) {
        v = &volumes[{total, free}];
        if (v->folder.empty()) *v = {folder, free, 0};
      }
      known = folders.emplace(folder, v).first;
    }
    *volume = known->second;
    return *volume != nullptr;
  };
  for (const InstallItem& item : items) {
    Volume* target = nullptr;
    Volume* source = nullptr;
    const std::string folder = FolderOf(item.target);
    // A folder the space cannot be asked for is left to the staging to fail on.
    if (!volumeOf(folder, &target)) continue;
    if (!item.merge && volumeOf(FolderOf(item.download), &source) && source == target) continue;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(item.download.c_str(), GetFileExInfoStandard, &data)) continue;
    std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    ArchiveHeader h;
    // A merge rewrites the archive's whole table behind the appended data.
    if (item.merge && ReadArchiveHeader(item.target, h)) {
      size += std::uint64_t{h.entryCount} * kArchiveIndexEntrySize;
    }
    target->needed += size;
  }
  for (const auto& entry : volumes) {
    const Volume& v = entry.second;
    if (v.needed > v.free) {
      LogLine(log_, "Not enough disk space in %s: %" PRIu64 " bytes needed, %" PRIu64 " free",
              v.folder, v.needed, v.free);
      return false;
    }
  }
  return true;
}

bool StagedInstall::StageItem(const InstallItem& item, JournalFile& file, StagedFacts& facts) {
  const std::string folder = FolderOf(item.target);
  if (createdFolders_.insert(folder).second) CreateFolderPath(folder.c_str());
  facts.targetAttributes = ::GetFileAttributesA(item.target.c_str());
  DWORD keep = facts.targetAttributes == INVALID_FILE_ATTRIBUTES
                   ? 0
                   : facts.targetAttributes & kKeptAttributes;
  DWORD source = ::GetFileAttributesA(item.download.c_str());
  // The check protects the bytes a copy wrote; a moved file keeps the bytes checked after the
  // download, which reached the disk before the download's own rename (the journal's flush
  // then orders this rename before the switch). A staged file left by a run whose journal was
  // lost makes the rename fail; the copy replaces it.
  bool check = true;
  facts.moved = fs_.Move(item.download, file.staged, false);
  if (facts.moved) {
    check = !item.downloadChecked;
    if (check && !fs_.Flush(file.staged)) return false;
  } else {
    if (FileExists(file.staged.c_str())) fs_.SetAttributes(file.staged, FILE_ATTRIBUTE_NORMAL);
    if (!fs_.CopyFlushed(item.download, file.staged)) return false;
  }
  if (check && !IsWhole(item, file.staged)) return false;
  // A new file takes the replaced one's hidden and system marks and never a read-only one.
  bool marked = source != INVALID_FILE_ATTRIBUTES && (source & FILE_ATTRIBUTE_READONLY);
  if (keep == 0 && !marked) return true;
  return fs_.SetAttributes(file.staged, keep != 0 ? keep : FILE_ATTRIBUTE_NORMAL);
}

bool StagedInstall::MergeStaysPossible(const InstallItem& item) const {
  if (!item.downloadChecked && !IsWhole(item, item.download)) return false;
  // An update the archive would refuse must fail now, before any target is replaced. An
  // archive this installation itself brings is checked when it is merged.
  for (const JournalFile& f : journal_.files) {
    if (EqualsNoCase(f.target, item.target)) return true;
  }
  return CanMergeArchive(item.target, item.download);
}

StageOutcome StagedInstall::Stage(const std::vector<InstallItem>& items,
                                  const InstallVersion& version, std::size_t& failed,
                                  const std::vector<std::string>& removals) {
  failed = items.size();
  items_ = items;
  journal_ = InstallJournal();
  journal_.versionSection = version.section;
  journal_.majorVersion = version.majorVersion;
  journal_.version = version.version;
  journal_.hasCurVersion = version.hasCurVersion;
  journal_.curVersion = version.curVersion;
  journal_.removals = removals;
  if (!CheckSpace(items_)) return StageOutcome::kNoSpace;
  for (const InstallItem& item : items_) {
    if (item.merge) {
      journal_.merges.push_back({MergeState::kPending, item.crc, 0, 0, item.download, item.target});
    } else {
      journal_.files.push_back({item.crc, item.target + kStagedSuffix, item.target, item.download});
    }
  }
  if (!WriteJournal(fs_, clientFolder_, journal_)) {
    LogLine(log_, "Cannot write the installation journal in %s", clientFolder_);
    fs_.Remove(JournalPath(clientFolder_) + ".new");
    return StageOutcome::kFailed;
  }
  staged_ = true;
  facts_.assign(journal_.files.size(), StagedFacts());
  std::size_t file = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const InstallItem& item = items_[i];
    bool ok =
        item.merge ? MergeStaysPossible(item) : StageItem(item, journal_.files[file], facts_[file]);
    if (!item.merge) ++file;
    if (!ok) {
      failed = i;
      Undo();
      return StageOutcome::kFailed;
    }
  }
  return StageOutcome::kStaged;
}

bool StagedInstall::Switch() {
  journal_.state = JournalState::kSwitch;
  if (!WriteJournal(fs_, clientFolder_, journal_)) {
    LogLine(log_, "Cannot write the installation journal in %s", clientFolder_);
    Undo();
    return false;
  }
  // From here on the journal stands for the new version: a failure leaves it for the next
  // session to finish.
  staged_ = false;
  if (FinishSwitch(fs_, clientFolder_, journal_, &facts_)) return true;
  LogLine(log_, "Installation switch interrupted, the next start finishes it: %s", clientFolder_);
  return false;
}

void StagedInstall::Undo() {
  RemoveStaged(fs_, journal_);
  fs_.Remove(JournalPath(clientFolder_) + ".new");
  fs_.Remove(JournalPath(clientFolder_));
  staged_ = false;
}

RecoveryOutcome RecoverInstall(InstallFs& fs, UpdateLog& log, const std::string& clientFolder) {
  const std::string path = JournalPath(clientFolder);
  // A journal never renamed into place was not yet in force.
  if (FileExists((path + ".new").c_str())) fs.Remove(path + ".new");
  if (!FileExists(path.c_str())) return RecoveryOutcome::kNone;
  InstallJournal j;
  if (!ReadJournal(path, j)) {
    fs.Remove(path);
    LogLine(log, "Unreadable installation journal %s discarded", path);
    return RecoveryOutcome::kDiscarded;
  }
  if (j.state == JournalState::kStaging) {
    RemoveStaged(fs, j);
    fs.Remove(path);
    LogLine(log, "Interrupted installation undone: %s", clientFolder);
    return RecoveryOutcome::kUndone;
  }
  // Every file must be either staged and whole, or already in place and whole.
  bool whole = true;
  for (const JournalFile& f : j.files) {
    const std::string& there = FileExists(f.staged.c_str()) ? f.staged : f.target;
    if (!ExistingFileMatchesCrc(f.crc, there.c_str())) whole = false;
  }
  for (JournalMerge& m : j.merges) {
    if (m.state == MergeState::kStarted && !HeaderIs(m.archive, m)) m.state = MergeState::kDone;
    if (m.state != MergeState::kDone && !ExistingFileMatchesCrc(m.crc, m.download.c_str())) {
      whole = false;
    }
  }
  if (!whole) {
    for (const JournalFile& f : j.files) {
      if (FileExists(f.staged.c_str())) fs.Remove(f.staged);
    }
    fs.Remove(path);
    LogLine(log, "Interrupted installation discarded, its files are damaged: %s", clientFolder);
    return RecoveryOutcome::kDiscarded;
  }
  if (!FinishSwitch(fs, clientFolder, j, nullptr)) {
    LogLine(log, "Interrupted installation could not be finished: %s", clientFolder);
    return RecoveryOutcome::kFailed;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(j.version));
  LogLine(log, "Interrupted installation finished: version %s", text);
  return RecoveryOutcome::kFinished;
}

}  // namespace upd
