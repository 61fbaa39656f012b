/*
 * Reads the publisher's rule text, one "option glob" or "option=value glob" per line, and works
 * out from it the options of a single file path. ParseRules checks the text and builds the rule
 * list; OptionsFor then walks that list in order and folds every rule whose glob matches into one
 * FileOptions. The values stay text in between and are converted without further checks, so a list
 * may be applied only after ParseRules has returned true for it. Globs ignore the case of ASCII
 * letters, use "/" between folders and treat a GBK character as one for "?".
 */
#include "rules.h"

#include <cstdlib>

#include "common/text.h"
#include "env/path_rules.h"
#include "index/file_record.h"

namespace upd::publisher {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // "\r" is cut only at the end, which lets rule texts with Windows line ends parse like the
  // others.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Decimal number of the whole text, within 0..limit.
bool ParseNumber(std::string_view text, long limit, long* value) {
  // Nine digits at most keep n within 999999999, so the sum below cannot overflow even a 32-bit
  // long. An empty text or a sign is refused, and *value stays untouched on failure.
  if (text.empty() || text.size() > 9) return false;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > limit) return false;
  *value = n;
  return true;
}

// Iterative matcher with one backtrack point per kind of star; bounded by
// |glob| * |path| steps.
bool Match(std::string_view g, std::string_view p) {
  std::size_t gi = 0, pi = 0;
  std::size_t starG = std::string_view::npos, starP = 0;  // last "*" (stays in a folder)
  std::size_t deepG = std::string_view::npos, deepP = 0;  // last "**" (spans folders)
  while (pi < p.size()) {
    // Has to be tested before the single star, or "**" would be taken as two stars that stop at
    // "/".
    if (gi + 1 < g.size() && g[gi] == '*' && g[gi + 1] == '*') {
      gi += 2;
      if (gi < g.size() && g[gi] == '/') ++gi;  // "**/" also matches no folder at all
      deepG = gi;
      deepP = pi;
      // An earlier "*" needs no more retries: whatever it could still reach, the "**" reaches by
      // taking more text itself.
      starG = std::string_view::npos;
      continue;
    }
    if (gi < g.size() && g[gi] == '*') {
      starG = ++gi;
      starP = pi;
      continue;
    }
    if (gi < g.size() && (g[gi] == '?' ? p[pi] != '/' : Lower(g[gi]) == Lower(p[pi]))) {
      // "?" steps over a whole GBK character, so it cannot stop between the two bytes of one.
      std::size_t len = g[gi] == '?' ? GbkCharLength(p, pi) : 1;
      ++gi;
      pi += len;
      continue;
    }
    if (starG != std::string_view::npos && p[starP] != '/') {
      gi = starG;
      pi = ++starP;
      continue;
    }
    // Only when "*" is exhausted does "**" grow, "/" included; the glob after it is then matched
    // afresh, so a star found there is forgotten.
    if (deepG != std::string_view::npos) {
      gi = deepG;
      pi = ++deepP;
      starG = std::string_view::npos;
      continue;
    }
    return false;
  }
  while (gi < g.size() && g[gi] == '*') ++gi;
  // The path is used up; the glob matches only if nothing but stars was left of it.
  return gi == g.size();
}

std::string CheckGlob(std::string_view glob) {
  if (glob.empty()) return "no glob";
  if (glob.front() == '/' || glob.front() == '\\' || (glob.size() > 1 && glob[1] == ':')) {
    return "absolute path";
  }
  // In GBK the byte of "\" can also be the second half of a character, so a plain byte search
  // would refuse valid names.
  if (FindCharGbk(glob, '\\') != std::string_view::npos) return "use \"/\" between folders";
  std::size_t start = 0;
  // Runs one past the end so that the last part is checked too; a glob ending in "/" therefore
  // fails with an empty folder name.
  for (std::size_t i = 0; i <= glob.size(); ++i) {
    if (i < glob.size()) {
      unsigned char c = static_cast<unsigned char>(glob[i]);
      if (c < 0x20 || c == 0x7F) return "control character";
      if (c == '"') return "double quote";
      if (c != '/') continue;
    }
    std::string_view part = glob.substr(start, i - start);
    if (part == "..") return "\"..\" folder";
    if (part == ".") return "\".\" folder";
    if (part.empty()) return "empty folder name";
    start = i + 1;
  }
  return {};
}

}  // namespace

// Version v is the character v places from the right: 1 to 3 gives "1110", with version 0 as the
// last character. An empty result means a bad range, which ParseRules relies on to refuse it.
std::string VersionMask(std::int32_t lo, std::int32_t hi) {
  if (lo < 0 || hi < lo || static_cast<std::size_t>(hi) + 1 >= kBelongTextSize) return {};
  std::string mask(static_cast<std::size_t>(hi) + 1, '0');
  for (std::int32_t v = lo; v <= hi; ++v) mask[mask.size() - 1 - v] = '1';
  return mask;
}

// A glob without "/" is compared with the file name alone, so "*.dll" matches in every folder; one
// with "/" must match the whole relative path.
bool GlobMatches(std::string_view glob, std::string_view path) {
  if (glob.find('/') == std::string_view::npos) {
    std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  return Match(glob, path);
}

bool ParseRules(std::string_view text, std::vector<Rule>* rules, std::vector<RulesError>* errors) {
  std::size_t before = errors->size();
  int number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment lines count too, so the number in an error is the line's place in the
    // text.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto fail = [&](std::string message) { errors->push_back({number, std::move(message)}); };
    // The first blank ends the option, so a value cannot contain blanks but a glob can.
    std::size_t blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) {
      fail("a rule is \"option glob\"");
      continue;
    }
    Rule rule;
    rule.line = number;
    std::string_view head = line.substr(0, blank);
    std::size_t eq = head.find('=');
    rule.option = std::string(head.substr(0, eq));
    if (eq != std::string_view::npos) rule.value = std::string(head.substr(eq + 1));
    rule.glob = std::string(Trim(line.substr(blank)));
    std::string globProblem = CheckGlob(rule.glob);
    if (!globProblem.empty()) {
      fail("glob \"" + rule.glob + "\": " + globProblem);
      continue;
    }
    const std::string& o = rule.option;
    const std::string& v = rule.value;
    bool flag = o == "exclude" || o == "reboot" || o == "self" || o == "last";
    long n = 0;
    if (flag) {
      if (eq != std::string_view::npos) fail(o + " takes no value");
    } else if (o == "archive") {
      // The name ends up inside "Package(...)" and below the file's local folder.
      if (!IsSafeRelativeName(v) || v.find_first_of(";()") != std::string::npos) {
        fail("archive name \"" + v + "\" is refused by the updater");
      }
    } else if (o == "belong") {
      // The length stays below kBelongTextSize, the same bound VersionMask keeps for the masks it
      // builds.
      if (v != "-1" && (v.empty() || v.size() >= kBelongTextSize ||
                        v.find_first_not_of("01") != std::string::npos)) {
        fail("belong is -1 or a mask of 0 and 1");
      }
    } else if (o == "versions") {
      std::size_t dash = v.find('-');
      long lo = 0, hi = 0;
      // The first dash splits the range, so "-1-3" has an empty LO and is refused.
      if (dash == std::string::npos || !ParseNumber(v.substr(0, dash), 1L << 30, &lo) ||
          !ParseNumber(v.substr(dash + 1), 1L << 30, &hi) ||
          VersionMask(static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi)).empty()) {
        fail("versions is LO-HI with LO <= HI < " + std::to_string(kBelongTextSize - 1));
      }
    } else if (o == "check") {
      if (v != "3" && v != "4" && v != "5") fail("check is 3, 4 or 5");
    } else if (o == "type" || o == "relate") {
      if (!ParseNumber(v, 0x7FFFFFFF, &n)) fail(o + " is a number");
    } else {
      fail("unknown option \"" + o + "\"");
    }
    // A rule with a bad option or value is still added; only lines without a glob or with a
    // refused one are skipped.
    rules->push_back(std::move(rule));
  }
  // Compares with the count at entry, so errors already in the list do not make this call fail.
  return errors->size() == before;
}

FileOptions OptionsFor(const std::vector<Rule>& rules, std::string_view path) {
  FileOptions options;
  // Later rules win for options with a value, while the flags can only be switched on: no later
  // rule takes back an "exclude".
  for (const Rule& r : rules) {
    if (!GlobMatches(r.glob, path)) continue;
    const std::string& o = r.option;
    if (o == "exclude") options.exclude = true;
    if (o == "reboot") options.reboot = true;
    if (o == "self") options.self = true;
    if (o == "last") options.last = true;
    if (o == "archive") options.archive = r.value;
    if (o == "belong") options.belong = r.value;
    // Writes the same field as "belong", so the later of the two decides.
    if (o == "versions") {
      std::size_t dash = r.value.find('-');
      options.belong = VersionMask(std::atoi(r.value.substr(0, dash).c_str()),
                                   std::atoi(r.value.substr(dash + 1).c_str()));
    }
    if (o == "check") options.checkMethod = std::atoi(r.value.c_str());
    if (o == "type") options.fileType = std::atoi(r.value.c_str());
    if (o == "relate") options.fileRelate = std::atoi(r.value.c_str());
  }
  return options;
}

}  // namespace upd::publisher
