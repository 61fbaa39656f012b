#include "install/install_journal.h"

#include <initializer_list>

#include "common/text_cursor.h"

namespace upd {
namespace {

constexpr std::string_view kHeader = "update journal 1";

// Fields may hold any byte but the separators and controls (GBK trail bytes start at 0x40).
bool IsField(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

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
  if (!cursor.TakeUnsigned(v, UINT32_MAX, 10) || !cursor.AtEnd()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool ToSigned(std::string_view s, std::int32_t& out) {
  bool negative = !s.empty() && s[0] == '-';
  std::uint32_t magnitude = 0;
  if (!ToUnsigned(negative ? s.substr(1) : s, magnitude)) return false;
  if (magnitude > (negative ? 2147483648u : 2147483647u)) return false;
  out = negative ? static_cast<std::int32_t>(0u - magnitude) : static_cast<std::int32_t>(magnitude);
  return true;
}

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
  std::string out;
  Line(out, {kHeader});
  Line(out, {"state", j.state == JournalState::kSwitch ? "switch" : "staging"});
  Line(out,
       {"version", j.versionSection, std::to_string(j.majorVersion), std::to_string(j.version)});
  if (j.hasCurVersion) Line(out, {"current", std::to_string(j.curVersion)});
  for (const JournalFile& f : j.files) {
    Line(out, {"file", std::to_string(f.crc), f.staged, f.target, f.download});
  }
  for (const JournalMerge& m : j.merges) {
    Line(out, {MergeWord(m.state), std::to_string(m.crc), std::to_string(m.oldIndexOffset),
               std::to_string(m.oldEntryCount), m.download, m.archive});
  }
  for (const std::string& path : j.removals) Line(out, {"remove", path});
  Line(out, {"end"});
  return out;
}

bool DecodeJournal(std::string_view text, InstallJournal& journal) {
  if (text.size() > kMaxJournalBytes) return false;
  InstallJournal j;
  TextCursor cursor(text);
  if (cursor.TakeLine() != kHeader) return false;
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
      if (f[1] == "switch") {
        j.state = JournalState::kSwitch;
      } else if (f[1] == "staging") {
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
    } else if (f[0] == "file" && f.size() == 5) {
      JournalFile file;
      if (!ToUnsigned(f[1], file.crc) || f[2].empty() || f[3].empty()) return false;
      file.staged = std::string(f[2]);
      file.target = std::string(f[3]);
      file.download = std::string(f[4]);
      j.files.push_back(std::move(file));
    } else if (f.size() == 6 &&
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
      j.merges.push_back(std::move(m));
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace upd
