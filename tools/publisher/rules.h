// The rules file of a publish: per-file options chosen by globs over the files' relative
// paths ("/" between folders). One rule per line, "option[=value] glob"; "#" starts a comment
// line. Options:
//   exclude            the file is not published
//   reboot             "Reboot" TRUE: the installed file takes effect after a restart
//   self               "UpdateRelative" TRUE: a file of the updater itself
//   last               installed after every other file ("Last;")
//   archive=NAME       merged into the archive NAME of its folder ("Package(NAME)")
//   belong=-1          package-managed (every version)
//   belong=MASK        the "Belong" mask itself, one "0"/"1" per installed version, version 0
//                      at the right end
//   versions=LO-HI     a mask selecting installed versions LO to HI
//   check=3|4|5        "CheckVersionMethod"
//   type=N             "FileType" of package-managed files
//   relate=N           "FileRelate": of package-managed files the entry's deferred flag
//                      (default 0); of other files whether package mode 3 installs them
//                      (default 1)
// A glob without "/" matches the file name in any folder; with "/" the whole path. "*" and
// "?" stay inside one folder name, "**" spans folders; letters match without case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upd::publisher {

// What the rules say about one file; unset options keep the publish defaults.
struct FileOptions {
  bool exclude = false;
  bool reboot = false;
  bool self = false;
  bool last = false;
  std::string archive;                // empty: installed by copy
  std::optional<std::string> belong;  // the "Belong" value; none: the default mask
  std::optional<int> checkMethod;
  std::optional<int> fileType;
  std::optional<int> fileRelate;
};

struct Rule {
  int line = 0;
  std::string option;  // as written, before "="
  std::string value;   // after "=", or empty
  std::string glob;
};

struct RulesError {
  int line = 0;
  std::string message;
};

// Parses and checks every line; errors name their line. Globs are checked against the
// updater's name rules: absolute forms, ".." and "." folders, quotes and control characters
// are refused, as are archive names the updater would refuse.
bool ParseRules(std::string_view text, std::vector<Rule>* rules, std::vector<RulesError>* errors);

bool GlobMatches(std::string_view glob, std::string_view path);

// The options of `path` (a relative path with "/"): every matching rule in file order, later
// values replacing earlier ones.
FileOptions OptionsFor(const std::vector<Rule>& rules, std::string_view path);

// "Belong" selecting installed versions lo..hi; empty when hi is below lo or too large.
std::string VersionMask(std::int32_t lo, std::int32_t hi);

}  // namespace upd::publisher
