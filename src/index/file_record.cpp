/*
 * Turns the text values of an index section into numbers, dates, flags and install method items,
 * and frees long record lists in a loop. The parsers report no errors: text without usable digits
 * becomes 0, and an unknown method item keeps its default kind.
 */
#include "index/file_record.h"

#include <cstdint>
#include <limits>

#include "common/text.h"
#include "env/path_rules.h"

namespace upd {
namespace {

constexpr std::string_view kPackage = "Package";

}  // namespace

FileRecord::~FileRecord() {
  // Each assignment in the loop empties the node's next before deleting the node, so the nested
  // destructor finds no tail and the stack depth stays constant.
  std::unique_ptr<FileRecord> tail = std::move(next);
  while (tail) tail = std::move(tail->next);
}

bool IsTrueText(std::string_view value) { return EqualsNoCase(value, "TRUE") || value == "1"; }

std::int32_t RebootFromText(std::string_view value) {
  return (EqualsNoCase(value, "FALSE") || value == "0") ? 0 : 1;
}

std::string_view RemotePathValue(std::string_view value) {
  if (!value.empty() && value[0] == '.' && (value.size() == 1 || value[1] == '/')) return {};
  return value;
}

std::int32_t ParseVersionPart(std::string_view text) {
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // The value is at most 2147483647 before this step, so ten times that plus a digit fits 64
    // bits and the check below comes in time.
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) {
      return std::numeric_limits<std::int32_t>::max();
    }
  }
  return static_cast<std::int32_t>(value);
}

VersionDate ParseVersionDate(std::string_view text) {
  VersionDate date;
  std::size_t dot = text.find('.');
  // "2024.5" gives 2024, 5 and day 0. In "2024.5.7.1" the day's text is "7.1", whose digits end at
  // the dot, so the day is 7.
  date.year = ParseVersionPart(text.substr(0, dot));
  if (dot == std::string_view::npos) return date;
  std::string_view rest = text.substr(dot + 1);
  dot = rest.find('.');
  date.month = ParseVersionPart(rest.substr(0, dot));
  if (dot != std::string_view::npos) date.day = ParseVersionPart(rest.substr(dot + 1));
  return date;
}

bool DateIsLater(const VersionDate& version, const VersionDate& file) {
  if (version.year != file.year) return version.year > file.year;
  if (version.month != file.month) return version.month > file.month;
  return version.day > file.day;
}

bool MaskSelects(std::string_view mask, std::int32_t installedVersion) {
  // For mask "0110" and version 1, p = 4 - 1 - 1 = 2, which holds "1". Version 4 gives -1 and a
  // negative version lands past the end, so neither selects.
  std::int64_t p = static_cast<std::int64_t>(mask.size()) - installedVersion - 1;
  if (p < 0 || p >= static_cast<std::int64_t>(mask.size())) return false;
  return mask[static_cast<std::size_t>(p)] == '1';
}

MethodItem ParseMethodItem(std::string_view item) {
  MethodItem parsed;
  if (item.empty()) {
    parsed.kind = MethodKind::kEnd;
  } else if (StartsWithNoCase(item, "Copy")) {
    parsed.kind = MethodKind::kCopy;
  } else if (StartsWithNoCase(item, kPackage)) {
    parsed.kind = MethodKind::kPackage;
    if (item.size() > kPackage.size() && item[kPackage.size()] == '(') {
      parsed.hasName = true;
      std::string_view rest = item.substr(kPackage.size() + 1);
      std::size_t close = rest.find(')');
      parsed.nameClosed = close != std::string_view::npos;
      // Without a ")" the name is the whole rest of the item, and nameClosed makes
      // MethodListIsSafe refuse it.
      parsed.name = rest.substr(0, close);
    }
  }
  return parsed;
}

bool MethodListIsSafe(std::string_view methods) {
  return ForEachMethodItem(methods, [](const MethodItem& item) {
    return !item.hasName || (item.nameClosed && IsSafeRelativeName(item.name));
  });
}

// The ";" is part of the match, so "Last" alone does not count.
bool StartsWithLast(std::string_view methods) { return StartsWithNoCase(methods, "Last;"); }

}  // namespace upd
