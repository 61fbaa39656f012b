// Crash-safe installation: every new file is first staged beside its target (same folder, so
// the switch is a rename on one volume), flushed and checked; then every target is checked
// replaceable, a journal is written, each old file is moved aside and the staged file renamed
// into its place, archive updates are merged in place and "version.cfg" is written last; the
// old files go only once all that is done. A failure at any step puts the old client back; a
// crash leaves a journal from which the next session finishes the switch or rolls it back
// (RecoverInstall). Never a mix of old and new files.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "env/folder_listing.h"
#include "env/path_rules.h"
#include "env/update_log.h"
#include "install/install_journal.h"

namespace upd {

// The file-system calls that change something during staging and the switch, as a seam:
// tests put a fake behind it that refuses a call or loses power after the n-th one.
class InstallFs {
 public:
  virtual ~InstallFs() = default;
  // A rename (never a copy); `replace` lets it take the place of an existing file.
  virtual bool Move(const std::string& from, const std::string& to, bool replace);
  // Copies `from` to a new `to` and puts its bytes on disk; a failed copy leaves no `to`.
  virtual bool CopyFlushed(const std::string& from, const std::string& to);
  virtual bool Flush(const std::string& path);
  // True when the file is gone (also when it was missing).
  virtual bool Remove(const std::string& path);
  virtual bool SetAttributes(const std::string& path, std::uint32_t attributes);
  // Creates or truncates `path`, writes `bytes` and puts them on disk.
  virtual bool WriteFlushed(const std::string& path, std::string_view bytes);
  virtual bool WriteProfile(const std::string& path, const std::string& section, const char* key,
                            const std::string& value);
  virtual bool Merge(const std::string& archive, const std::string& update);
  virtual bool FreeSpace(const std::string& folder, std::uint64_t& free, std::uint64_t& total);
  // Whether `path` can be moved aside now (`inPlace`: written where it is): not a folder, and
  // openable with that access beside the handles other programs hold. A missing file can.
  // `why` gets the system's error text and, where the system can tell, the programs holding
  // the file.
  virtual bool CheckReplaceable(const std::string& path, bool inPlace, std::string& why);
  // Undoes a merge into `archive` (RestoreArchiveTable).
  virtual bool RestoreArchive(const std::string& archive, std::uint32_t indexOffset,
                              std::uint32_t entryCount);

  static InstallFs& Real();
};

// One step of an installation, in install order.
struct InstallItem {
  std::string download;
  std::string target;
  std::uint32_t crc = 0;  // of the download
  std::string sha256;     // its 64 hex digits in a signed release, else empty
  // The download's CRC was checked since it arrived: a file moved into place keeps its bytes
  // and needs no second check, nor a flush (the download client flushed it before its
  // rename); a copy is always checked and flushed.
  bool downloadChecked = false;
  // Merged into the archive at `target` instead of replacing it.
  bool merge = false;
  // The download is the user's (a source folder): copied, never moved or removed.
  bool keepDownload = false;
};

// What "version.cfg" gets once the switch is done.
struct InstallVersion {
  std::string section;
  std::int32_t majorVersion = 0;
  std::int32_t version = 0;
  // The package chain's "CurVersion" too, when the switch brings a package version.
  bool hasCurVersion = false;
  std::int32_t curVersion = 0;
};

enum class StageOutcome {
  kStaged,
  kNoSpace,  // the free space of a volume is below what staging needs (logged)
  kFailed,   // an item could not be staged or checked; `failed` names it
};

// What staging learned of one file, so the clean-up after the switch need not ask the file
// system again.
struct StagedFacts {
  bool moved = false;  // the download itself became the staged file
  // No name stood at the target when it was staged: the switch renames the new file there
  // without a check or a look (a name that appeared since makes that rename fail).
  bool targetAbsent = false;
};

// One installation over a client folder (the home of "version.cfg" and the journal).
class StagedInstall {
 public:
  StagedInstall(InstallFs& fs, UpdateLog& log, std::string clientFolder);
  // An installation staged and never switched is undone.
  ~StagedInstall();
  StagedInstall(const StagedInstall&) = delete;
  StagedInstall& operator=(const StagedInstall&) = delete;

  // Checks the free space, then stages every item. On failure every staged file is removed
  // (a download moved into place goes back) and the client is as it was.
  // `removals`: files the new version no longer has, removed once the switch is done.
  StageOutcome Stage(const std::vector<InstallItem>& items, const InstallVersion& version,
                     std::size_t& failed, const std::vector<std::string>& removals = {});
  // Checks every target, writes the journal, replaces the targets in item order (each old
  // file moved aside first), merges, writes "version.cfg", then removes the old files, the
  // removals, the journal and the installed downloads. False when the client is not the new
  // one: a blocked target or a failed step leaves the old client (rolled back, the downloads
  // kept), or, when even the rollback failed or only "version.cfg" is missing, a journal the
  // next session deals with.
  bool Switch();

 private:
  // Logs every target that cannot be replaced now; records which ones exist.
  bool TargetsReplaceable();
  bool CheckSpace(const std::vector<InstallItem>& items);
  bool StageItem(const InstallItem& item, JournalFile& file, StagedFacts& facts);
  // The update of a merge is whole and the archive will take it.
  bool MergeStaysPossible(const InstallItem& item) const;
  void Undo();

  InstallFs& fs_;
  UpdateLog& log_;
  std::string clientFolder_;
  std::vector<InstallItem> items_;
  InstallJournal journal_;
  std::vector<StagedFacts> facts_;  // one per journal file
  std::set<std::string> createdFolders_;
  // The target folders as staging first saw them: a new file's target is not looked up, since
  // under Wine every look for a missing name scans its whole folder.
  FolderListing targets_;
  bool staged_ = false;
};

enum class RecoveryOutcome {
  kNone,      // no journal
  kUndone,    // an interrupted staging was removed; the client is the old one
  kFinished,  // an interrupted switch was finished; "version.cfg" names the new version
  // The journal was unreadable, or an older build's switch whose staged files cannot be held
  // to their SHA-256: staged files removed, downloads kept; the next run repairs.
  kDiscarded,
  kFailed,  // the switch could not be finished now; the journal stays for the next session
  // An interrupted switch could not be finished (a staged file damaged or gone, a target
  // blocked): the old files were put back and the client is the old one.
  kRolledBack,
};

// What the session does at start: looks for a journal in `clientFolder` and deals with it,
// with a log line.
RecoveryOutcome RecoverInstall(InstallFs& fs, UpdateLog& log, const std::string& clientFolder);

}  // namespace upd
