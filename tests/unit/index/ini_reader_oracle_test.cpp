// IniReader against the system's profile functions on the same files: every section name
// list, string and integer look-up, at every buffer size that matters, must give the same
// return value and the same buffer bytes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/ini_reader.h"
#include "index/profile_reader.h"
#include "test_env.h"

namespace upd {
namespace {

using test::TempFolder;

// Makes control bytes and halves of double-byte characters readable in failure messages.
std::string Hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    // Two digits, a blank and the terminator fill the 4 bytes exactly. The loop variable is
    // unsigned because a negative char would be widened to FFFFFFD6 and the like.
    std::snprintf(two, sizeof two, "%02X ", c);
    out += two;
  }
  return out;
}

// Runs both readers on one file and collects every difference.
class Oracle {
 public:
  Oracle(const std::string& path, const std::string& text) : path_(path), text_(text) {
    // The file has to be written before the next line loads it, and it stays on disk because the
    // system functions read it again by path at each look-up.
    EXPECT_TRUE(test::WriteFileBytes(path, text));
    EXPECT_EQ(LoadIniFile(path.c_str(), &reader_), IniLoad::kOk);
  }

  void Names(std::uint32_t size) {
    // The '#' filling shows which bytes a reader left alone, and the two bytes past size show a
    // write beyond the buffer. They also keep &mine[0] a real byte when size is 0.
    std::string mine(size + 2, '#'), system(size + 2, '#');
    std::uint32_t a = reader_.SectionNames(&mine[0], size);
    std::uint32_t b = ::GetPrivateProfileSectionNamesA(&system[0], size, path_.c_str());
    if (a != b || mine != system) {
      Note("names size " + std::to_string(size), a, b, mine, system);
    }
  }

  void String(const std::string& section, const std::string& key, const char* fallback,
              std::uint32_t size) {
    std::string mine(size + 2, '#'), system(size + 2, '#');
    std::uint32_t a = reader_.String(section.c_str(), key.c_str(), fallback, &mine[0], size);
    std::uint32_t b = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback, &system[0],
                                                 size, path_.c_str());
    // The whole buffers are compared and not just the returned text, so unwritten bytes and the
    // place of the terminator have to agree as well.
    if (a != b || mine != system) {
      Note("string [" + Hex(section) + "] " + Hex(key) + " fallback " + Hex(fallback) + " size " +
               std::to_string(size),
           a, b, mine, system);
    }
  }

  void Int(const std::string& section, const std::string& key) {
    // Both sides get the same fallback, which reads as 4294967219 in the unsigned result, so a key
    // that only one of them finds shows up as a difference.
    std::uint32_t a = reader_.Int(section.c_str(), key.c_str(), -77);
    std::uint32_t b = ::GetPrivateProfileIntA(section.c_str(), key.c_str(), -77, path_.c_str());
    if (a != b) Note("int [" + Hex(section) + "] " + Hex(key), a, b, "", "");
  }

  // Every look-up of `sections` x `keys`, strings at sizes 0 to a little past each result.
  void All(const std::vector<std::string>& sections, const std::vector<std::string>& keys) {
    std::vector<char> probe(1 << 16);
    // The length comes from the system function, so the sizes tried do not depend on the reader
    // under test.
    std::uint32_t full = ::GetPrivateProfileSectionNamesA(
        probe.data(), static_cast<DWORD>(probe.size()), path_.c_str());
    // Each size up to 3 past the full list is tried, but none from 400 on, which bounds the work
    // for long lists. The call after the loop covers the complete list in either case.
    for (std::uint32_t size = 0; size <= full + 3 && size < 400; ++size) Names(size);
    Names(full + 64);
    static const char* const kFallbacks[] = {"", "dflt  ", "\"q d\"", "\xD6\xD0\xCE\xC4", " "};
    for (const std::string& section : sections) {
      for (const std::string& key : keys) {
        Int(section, key);
        char value[4096];
        // Measured with the system function too. A value longer than the buffer gives 4095, so for
        // the line of 5000 characters the sizes tried are 4094 to 4097, half of that and the small
        // ones.
        DWORD length = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), "", value,
                                                  sizeof value, path_.c_str());
        // The small sizes and those around the whole value, where the cuts happen.
        std::set<std::uint32_t> sizes = {0,      1,          2,         3, 4, length / 2 + 1,
                                         length, length + 1, length + 2};
        // For length 0 this would wrap to 4294967295, and String would then pass that size along
        // with a buffer of a single byte.
        if (length > 0) sizes.insert(length - 1);
        for (std::uint32_t size : sizes) String(section, key, "", size);
        // An empty result means a missing key or an empty value, and the fallback must be treated
        // alike in both. The counter moves on with each such look-up, so the five fallbacks take
        // turns instead of multiplying the work.
        if (length == 0) {
          const char* fallback = kFallbacks[fallbackTurn_++ % 5];
          for (std::uint32_t size : {1u, 2u, 3u, 5u, 10u}) String(section, key, fallback, size);
        }
      }
    }
  }

  int differences() const { return differences_; }

 private:
  void Note(const std::string& what, std::uint32_t mine, std::uint32_t system,
            const std::string& mineBytes, const std::string& systemBytes) {
    // Each difference is counted but only the first five are reported, so one wrong rule does not
    // flood the log. The tests check differences() for the total.
    if (++differences_ <= 5) {
      ADD_FAILURE() << what << ": reader " << mine << " [" << Hex(mineBytes) << "] system "
                    << system << " [" << Hex(systemBytes) << "]\nfile: " << Hex(text_);
    }
  }

  std::string path_;
  std::string text_;
  IniReader reader_;
  int differences_ = 0;
  unsigned fallbackTurn_ = 0;
};

// Names to look up: the given ones, as the reader lists them, and in other letter case or
// with blanks around.
std::vector<std::string> Variants(const std::vector<std::string>& names) {
  // The set drops spellings that coincide: for "VERSION" the upper-case variant is the name itself
  // and is looked up once.
  std::set<std::string> all(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string upper = name, lower = name;
    // Changes single bytes, so the second byte of a double-byte character changes too if it lies
    // in the letter range. The result is then another name, and both readers are asked for that
    // same one.
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    all.insert(upper);
    all.insert(lower);
    all.insert(" " + name + "\t");
  }
  // The empty name and one that is normally absent are tried with each list.
  all.insert("");
  all.insert("missing");
  return std::vector<std::string>(all.begin(), all.end());
}

struct Case {
  const char* why;
  std::string text;
};

// Runs each text through both readers. The sections to look up come from the reader's own list,
// and the keys are a fixed list that covers the names used in the texts.
TEST(IniReaderOracle, HandWrittenEdgeCases) {
  // A string of one zero byte, joined with +, because a literal with a zero inside would end there
  // when converted to std::string.
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"plain sections and keys",
       "[Version]\r\nVersion=12\r\nMajorVersion=3\r\n[Install]\r\n"
       "RunBefore=a b c\r\n"},
      {"letter case of names", "[VeRsIoN]\r\nVERSION=1\r\nversion=2\r\n"},
      {"duplicate sections: only the first is searched",
       "[a]\r\nk=1\r\n[b]\r\nk=2\r\n[A]\r\nk=3\r\nj=4\r\n"},
      {"duplicate keys", "[a]\r\nk=1\r\nK=2\r\nk=3\r\n"},
      {"blanks around names and values", "  [ a ]  \r\n \t k \t = \t v  x \t \r\n[b]\r\nk=\r\n"},
      {"quotes",
       "[q]\r\na=\"x\"\r\nb='y'\r\nc=\"z'\r\nd=\"\r\ne=\"\"\r\nf=' in '\r\ng=\"a\"b\"\r\n"
       "h=\"\xD6\xD0\"\r\n"},
      {"comment lines", "; c\r\n[s]\r\n;k=1\r\n#k=2\r\nk=3\r\n; [t]\r\n"},
      {"no final line end", "[s]\r\nk=last"},
      {"line end variants", "[a]\nk=1\r[b]\r\rk=2\n\n\r\n[c]\n\rk=3\r\n\r"},
      {"keys before any section and empty sections", "k=0\r\n[]\r\nk=1\r\n[s]\r\n[]\r\nj=2\r\n"},
      {"brackets", "[a]b]\r\nk=1\r\n[c\r\nk=2\r\n[d]junk\r\nk=3\r\n[[e]]\r\nk=4\r\n"},
      {"lines without = and without name", "[s]\r\nlonely\r\n=1\r\n=2\r\nk\r\nk=3\r\n"},
      {"integers",
       "[i]\r\na=-5\r\nb=+7\r\nc=0x1F\r\nd=0X1F\r\ne=0b101\r\nf=0o17\r\ng=017\r\n"
       "h=99999999999\r\ni=12abc\r\nj=abc\r\nk=\" 42\"\r\nl=1234567890123456789012345678901\r\n"
       "m=-0x10\r\nn=0x\r\no=4294967295\r\np=\xD6\xD0"
       "5\r\n"},
      {"GBK names and values",
       "[\xD6\xD0\xCE\xC4]\r\n\xC3\xFB=\xD6\xB5\xD6\xB5\r\n[\xA3\xC1]\r\nk=\xA3\xE1\r\n"
       "[a\xD6\xD0]\r\nk=ab\xD6\xD0\xCE\xC4x\r\n"},
      {"a trail byte that looks like ]", "[\xB0]\r\nk=1\r\n[\xB0]]\r\nk=2\r\n"},
      {"broken double-byte characters",
       "[s]\nk=\x81\nj=2\n[t\x81]\r\na=\x81\x30x\r\nb=x\x81\r\nc=\x81=1\r\n"},
      {"zero bytes",
       "[s]\r\nk=a" + nul + "b\r\n" + nul + "z=3\r\n[t" + nul + "u]\r\nk=\x81" + nul + "\r\n"},
      {"odd bytes", "[s]\r\nk=\x1A v \x1A\r\nj=\x80\xFF\x7F\x01\r\n\x1A\r\n[\x80]\r\nk=1\r\n"},
      {"over-long lines", "[s]\r\nk=" + std::string(5000, 'x') +
                              "\r\nj=" + std::string(3000, '\xD6') + "\r\n[" +
                              std::string(700, 'n') + "]\r\n"},
      {"many sections",
       [] {
         std::string t;
         for (int i = 0; i < 300; ++i)
           t += "[sec" + std::to_string(i) + "]\r\nk=" + std::to_string(i) + "\r\n";
         return t;
       }()},
  };
  TempFolder dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Oracle oracle(dir / ("hand" + std::to_string(n++) + ".ini"), c.text);
    // A second reader, parsed from the text in memory, only lists the section names, as the one
    // inside the oracle is private.
    IniReader reader;
    ASSERT_TRUE(reader.Parse(c.text));
    std::vector<std::string> sections = reader.SectionNameList();
    // Each name is tried in up to four spellings with 28 keys and about ten sizes, so 300 sections
    // would take far too many calls.
    if (sections.size() > 8) sections.resize(8);
    // A name that ends in a lead byte without its second byte, added after the cut to 8 so that
    // each text is searched for it.
    sections.push_back("t\x81");
    const std::vector<std::string> keys = {
        "k",       "K",         " k\t",     "j",  "z",  "a",      "b", "c",    "d", "e",
        "f",       "g",         "h",        "i",  "l",  "m",      "n", "o",    "p", "Version",
        "version", "RunBefore", "\xC3\xFB", ";k", "#k", "lonely", "",  "k\x81"};
    oracle.All(Variants(sections), keys);
    EXPECT_EQ(oracle.differences(), 0);
  }
}

// INI-like texts built from a few names, so that case variants and duplicates are common,
// with every kind of line, blank, quote, line end and byte the hand-written cases have.
class TextGenerator {
 public:
  // The same seed gives the same sequence of numbers, so a failing text comes back on the next
  // run.
  explicit TextGenerator(std::uint32_t seed) : random_(seed) {}

  const std::vector<std::string>& names() const { return names_; }

  // Gives 0 to 39 lines, each with its own kind of line end, and in one of four texts a last line
  // without any.
  std::string Text() {
    std::string text;
    int lines = Pick(40);
    for (int i = 0; i < lines; ++i) text += Line() + LineEnd();
    if (Pick(4) == 0) text += Line();  // no final line end
    // A Unicode signature makes the system decode the file differently (tested elsewhere).
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0 ||
        text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      // With a line end in front, the signature bytes no longer open the file and are read as
      // ordinary text.
      text.insert(0, "\r\n");
    }
    return text;
  }

 private:
  // Gives 0 to n - 1. n must be above 0, as the remainder by zero is undefined.
  int Pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

  std::string Blanks() {
    static const char* const kBlanks[] = {"", "", "", " ", "\t", "  ", "\x1A", " \t "};
    return kBlanks[Pick(8)];
  }

  std::string Name() {
    return names_[static_cast<std::size_t>(Pick(static_cast<int>(names_.size())))];
  }

  std::string Odd() {
    static const char* const kOdd[] = {"\xD6\xD0", "\x81", "\x81\x30", "\xB0]", "\x80",
                                       "\xFF",     "\x7F", "\x01",     "?",     "=",
                                       "]",        "[",    "'",        "\"",    ";"};
    std::string piece = kOdd[Pick(15)];
    // Adds a char on purpose: the literal "\0" would add nothing, since it ends at its first byte.
    if (Pick(8) == 0) piece += '\0';
    return piece;
  }

  // Any bytes at all, line ends included.
  std::string Raw() {
    std::string bytes;
    for (int i = Pick(6) + 1; i > 0; --i) bytes += static_cast<char>(Pick(256));
    return bytes;
  }

  std::string Value() {
    std::string value;
    switch (Pick(6)) {
      case 0:
        // Gives -2147483647 to 2147483648, so it reaches one past the largest signed 32-bit
        // number. The cast comes first because an unsigned subtraction could wrap.
        value = std::to_string(static_cast<std::int64_t>(random_()) - 0x7FFFFFFF);
        break;
      case 1: {
        static const char* const kNumbers[] = {"0x1f", "0b11", "0o7",  "+12",       "-0",
                                               " 5",   "0x",   "12ab", "4294967296"};
        value = kNumbers[Pick(9)];
        break;
      }
      case 2:
        value = std::string(static_cast<std::size_t>(Pick(300)), static_cast<char>('a' + Pick(26)));
        break;
      default:
        // Up to 11 pieces, four out of six of them plain names, so odd bytes mostly stand next to
        // readable text.
        for (int i = Pick(12); i > 0; --i) {
          int kind = Pick(6);
          value += kind == 0 ? Odd() : kind == 1 ? Raw() : Name();
        }
        break;
    }
    switch (Pick(5)) {
      case 0:
        return "\"" + value + "\"";
      case 1:
        // Half of these lack the closing quote, which gives values where the quotes must not be
        // removed.
        return "'" + value + (Pick(2) ? "'" : "");
      default:
        return value;
    }
  }

  std::string Line() {
    // Half of the lines are key=value, a fifth are section headers, and the rest are comments,
    // blank lines and lines that lack a name or a "=".
    switch (Pick(10)) {
      case 0:
      case 1: {
        std::string name = Pick(4) == 0 ? Blanks() + Name() + Blanks() : Name();
        if (Pick(6) == 0) name += Pick(2) ? Odd() : Raw();
        // Half of the headers close normally. The others lack the bracket, have text after it or
        // have two of them.
        static const char* const kClose[] = {"]", "]", "]", "", "]junk", "]]"};
        return Blanks() + "[" + name + kClose[Pick(6)] + Blanks();
      }
      case 2:
        return Pick(2) ? "; " + Name() + "=" + Value() : "#" + Name();
      case 3:
        return Pick(2) ? "" : Blanks();
      case 4:
        return Pick(2) ? Name() : "=" + Value();
      default:
        return Blanks() + Name() + Blanks() + "=" + Blanks() + Value() + Blanks();
    }
  }

  std::string LineEnd() {
    static const char* const kEnds[] = {"\r\n", "\r\n", "\r\n",   "\n",
                                        "\r",   "\n\r", "\r\r\n", "\r\n\r\n"};
    return kEnds[Pick(8)];
  }

  std::mt19937 random_;
  // Few names, several differing only in letter case, so that duplicates come up often even in
  // short texts.
  std::vector<std::string> names_ = {
      "Version", "version", "VERSION",          "FileName", "a",          "A",
      "b",       "k",       "\xD6\xD0\xCE\xC4", "\xA3\xC1", "x\xD6\xD0y", "s 1"};
};

TEST(IniReaderOracle, RandomTexts) {
  TempFolder dir;
  TextGenerator generator(20261218);
  for (int i = 0; i < 60; ++i) {
    std::string text = generator.Text();
    SCOPED_TRACE("random text " + std::to_string(i));
    Oracle oracle(dir / ("random" + std::to_string(i) + ".ini"), text);
    IniReader reader;
    // Must succeed, because Text() keeps Unicode signatures away from the start.
    ASSERT_TRUE(reader.Parse(text));
    std::vector<std::string> sections = reader.SectionNameList();
    // Names that may not occur as sections in this text are asked for as well, so misses are
    // compared along with hits.
    sections.insert(sections.end(), generator.names().begin(), generator.names().end());
    oracle.All(Variants(sections), generator.names());
    // Stops at the first text that differs, while the hand-written cases run on to the end.
    ASSERT_EQ(oracle.differences(), 0);
  }
}

// What the reader leaves to the system functions reads as it did through them alone.
TEST(IniReaderOracle, FilesLeftToTheSystemReadAsBefore) {
  // Little-endian UTF-16 behind its signature. The final \0 is the upper half of "v" and belongs
  // to the text; the literal's own terminator does not, hence the size less one where it is used.
  const char utf16[] = "\xFF\xFE[\0s\0]\0\r\0\n\0k\0=\0v\0";
  const struct {
    const char* why;
    const char* name;
    std::string bytes;
  } cases[] = {
      {"missing file", "missing.ini", ""},
      {"UTF-16 text", "u16.ini", std::string(utf16, sizeof utf16 - 1)},
      {"UTF-8 text with a Chinese value", "u8.ini", "\xEF\xBB\xBF[s]\r\nk=\xE4\xB8\xAD\r\n"},
      {"ANSI text", "a.ini", "[s]\r\nk=\xD6\xD0\r\n"},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string path = dir / c.name;
    // Empty bytes stand for a file that is never created, which is how the first case gets its
    // missing file.
    if (!c.bytes.empty()) {
      ASSERT_TRUE(test::WriteFileBytes(path, c.bytes));
    }
    std::unique_ptr<ProfileReader> reader = OpenProfileReader(path.c_str());
    SystemProfileReader system(path.c_str());
    // Only the answers are compared, so the test holds whichever kind of reader was opened.
    EXPECT_EQ(reader->SectionNames(), system.SectionNames());
    EXPECT_EQ(reader->String("s", "k", "\"d\"", 10), system.String("s", "k", "\"d\"", 10));
    EXPECT_EQ(reader->Int("s", "k", 5), system.Int("s", "k", 5));
  }
}

}  // namespace
}  // namespace upd
