#include "install/install_journal.h"

#include <initializer_list>

#include "common/text_cursor.h"
#include "index/release_signature.h"

namespace upd {
namespace {

constexpr std::string_view kHeaderFirst = "update journal 1";
constexpr std::string_view kHeader = "update journal 2";
// Fields of a "file" line and of a merge line, the word included, by format.
constexpr std::size_t kFileFieldsFirst = 5;
constexpr std::size_t kFileFields = 7;
constexpr std::size_t kMergeFieldsFirst = 6;
constexpr std::size_t kMergeFields = 8;

// Fields may hold any byte but the separators and controls (GBK trail bytes start at 0x40).
bool IsField(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // controls.
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Empty fields are kept: "a", two tabs and "b" give three fields. There is at least one even for
// an empty line, so the decoder may read f[0] unchecked.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  TextCursor cursor(line);
  while (true) {
    fields.push_back(cursor.TakeUntil('\t'));
    if (!cursor.Consume('\t')) return fields;
  }
}

bool ToUnsigned(std::string_view s, std::uint32_t& out) {
  TextCursor cursor(s);
  std::uint64_t v = 0;
  // The number must fill the field; on failure `out` keeps its value.
  if (!cursor.TakeUnsigned(v, UINT32_MAX, 10) || !cursor.AtEnd()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool IsSha256Field(std::string_view s) { return s.empty() || ParseSha256Text(s).has_value(); }

std::string_view StateWord(JournalState state) {
  switch (state) {
    case JournalState::kSwitch:
      return "switch";
    case JournalState::kCommitted:
      return "committed";
    case JournalState::kStaging:
      break;
  }
  return "staging";
}

bool ToSigned(std::string_view s, std::int32_t& out) {
  bool negative = !s.empty() && s[0] == '-';
  std::uint32_t magnitude = 0;
  if (!ToUnsigned(negative ? s.substr(1) : s, magnitude)) return false;
  // The negative range is one larger: "-2147483648" passes, "2147483648" does not. The unsigned
  // subtraction below avoids negating a value that has no positive int32 form.
  if (magnitude > (negative ? 2147483648u : 2147483647u)) return false;
  out = negative ? static_cast<std::int32_t>(0u - magnitude) : static_cast<std::int32_t>(magnitude);
  return true;
}

// Both directions take the words from here, so a changed word still decodes but makes journals
// already on disk unreadable.
std::string_view MergeWord(MergeState state) {
  switch (state) {
    case MergeState::kStarted:
      return "merging";
    case MergeState::kDone:
      return "merged";
    case MergeState::kPending:
      break;
  }
  return "merge";
}

void Line(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += '\t';
    out.append(f);
    first = false;
  }
  out += "\r\n";
}

}  // namespace

std::string EncodeJournal(const InstallJournal& j) {
  const bool first = j.format == kJournalFormatFirst;
  std::string out;
  Line(out, {first ? kHeaderFirst : kHeader});
  Line(out, {"state", StateWord(j.state)});
  Line(out,
       {"version", j.versionSection, std::to_string(j.majorVersion), std::to_string(j.version)});
  if (j.hasCurVersion) Line(out, {"current", std::to_string(j.curVersion)});
  for (const JournalFile& f : j.files) {
    const std::string crc = std::to_string(f.crc);
    if (first) {
      Line(out, {"file", crc, f.staged, f.target, f.download});
    } else {
      Line(out, {"file", crc, f.staged, f.target, f.download, f.sha256, f.replaces ? "1" : "0"});
    }
  }
  for (const JournalMerge& m : j.merges) {
    const std::string crc = std::to_string(m.crc);
    const std::string offset = std::to_string(m.oldIndexOffset);
    const std::string count = std::to_string(m.oldEntryCount);
    if (first) {
      Line(out, {MergeWord(m.state), crc, offset, count, m.download, m.archive});
    } else {
      Line(out, {MergeWord(m.state), crc, offset, count, m.download, m.archive, m.sha256,
                 m.keepDownload ? "1" : "0"});
    }
  }
  for (const std::string& path : j.removals) Line(out, {"remove", path});
  Line(out, {"end"});
  return out;
}

bool DecodeJournal(std::string_view text, InstallJournal& journal) {
  if (text.size() > kMaxJournalBytes) return false;
  InstallJournal j;
  TextCursor cursor(text);
  const std::string_view header = cursor.TakeLine();
  if (header == kHeaderFirst) {
    j.format = kJournalFormatFirst;
  } else if (header != kHeader) {
    return false;
  }
  const bool first = j.format == kJournalFormatFirst;
  const std::size_t fileFields = first ? kFileFieldsFirst : kFileFields;
  const std::size_t mergeFields = first ? kMergeFieldsFirst : kMergeFields;
  bool haveState = false;
  bool haveVersion = false;
  while (!cursor.AtEnd()) {
    std::string_view line = cursor.TakeLine();
    if (line == "end") {
      if (!cursor.AtEnd() || !haveState || !haveVersion) return false;
      journal = std::move(j);
      return true;
    }
    std::vector<std::string_view> f = SplitTabs(line);
    for (std::string_view field : f) {
      if (!IsField(field)) return false;
    }
    if (f[0] == "state" && f.size() == 2 && !haveState) {
      if (f[1] == StateWord(JournalState::kSwitch)) {
        j.state = JournalState::kSwitch;
      } else if (f[1] == StateWord(JournalState::kCommitted) && !first) {
        j.state = JournalState::kCommitted;
      } else if (f[1] == StateWord(JournalState::kStaging)) {
        j.state = JournalState::kStaging;
      } else {
        return false;
      }
      haveState = true;
    } else if (f[0] == "version" && f.size() == 4 && !haveVersion) {
      j.versionSection = std::string(f[1]);
      if (!ToSigned(f[2], j.majorVersion) || !ToSigned(f[3], j.version)) return false;
      haveVersion = true;
    } else if (f[0] == "current" && f.size() == 2 && !j.hasCurVersion) {
      if (!ToSigned(f[1], j.curVersion)) return false;
      j.hasCurVersion = true;
    } else if (f[0] == "remove" && f.size() == 2 && !f[1].empty()) {
      j.removals.emplace_back(f[1]);
    } else if (f[0] == "file" && f.size() == fileFields) {
      JournalFile file;
      if (!ToUnsigned(f[1], file.crc) || f[2].empty() || f[3].empty()) return false;
      file.staged = std::string(f[2]);
      file.target = std::string(f[3]);
      file.download = std::string(f[4]);
      if (!first) {
        if (!IsSha256Field(f[5]) || (f[6] != "0" && f[6] != "1")) return false;
        file.sha256 = std::string(f[5]);
        file.replaces = f[6] == "1";
      }
      j.files.push_back(std::move(file));
    } else if (f.size() == mergeFields &&
               (f[0] == MergeWord(MergeState::kPending) ||
                f[0] == MergeWord(MergeState::kStarted) || f[0] == MergeWord(MergeState::kDone))) {
      JournalMerge m;
      m.state = f[0] == MergeWord(MergeState::kDone)      ? MergeState::kDone
                : f[0] == MergeWord(MergeState::kStarted) ? MergeState::kStarted
                                                          : MergeState::kPending;
      if (!ToUnsigned(f[1], m.crc) || !ToUnsigned(f[2], m.oldIndexOffset) ||
          !ToUnsigned(f[3], m.oldEntryCount) || f[4].empty() || f[5].empty()) {
        return false;
      }
      m.download = std::string(f[4]);
      m.archive = std::string(f[5]);
      if (!first) {
        if (!IsSha256Field(f[6]) || (f[7] != "0" && f[7] != "1")) return false;
        m.sha256 = std::string(f[6]);
        m.keepDownload = f[7] == "1";
      }
      j.merges.push_back(std::move(m));
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace upd
