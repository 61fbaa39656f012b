// update_publisher: publishes a client folder as an update server tree, or checks a tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "native_names.h"
#include "publisher.h"
#include "updater_version.h"

namespace {

using upd::publisher::Problem;

// Kept by hand beside the option chain in main: a new flag or a changed default needs an edit in
// both places. The exit statuses promised at the end are those of Usage (0 or 2) and Finish (0 or
// 1).
const char kUsage[] =
    "usage:\n"
    "  update_publisher publish --client DIR --tree DIR --version N [options]\n"
    "      Copies every file of DIR (the complete new client) into TREE/<base>/, writes\n"
    "      TREE/<base>/index.dat and increment.txt, then adds the base record to\n"
    "      TREE/update2.ini (earlier records are kept; N must be above all of them). The\n"
    "      folder is written as TREE/<base>.partial/ and renamed when complete: a publish\n"
    "      cut off leaves only that folder, which the next publish replaces.\n"
    "      --base NAME        folder of this version in the tree (default vN)\n"
    "      --major N          MajorVersion written to the client's version.cfg (default 0)\n"
    "      --need N           NeedVersion: oldest installed version that may update (0: any)\n"
    "      --protocol N       client protocol number of this version (default 0)\n"
    "      --rules FILE       per-file options (see below)\n"
    "      --webdown URL      WebDown, the page offering a full client (default: left out,\n"
    "                         the launcher's own default applies)\n"
    "      --run-before TEXT, --run-after TEXT   the Install section's texts\n"
    "      --date Y.M.D       Version of files checked by date (check=5; default today)\n"
    "      --mirror URL       a further server for the files, tried in order after the\n"
    "                         launcher's (repeatable, up to 8; none: the tree's are kept)\n"
    "      --connections N    at most N transfers at once per server (1 to 8), a cap on the\n"
    "                         updater's own number (none: the tree's value is kept)\n"
    "      --from DIR --from-version M   package mode: DIR is client version M, a base\n"
    "                         version of the tree; the package-managed files (belong=-1)\n"
    "                         that differ from it go into <base>/updateN.tak, listed in\n"
    "                         <base>/increment.txt, and the new base record links to M\n"
    "      With package-managed files every publish also writes <base>/base_N.tak, the base\n"
    "      package a full client installer puts into the client's updatepak\\ folder.\n"
    "      --sign KEYFILE     signed release: a SHA256 key for every file and package, and\n"
    "                         update2.ini.sig, <base>/index.dat.sig, <base>/increment.txt.sig\n"
    "                         (a tree holding signatures takes only signed publishes)\n"
    "      --release N        release number of the signatures (default: the version); it\n"
    "                         must be above every release the tree is signed with (a client\n"
    "                         refuses a release below one it has taken)\n"
    "      --expires Y-M-D    last day (UTC) the signatures are good, after today (default: a\n"
    "                         year on; more than a year away gives a warning)\n"
    "      --dry-run          checks everything and prints what would be written; writes\n"
    "                         nothing\n"
    "      --force            replaces a TREE/<base>/ that update2.ini does not list (left by\n"
    "                         a publish cut off between the rename and the list)\n"
    "      --patches K        zstd patches of each changed file against its copies in the\n"
    "                         last K base folders of the tree (default 2; 0: none), kept\n"
    "                         when under half the file: <name>.<old CRC>.patch\n"
    "      --compress         also <name>.zst beside each file zstd shrinks by 10 % or more\n"
    "  update_publisher verify --tree DIR [--key PUBLIC]\n"
    "      Checks the tree as the updater reads it: update2.ini and, in every version folder\n"
    "      it lists, index.dat, increment.txt, the packages and every listed file's presence,\n"
    "      size and CRC. A tree with any signature needs all of them, each made for its file,\n"
    "      with releases that do not fall from a version to a later one. With --key (the\n"
    "      public key text, or a file holding it) also each signature's key, bytes and\n"
    "      expiry, and every SHA256. Prints the folders, files and signatures checked.\n"
    "  update_publisher keygen --out KEYFILE\n"
    "      Makes a signing key pair. KEYFILE holds the private key: keep it offline, never in\n"
    "      a tree. The public key text it prints goes into the DLL's build setting\n"
    "      UPDATER_TRUSTED_KEYS.\n"
    "  update_publisher --version\n"
    "\n"
    "Rules file: one \"option[=value] glob\" per line, \"#\" comments. A glob without \"/\"\n"
    "matches file names in any folder, \"*\" and \"?\" stay in one folder, \"**\" spans\n"
    "folders. Options: exclude, reboot, self (a file of the updater), last (installed\n"
    "last), archive=NAME (merged into archive NAME), belong=-1 (package-managed),\n"
    "belong=MASK, versions=LO-HI (installed versions that get the file; default 0 to N),\n"
    "check=3|4|5 (CRC, always, date), type=N, relate=N.\n"
    "\n"
    "Package layout: a package holds files that lie flat in pak/ (archives too), resource/\n"
    "or the root folder, so belong=-1 rules name files there (\"belong=-1 resource/*\");\n"
    "files elsewhere are refused in one summary (how many, in which folders).\n"
    "\n"
    "relate=0 keeps a file from clients in package mode 3 (default: every file outside\n"
    "the packages). Paths must differ in more than letter case. Empty files are left\n"
    "out with a warning; links are published as the file inside the client folder they\n"
    "lead to, links out of it are refused, links to nothing are left out with a warning.\n"
    "Files may hold up to 4 GiB - 1.\n"
    "The updater's state files (version.cfg, release.cfg, update.journal, log/update.log)\n"
    "are left out with a warning; UpdateDLL.dll and update_launcher.exe in the client\n"
    "folder are published as self-update files, with a notice, unless a rule names them.\n"
    "\n"
    "Exit status: 0 done, 1 problems found (printed with file and section, a few of each\n"
    "kind, then their count), 2 usage.\n";

// A null `why` means help was asked for: the text goes to stdout with status 0. With a reason,
// both go to stderr with status 2, so a script that captures stdout gets no usage text in it.
int Usage(const char* why) {
  if (why) std::fprintf(stderr, "update_publisher: %s\n\n", why);
  std::fputs(kUsage, why ? stderr : stdout);
  return why ? 2 : 0;
}

// Takes the whole text or nothing: "12" passes, "12x" and "" fail, and `*value` is then left as it
// was. As strtol does, it allows leading blanks and a sign.
bool ParseInt(const char* text, std::int32_t* value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // The empty text needs its own test, since strtol leaves `end` on its terminator and `*end`
  // alone would look like success. The lower bound is written as a subtraction because 2147483648
  // does not fit a 32-bit long.
  if (!*text || *end || v < -0x7FFFFFFFL - 1 || v > 0x7FFFFFFFL) return false;
  *value = static_cast<std::int32_t>(v);
  return true;
}

// The local date without padding, such as 2031.3.5 for the fifth of March: tm_year counts from
// 1900 and tm_mon from 0.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local = {};
#ifdef _WIN32
  // The two platform functions take the same arguments in opposite order.
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return std::to_string(local.tm_year + 1900) + "." + std::to_string(local.tm_mon + 1) + "." +
         std::to_string(local.tm_mday);
}

// Binary mode keeps CR LF pairs as they are in the file, so callers that care about line ends
// strip them themselves.
bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The key text itself, or a file holding it (a text file or the key file's public line).
std::optional<upd::P256PublicKey> PublicKeyArgument(const std::string& value) {
  // The value is tried as key text first; only when that fails is it taken as a path.
  if (auto key = upd::ParsePublicKeyText(value)) return key;
  std::string text;
  if (!ReadText(value, &text)) return std::nullopt;
  // A key file also holds the private key; only its public half is passed on.
  if (auto key = upd::publisher::ParseKeyFile(text)) return key->publicKey;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Just the line ends at the tail have been dropped; anything else around the key still reaches
  // the parser.
  return upd::ParsePublicKeyText(text);
}

// The pair is made in memory, written to the file and only then announced, so a public key is
// never printed for a private key that was not saved. A missing --out gives status 2, a failure to
// make or write the key 1.
int Keygen(const std::string& out) {
  if (out.empty()) return Usage("keygen needs --out FILE");
  std::optional<upd::publisher::SigningKey> key = upd::publisher::GenerateSigningKey();
  if (!key) {
    std::fprintf(stderr, "update_publisher: no key could be made\n");
    return 1;
  }
  std::string text = upd::publisher::FormatKeyFile(*key);
  // The private key goes only into the new file, never over an existing one.
  if (!upd::publisher::WriteNewSecretFile(out, text)) {
    std::fprintf(stderr, "update_publisher: cannot create %s (it must not exist yet)\n",
                 out.c_str());
    return 1;
  }
  // Shows the key's id, the file's path and the public text; the private key itself does not go to
  // the console.
  std::printf("key id %s; private key in %s (keep it offline)\npublic key:\n%s\n",
              upd::HexText(upd::publisher::IdOfKey(key->publicKey)).c_str(), out.c_str(),
              upd::FormatPublicKeyText(key->publicKey).c_str());
  return 0;
}

// Turns the list of problems into the exit status: 0 when it is empty, else 1. The printed lines
// are a summary, but the closing count is that of the full list, so it can exceed the number of
// lines above it.
int Finish(const std::vector<Problem>& problems) {
  if (problems.empty()) return 0;
  for (const std::string& line : upd::publisher::SummariseProblems(problems)) {
    // The line is an argument and not the format, as a file name in it may hold a percent sign.
    std::fprintf(stderr, "%s\n", upd::publisher::ConsoleText(line).c_str());
  }
  std::fprintf(stderr, "update_publisher: %zu problem%s found\n", problems.size(),
               problems.size() == 1 ? "" : "s");
  return 1;
}

// Goes to stderr like the problems, but has no part in the exit status: a publish with warnings
// alone still ends with 0.
void PrintWarnings(const std::vector<Problem>& warnings) {
  for (const std::string& line : upd::publisher::SummariseProblems(warnings)) {
    std::fprintf(stderr, "warning: %s\n", upd::publisher::ConsoleText(line).c_str());
  }
}

// Prints the result on stdout. A dry run has its own wording and returns early; a real publish
// gets one line put together from parts.
void PrintPublished(const upd::publisher::PublishOptions& options,
                    const upd::publisher::PublishSummary& summary) {
  // Points into `options`, which outlives every use here.
  const char* tree = options.treeFolder.c_str();
  if (options.dryRun) {
    std::printf("dry run, nothing written: %s/%s/ would hold version %d (%zu files, %llu bytes)\n",
                tree, summary.baseName.c_str(), options.info.version, summary.files,
                static_cast<unsigned long long>(summary.bytes));
    // Lists the records the summary carries by name, so the planned update2.ini can be checked
    // before anything is written.
    std::printf("%s/update2.ini would list %zu records:", tree, summary.records.size());
    for (const std::string& record : summary.records) std::printf(" %s", record.c_str());
    std::printf("\n");
    if (options.signingKey) {
      std::printf("signed as release %u, good through %s\n", summary.release,
                  upd::FormatDateText(summary.expiresDay).c_str());
    }
    return;
  }
  // Leaves the parenthesis open: the optional parts below each begin with a comma, and the last
  // printf closes it. A new part must go in between.
  std::printf("%s: version %d published in %s/ (%zu files, %llu bytes", tree, options.info.version,
              summary.baseName.c_str(), summary.files,
              static_cast<unsigned long long>(summary.bytes));
  // The entry count appears whenever package mode was used, even at 0, whereas the patch and
  // compressed counts are left out at 0.
  if (!options.fromFolder.empty()) {
    std::printf(", update package of %zu entries", summary.packageEntries);
  }
  if (options.signingKey) {
    std::printf(", release %u, good through %s", summary.release,
                upd::FormatDateText(summary.expiresDay).c_str());
  }
  if (summary.patches) std::printf(", %zu patches", summary.patches);
  if (summary.compressed) std::printf(", %zu compressed", summary.compressed);
  std::printf(")\n");
}

}  // namespace

// Runs in a fixed order: the command, defaults, options, checks across options, then the work.
// Publish's usage errors all return before its key or rules file is read and before Publish is
// called, so a mistyped command line leaves the tree as it was.
int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") return Usage(nullptr);
  // Means the tool's own version only as the first argument; after `publish` the same flag takes
  // the number to publish.
  if (command == "--version") {
    std::printf("update_publisher %s\n", UPDATER_VERSION);
    return 0;
  }
  // Checked before the options, so that in the loop whatever is neither keygen nor verify must be
  // publish.
  if (command != "publish" && command != "verify" && command != "keygen") {
    return Usage("unknown command");
  }
  upd::publisher::PublishOptions options;
  // Defaults that depend on the day are set before the loop, so an option given simply overwrites
  // them.
  options.info.date = Today();
  options.expiresDay = upd::publisher::TodayDayNumber() + 365;
  std::string rulesPath, keyPath, publicKey, keyOut;
  // These record that an option was given, which its value cannot show: `--version 0` leaves the
  // same number as no option might, and expiresDay already holds its default.
  bool haveVersion = false, haveReleaseOrExpiry = false;
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help") return Usage(nullptr);
    // Flags without a value must be handled before the value is fetched below. Otherwise
    // `--compress` would swallow the next argument, or be refused when it stands last.
    if (command == "publish" && flag == "--compress") {
      options.compress = true;
      continue;
    }
    if (command == "publish" && (flag == "--dry-run" || flag == "--force")) {
      (flag == "--force" ? options.force : options.dryRun) = true;
      continue;
    }
    // From here each option takes a value, so a misspelt flag at the very end is reported as
    // lacking one and not as unknown.
    if (i + 1 >= argc) return Usage(("missing value after " + flag).c_str());
    // The next argument is taken whatever it looks like: in `--client --tree out` the client
    // folder becomes "--tree".
    const char* value = argv[++i];
    bool ok = true;
    // Stands before the --tree branch so that keygen refuses that option too; verify and publish
    // share it.
    if (command == "keygen") {
      if (flag != "--out") return Usage(("keygen takes only --out, not " + flag).c_str());
      keyOut = value;
    } else if (flag == "--tree") {
      options.treeFolder = value;
    } else if (command == "verify") {
      // Every verify option ends in this branch, so the branches after it belong to publish alone.
      if (flag != "--key") return Usage(("verify takes --tree and --key, not " + flag).c_str());
      publicKey = value;
    } else if (flag == "--client") {
      options.clientFolder = value;
    } else if (flag == "--version") {
      ok = ParseInt(value, &options.info.version);
      // Can be set even when the number is bad, because the `ok` test after the chain then ends
      // the run.
      haveVersion = true;
    } else if (flag == "--major") {
      ok = ParseInt(value, &options.info.majorVersion);
    } else if (flag == "--need") {
      ok = ParseInt(value, &options.info.needVersion);
    } else if (flag == "--protocol") {
      ok = ParseInt(value, &options.info.protocol);
    } else if (flag == "--base") {
      options.baseName = value;
    } else if (flag == "--rules") {
      rulesPath = value;
    } else if (flag == "--webdown") {
      options.info.webDown = value;
    } else if (flag == "--run-before") {
      options.info.runBefore = value;
    } else if (flag == "--run-after") {
      options.info.runAfter = value;
    } else if (flag == "--from") {
      options.fromFolder = value;
    } else if (flag == "--from-version") {
      ok = ParseInt(value, &options.fromVersion);
    } else if (flag == "--patches") {
      // The sign is looked at only once the number has parsed. 0 is allowed and means no patches.
      ok = ParseInt(value, &options.patchVersions) && options.patchVersions >= 0;
    } else if (flag == "--date") {
      options.info.date = value;
    } else if (flag == "--mirror") {
      // Adds to the list, keeping the order of the command line; a repeated single-value option
      // instead replaces the earlier one.
      options.info.mirrors.push_back(value);
    } else if (flag == "--connections") {
      std::int32_t connections = 0;
      // Only the form of the number is checked at this point, not the range of 1 to 8 that the
      // usage text gives.
      ok = ParseInt(value, &connections);
      options.info.connections = connections;
    } else if (flag == "--sign") {
      keyPath = value;
    } else if (flag == "--release") {
      std::int32_t release = 0;
      // Read as a signed number, so 0 and negatives are refused and the highest release that can
      // be given is 2147483647, though the field is unsigned.
      ok = ParseInt(value, &release) && release > 0;
      options.release = static_cast<std::uint32_t>(release);
      haveReleaseOrExpiry = true;
    } else if (flag == "--expires") {
      haveReleaseOrExpiry = true;
      std::optional<std::int32_t> day = upd::ParseDateText(value);
      ok = day.has_value();
      // An unreadable date leaves the default in place, but `ok` is then false and the run stops
      // with a usage error.
      if (day) options.expiresDay = *day;
    } else {
      return Usage(("unknown option " + flag).c_str());
    }
    if (!ok) {
      // Gives, for example, "not a number after --need: 2x". The joined text is a temporary that
      // lives until Usage has returned.
      return Usage(("not a " + std::string(flag == "--expires" ? "date" : "number") + " after " +
                    flag + ": " + value)
                       .c_str());
    }
  }
  // Must come before the --tree check, since keygen takes no tree.
  if (command == "keygen") return Keygen(keyOut);
  if (options.treeFolder.empty()) return Usage("--tree is required");
  std::vector<Problem> problems;
  if (command == "verify") {
    std::optional<upd::P256PublicKey> key;
    // The assignment inside the condition is meant: without --key, `key` stays empty and Verify
    // gets a null pointer. A key that cannot be read is a usage error, so the run does not quietly
    // go on without the check that was asked for.
    if (!publicKey.empty() && !(key = PublicKeyArgument(publicKey))) {
      return Usage("--key is no public key text, nor a file holding one");
    }
    upd::publisher::VerifySummary summary;
    // `good` only adds words to the summary line, which is printed either way; the exit status
    // comes from the list of problems through Finish.
    const bool good =
        upd::publisher::Verify(options.treeFolder, &problems, &summary, key ? &*key : nullptr);
    std::printf(
        "%s: version %d in %s; %zu version folder%s, %zu files%s%s, %zu signatures "
        "checked%s\n",
        options.treeFolder.c_str(), summary.version, summary.baseFolder.c_str(), summary.folders,
        summary.folders == 1 ? "" : "s", summary.files, summary.names.empty() ? "" : ", names as ",
        summary.names.c_str(), summary.signatures, good ? ", no problem found" : "");
    return Finish(problems);
  }
  if (options.clientFolder.empty() || !haveVersion) {
    return Usage("publish needs --client, --tree and --version");
  }
  // True when just one of the two was given, as the sides then differ. `--from old --from-version
  // 7` gives false on both sides and passes; `--from-version 0` counts as not given.
  if (options.fromFolder.empty() != (options.fromVersion == 0)) {
    return Usage("--from and --from-version go together");
  }
  // Without a key neither value would have a signature to go into, so the mix is refused and not
  // ignored.
  if (haveReleaseOrExpiry && keyPath.empty()) {
    return Usage("--release and --expires go with --sign (an unsigned tree has neither)");
  }
  if (!keyPath.empty()) {
    std::string text;
    // The parsed key is stored in the options here, and its presence is what later marks the
    // publish as signed. An unreadable file and one that holds no key share a message and status
    // 1, not 2, as the command line itself was well formed.
    if (!ReadText(keyPath, &text) || !(options.signingKey = upd::publisher::ParseKeyFile(text))) {
      std::fprintf(stderr, "update_publisher: %s is no signing key file\n", keyPath.c_str());
      return 1;
    }
  }
  if (!rulesPath.empty()) {
    std::ifstream in(rulesPath, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "update_publisher: cannot read %s\n", rulesPath.c_str());
      return 1;
    }
    // Handed on as raw text; nothing in the rules is examined here.
    options.rulesText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  upd::publisher::PublishSummary summary;
  const bool published = upd::publisher::Publish(options, &problems, &summary);
  // Printed before the outcome and also after a failed publish, where a warning may help to
  // explain the problems.
  PrintWarnings(summary.warnings);
  if (published) {
    PrintPublished(options, summary);
  } else if (problems.empty()) {
    // Finish returns 0 for an empty list, so a failure that named no cause gets an entry here;
    // without it the tool would report success.
    problems.push_back({"", "", "publish failed"});
  }
  // Also reached after a successful publish, so problems listed alongside a success still give
  // status 1.
  return Finish(problems);
}
