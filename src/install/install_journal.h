// The journal of a file switch: what an interrupted installation left half done, so the next
// session can undo the staging or finish the switch. A text of tab-separated lines that ends
// with an "end" line: a journal cut short by a crash is refused as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace upd {

constexpr char kInstallJournalName[] = "update.journal";
// Cap on a journal read from disk; far above any real client's list.
constexpr std::size_t kMaxJournalBytes = 64 * 1024 * 1024;

// The format EncodeJournal writes, and the older one DecodeJournal still reads.
constexpr std::uint32_t kJournalFormat = 2;
constexpr std::uint32_t kJournalFormatFirst = 1;

enum class JournalState {
  kStaging,  // files are being staged: the client is untouched, staged files are to be removed
  kSwitch,   // every file was staged and checked: the switch goes on or is rolled back
  // The new client is complete with its "version.cfg": what remains is removing the
  // replaced files kept aside and the installed downloads.
  kCommitted,
};

// One staged file: `staged` replaces `target` by a rename. `download` is where the file came
// from (a staged file that was moved there goes back when the staging is undone).
struct JournalFile {
  std::uint32_t crc = 0;
  std::string staged;
  std::string target;
  std::string download;
  std::string sha256;  // 64 hex digits in a signed release, else empty
  // The target existed when the switch began: it is moved aside (target + kBackupSuffix)
  // before the staged file takes its place.
  bool replaces = false;
};

enum class MergeState {
  kPending,  // not begun
  kStarted,  // begun on the archive whose header was the one recorded
  kDone,
};

// One in-place merge of an archive update into `archive`. A started merge whose archive's
// header still names the table at `oldIndexOffset` with `oldEntryCount` entries has not
// happened (the merge writes the header last).
struct JournalMerge {
  MergeState state = MergeState::kPending;
  std::uint32_t crc = 0;  // of the update file
  std::uint32_t oldIndexOffset = 0;
  std::uint32_t oldEntryCount = 0;
  std::string download;
  std::string archive;
  std::string sha256;  // of the update file, in a signed release
  // The update file is the user's (a source folder): never removed.
  bool keepDownload = false;
};

struct InstallJournal {
  // kJournalFormatFirst for a journal an older build wrote (its switch replaced targets
  // directly and recorded no SHA-256); encoded in that format again.
  std::uint32_t format = kJournalFormat;
  JournalState state = JournalState::kStaging;
  std::string versionSection;
  std::int32_t majorVersion = 0;
  std::int32_t version = 0;
  // The package chain's "CurVersion", written with the other two; none when the switch
  // brings no package version.
  bool hasCurVersion = false;
  std::int32_t curVersion = 0;
  std::vector<JournalFile> files;
  std::vector<JournalMerge> merges;
  // Files the new version no longer has (replaced packages of the store), removed once the
  // switch is done.
  std::vector<std::string> removals;
};

std::string EncodeJournal(const InstallJournal& journal);

// False for anything EncodeJournal does not produce: a missing header or "end" line, an
// unknown line, a number out of range, a field holding a control character, a SHA-256 that
// is not 64 hex digits.
bool DecodeJournal(std::string_view text, InstallJournal& journal);

}  // namespace upd
