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
#include "env/file_holders.h"
#include "env/system_error.h"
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

void LogLine(UpdateLog& log, const char* format, const std::string& a, const std::string& b) {
  char line[4 * kMaxPath];
  std::snprintf(line, sizeof line, format, a.c_str(), b.c_str());
  log.WriteLogLine(line, true);
}

// Written beside the journal and renamed over it: the journal on disk is always a whole one.
bool WriteJournal(InstallFs& fs, const std::string& folder, const InstallJournal& journal) {
  const std::string path = JournalPath(folder);
  const std::string next = path + ".new";
  if (fs.WriteFlushed(next, EncodeJournal(journal)) && fs.Move(next, path, true)) return true;
  fs.Remove(next);
  return false;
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

bool Present(const std::string& path) { return FileExists(path.c_str()); }

std::string BackupOf(const JournalFile& f) { return f.target + kBackupSuffix; }

// An old file aside keeps its marks (put back, it is as it was); a read-only one would refuse
// to be removed.
bool RemoveBackup(InstallFs& fs, const JournalFile& f) {
  const std::string backup = BackupOf(f);
  if (fs.Remove(backup)) return true;
  fs.SetAttributes(backup, FILE_ATTRIBUTE_NORMAL);
  return fs.Remove(backup);
}

// Read-only marks are cleared before a file is written in place.
void MakeWritable(InstallFs& fs, const std::string& path) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    fs.SetAttributes(path, attributes & ~FILE_ATTRIBUTE_READONLY);
  }
}

bool WriteVersion(InstallFs& fs, const std::string& folder, const InstallJournal& j) {
  const std::string cfg = folder + "version.cfg";
  MakeWritable(fs, cfg);
  return fs.WriteProfile(cfg, j.versionSection, "MajorVersion", std::to_string(j.majorVersion)) &&
         fs.WriteProfile(cfg, j.versionSection, "Version", std::to_string(j.version)) &&
         (!j.hasCurVersion ||
          fs.WriteProfile(cfg, j.versionSection, "CurVersion", std::to_string(j.curVersion)));
}

// Staged files go away; one whose download is gone was moved from there and goes back.
void RemoveStaged(InstallFs& fs, const InstallJournal& j) {
  for (const JournalFile& f : j.files) {
    if (!Present(f.staged)) continue;
    if (!f.download.empty() && !Present(f.download)) {
      fs.SetAttributes(f.staged, FILE_ATTRIBUTE_NORMAL);
      if (fs.Move(f.staged, f.download, false)) continue;
    }
    fs.Remove(f.staged);
  }
}

// The downloads that were copied or merged are no longer needed once the switch is done; a
// source folder's files (no download in the journal, or kept) stay.
void RemoveInstalledDownloads(InstallFs& fs, const InstallJournal& j,
                              const std::vector<StagedFacts>* facts) {
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    const JournalFile& f = j.files[i];
    bool copied = facts ? !(*facts)[i].moved : Present(f.download);
    if (!f.download.empty() && copied) fs.Remove(f.download);
  }
  for (const JournalMerge& m : j.merges) {
    if (!m.keepDownload) fs.Remove(m.download);
  }
}

// The one check of a file's bytes against what the index promised: its CRC, and its SHA-256
// in a signed release.
bool IsWhole(std::uint32_t crc, const std::string& sha256, const std::string& path) {
  if (sha256.empty()) return ExistingFileMatchesCrc(crc, path.c_str());
  return FileMatchesCrcAndSha256(crc, sha256, path.c_str());
}

bool HeaderIs(const std::string& archive, const JournalMerge& m) {
  ArchiveHeader h;
  return ReadArchiveHeader(archive, h) && h.indexOffset == m.oldIndexOffset &&
         h.entryCount == m.oldEntryCount;
}

// Whether the merge is in the archive, as the disk tells: a started merge whose header is
// still the recorded one has not happened (the merge writes the header last).
bool Merged(const JournalMerge& m) {
  return m.state != MergeState::kPending && !HeaderIs(m.archive, m);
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
    MakeWritable(fs, m.archive);
    if (!WriteJournal(fs, folder, j) || !fs.Merge(m.archive, m.download)) return false;
    m.state = MergeState::kDone;
  }
  return true;
}

// A file whose new bytes are in place: its staged file is gone and, when it replaced one,
// the old file is still aside (without it the target is the old file put back).
bool IsInPlace(const JournalFile& f) {
  return !Present(f.staged) && Present(f.target) && (!f.replaces || Present(BackupOf(f)));
}

// One file forward from wherever an interruption left it (`fresh`: from where staging left
// it, which the session knows without asking): the old file aside, the staged one into its
// place. Each step is one rename, so the disk always tells how far it got.
bool StepForward(InstallFs& fs, UpdateLog& log, const JournalFile& f, bool fresh) {
  if (!fresh && !Present(f.staged)) return IsInPlace(f);
  if (f.replaces && (fresh || Present(f.target))) {
    // A file under the aside name while the target is still in place is no old file of this
    // switch (one whose journal was lost): it goes. Looked for only when the rename failed,
    // since under Wine a name that is not there costs a scan of the folder.
    bool moved = fs.Move(f.target, BackupOf(f), false);
    std::string why = moved ? std::string() : LastSystemErrorText();
    if (!moved && Present(BackupOf(f)) && RemoveBackup(fs, f)) {
      moved = fs.Move(f.target, BackupOf(f), false);
      if (!moved) why = LastSystemErrorText();
    }
    if (!moved) {
      LogLine(log, "Cannot move %s aside: %s", f.target, why);
      return false;
    }
  }
  if (fs.Move(f.staged, f.target, false)) return true;
  LogLine(log, "Cannot move the new %s into place: %s", f.target, LastSystemErrorText());
  return false;
}

// One file back: the new file returns to its staged name, the old one to its place.
bool StepBack(InstallFs& fs, const JournalFile& f) {
  const bool aside = f.replaces && Present(BackupOf(f));
  if (f.replaces && !aside) return true;  // never moved aside, or put back already
  if (Present(f.target)) {
    // Something else took a new file's free place: not ours to move.
    if (Present(f.staged)) return !f.replaces;
    if (!fs.Move(f.target, f.staged, false)) return false;
  }
  return !aside || fs.Move(BackupOf(f), f.target, false);
}

enum class ForwardResult {
  kDone,       // every file and merge in, "version.cfg" written
  kStopped,    // a file or merge could not go in: the old client can be put back
  kNoVersion,  // everything is in but "version.cfg": only forward is left
};

ForwardResult Forward(InstallFs& fs, UpdateLog& log, const std::string& folder, InstallJournal& j,
                      bool fresh) {
  for (const JournalFile& f : j.files) {
    if (!StepForward(fs, log, f, fresh)) return ForwardResult::kStopped;
  }
  if (!RunMerges(fs, folder, j)) {
    LogLine(log, "Cannot merge an archive update in %s", folder);
    return ForwardResult::kStopped;
  }
  if (!WriteVersion(fs, folder, j)) {
    LogLine(log, "Cannot write %s", folder + "version.cfg");
    return ForwardResult::kNoVersion;
  }
  return ForwardResult::kDone;
}

// Puts the old client back from wherever the switch stopped: merges undone newest first,
// then the files last to first, then the staged files back to their downloads. False (the
// journal stays, each step resumes from what the disk shows) when a step failed.
bool Rollback(InstallFs& fs, const std::string& folder, InstallJournal& j) {
  for (auto m = j.merges.rbegin(); m != j.merges.rend(); ++m) {
    if (!Merged(*m)) {
      m->state = MergeState::kPending;
      continue;
    }
    if (!fs.RestoreArchive(m->archive, m->oldIndexOffset, m->oldEntryCount)) return false;
    // Recorded at once: a second merge into the same archive is judged by this header.
    m->state = MergeState::kPending;
    if (!WriteJournal(fs, folder, j)) return false;
  }
  for (auto f = j.files.rbegin(); f != j.files.rend(); ++f) {
    if (!StepBack(fs, *f)) return false;
  }
  RemoveStaged(fs, j);
  return fs.Remove(JournalPath(folder));
}

// After "version.cfg": the journal says so first, so the old files are removed only when
// nothing can ask for them back.
void Commit(InstallFs& fs, const std::string& folder, InstallJournal& j,
            const std::vector<StagedFacts>* facts) {
  if (j.state != JournalState::kCommitted) {
    j.state = JournalState::kCommitted;
    // Without the mark the journal still says "switch" with everything in place, which a
    // later session finishes the same way.
    if (!WriteJournal(fs, folder, j)) return;
  }
  for (const JournalFile& f : j.files) {
    if (f.replaces && !RemoveBackup(fs, f)) return;
  }
  // Before the journal goes, so a session that finishes the commit removes them too.
  for (const std::string& path : j.removals) fs.Remove(path);
  RemoveInstalledDownloads(fs, j, facts);
  fs.Remove(JournalPath(folder));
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

bool InstallFs::CheckReplaceable(const std::string& path, bool inPlace, std::string& why) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    why = SystemErrorText(error);
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    why = "a folder stands in its place";
    return false;
  }
  // A rename needs delete access, a write in place write access (a read-only mark is cleared
  // first, so reading must do); sharing everything, the open fails only where another
  // program's handle forbids what the switch will do.
  DWORD access = DELETE;
  if (inPlace) {
    access = (attributes & FILE_ATTRIBUTE_READONLY) ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  }
  UniqueHandle file(::CreateFileA(path.c_str(), access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.IsValid()) return true;
  const DWORD error = ::GetLastError();
  why = SystemErrorText(error);
  const std::string holders = ProgramsHoldingFile(path);
  if (!holders.empty()) why += "; held by " + holders;
  return false;
}

bool InstallFs::RestoreArchive(const std::string& archive, std::uint32_t indexOffset,
                               std::uint32_t entryCount) {
  return RestoreArchiveTable(archive, indexOffset, entryCount);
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
      // A folder staging will create is asked for by the nearest one that exists; each turn
      // drops one component.
      std::string asked = folder;
      while (!asked.empty() && !fs_.FreeSpace(asked, free, total)) {
        asked = FolderOf(asked.substr(0, asked.size() - 1));
      }
      if (!asked.empty()) {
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
    // A download moved into place needs no room; a copy does.
    if (!item.merge && !item.keepDownload && volumeOf(FolderOf(item.download), &source) &&
        source == target) {
      continue;
    }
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
  facts.targetAbsent = targets_.KnownAbsent(item.target);
  const DWORD targetAttributes =
      facts.targetAbsent ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesA(item.target.c_str());
  DWORD keep = targetAttributes == INVALID_FILE_ATTRIBUTES ? 0 : targetAttributes & kKeptAttributes;
  DWORD source = ::GetFileAttributesA(item.download.c_str());
  // The check protects the bytes a copy wrote; a moved file keeps the bytes checked after the
  // download, which reached the disk before the download's own rename (the journal's flush
  // then orders this rename before the switch). A staged file left by a run whose journal was
  // lost makes the rename fail; the copy replaces it.
  bool check = true;
  facts.moved = !item.keepDownload && fs_.Move(item.download, file.staged, false);
  if (facts.moved) {
    check = !item.downloadChecked;
    if (check && !fs_.Flush(file.staged)) return false;
  } else {
    if (FileExists(file.staged.c_str())) fs_.SetAttributes(file.staged, FILE_ATTRIBUTE_NORMAL);
    if (!fs_.CopyFlushed(item.download, file.staged)) return false;
  }
  if (check && !IsWhole(item.crc, item.sha256, file.staged)) return false;
  // A new file takes the replaced one's hidden and system marks and never a read-only one.
  bool marked = source != INVALID_FILE_ATTRIBUTES && (source & FILE_ATTRIBUTE_READONLY);
  if (keep == 0 && !marked) return true;
  return fs_.SetAttributes(file.staged, keep != 0 ? keep : FILE_ATTRIBUTE_NORMAL);
}

bool StagedInstall::MergeStaysPossible(const InstallItem& item) const {
  if (!item.downloadChecked && !IsWhole(item.crc, item.sha256, item.download)) return false;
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
  targets_.Clear();
  journal_ = InstallJournal();
  journal_.versionSection = version.section;
  journal_.majorVersion = version.majorVersion;
  journal_.version = version.version;
  journal_.hasCurVersion = version.hasCurVersion;
  journal_.curVersion = version.curVersion;
  journal_.removals = removals;
  // A switch an earlier session could not finish or roll back must be dealt with first: a
  // new journal would lose what it knows.
  if (Present(JournalPath(clientFolder_)) &&
      RecoverInstall(fs_, log_, clientFolder_) == RecoveryOutcome::kFailed) {
    return StageOutcome::kFailed;
  }
  if (!CheckSpace(items_)) return StageOutcome::kNoSpace;
  for (const InstallItem& item : items_) {
    // A source folder's file is copied: it never goes back there, nor is it removed.
    const std::string download = item.keepDownload ? std::string() : item.download;
    if (item.merge) {
      journal_.merges.push_back({MergeState::kPending, item.crc, 0, 0, item.download, item.target,
                                 item.sha256, item.keepDownload});
    } else {
      journal_.files.push_back(
          {item.crc, item.target + kStagedSuffix, item.target, download, item.sha256, false});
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

bool StagedInstall::TargetsReplaceable() {
  bool ok = true;
  auto check = [&](const std::string& path, bool inPlace) {
    std::string why;
    if (fs_.CheckReplaceable(path, inPlace, why)) return true;
    LogLine(log_, "Cannot replace %s: %s", path, why);
    ok = false;
    return false;
  };
  for (std::size_t i = 0; i < journal_.files.size(); ++i) {
    JournalFile& f = journal_.files[i];
    if (facts_[i].targetAbsent) continue;
    if (check(f.target, false)) f.replaces = Present(f.target);
  }
  for (const JournalMerge& m : journal_.merges) check(m.archive, true);
  check(clientFolder_ + "version.cfg", true);
  return ok;
}

bool StagedInstall::Switch() {
  if (!TargetsReplaceable()) {
    Undo();
    return false;
  }
  journal_.state = JournalState::kSwitch;
  if (!WriteJournal(fs_, clientFolder_, journal_)) {
    LogLine(log_, "Cannot write the installation journal in %s", clientFolder_);
    Undo();
    return false;
  }
  // From here on the journal stands for the switch: what this session cannot finish or undo
  // is left to the next one.
  staged_ = false;
  switch (Forward(fs_, log_, clientFolder_, journal_, true)) {
    case ForwardResult::kDone:
      Commit(fs_, clientFolder_, journal_, &facts_);
      return true;
    case ForwardResult::kNoVersion:
      LogLine(log_, "Installation switch interrupted, the next start finishes it: %s",
              clientFolder_);
      return false;
    case ForwardResult::kStopped:
      break;
  }
  if (Rollback(fs_, clientFolder_, journal_)) {
    LogLine(log_, "Installation switch rolled back, the client is as it was: %s", clientFolder_);
  } else {
    LogLine(log_, "Installation switch interrupted, the next start rolls it back: %s",
            clientFolder_);
  }
  return false;
}

void StagedInstall::Undo() {
  RemoveStaged(fs_, journal_);
  fs_.Remove(JournalPath(clientFolder_) + ".new");
  fs_.Remove(JournalPath(clientFolder_));
  staged_ = false;
}

namespace {

// Whether an interrupted switch can go forward: every file's new bytes whole where they are
// (a damaged staged file is removed, so a rollback cannot install it), every merge still to
// run whole, every target still to replace free.
bool CanGoForward(InstallFs& fs, UpdateLog& log, const InstallJournal& j) {
  bool forward = true;
  for (const JournalFile& f : j.files) {
    if (!Present(f.staged)) {
      if (!IsInPlace(f)) forward = false;
      continue;
    }
    if (!IsWhole(f.crc, f.sha256, f.staged)) {
      LogLine(log, "Staged file %s is damaged and removed", f.staged);
      fs.Remove(f.staged);
      forward = false;
      continue;
    }
    std::string why;
    if (!fs.CheckReplaceable(f.target, false, why)) {
      LogLine(log, "Cannot replace %s: %s", f.target, why);
      forward = false;
    }
  }
  for (const JournalMerge& m : j.merges) {
    if (m.state != MergeState::kDone && !IsWhole(m.crc, m.sha256, m.download)) forward = false;
  }
  return forward;
}

}  // namespace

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
  char version[32];
  std::snprintf(version, sizeof version, "%d", static_cast<int>(j.version));
  if (j.state == JournalState::kCommitted) {
    Commit(fs, clientFolder, j, nullptr);
    LogLine(log, "Interrupted installation finished: version %s", version);
    return RecoveryOutcome::kFinished;
  }
  if (j.format == kJournalFormatFirst) {
    // An older build replaced targets directly and kept no SHA-256: its staged files cannot
    // be held to a signed release's promise, and no old file was kept to go back to. The
    // staged files return to the downloads, where the next run checks them.
    RemoveStaged(fs, j);
    fs.Remove(path);
    LogLine(log, "Interrupted installation of an older updater left to the next run: %s",
            clientFolder);
    return RecoveryOutcome::kDiscarded;
  }
  for (JournalMerge& m : j.merges) {
    if (m.state == MergeState::kStarted && Merged(m)) m.state = MergeState::kDone;
  }
  if (CanGoForward(fs, log, j)) {
    switch (Forward(fs, log, clientFolder, j, false)) {
      case ForwardResult::kDone:
        Commit(fs, clientFolder, j, nullptr);
        LogLine(log, "Interrupted installation finished: version %s", version);
        return RecoveryOutcome::kFinished;
      case ForwardResult::kNoVersion:
        LogLine(log, "Interrupted installation could not be finished: %s", clientFolder);
        return RecoveryOutcome::kFailed;
      case ForwardResult::kStopped:
        break;
    }
  }
  if (!Rollback(fs, clientFolder, j)) {
    LogLine(log, "Interrupted installation could not be rolled back: %s", clientFolder);
    return RecoveryOutcome::kFailed;
  }
  LogLine(log, "Interrupted installation rolled back, the client is the old one: %s", clientFolder);
  return RecoveryOutcome::kRolledBack;
}

}  // namespace upd
