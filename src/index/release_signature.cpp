#include "index/release_signature.h"

#include <cstring>

#include "common/base64.h"
#include "common/text_cursor.h"

namespace upd {
namespace {

constexpr std::string_view kKeyLine = "key: ";
constexpr std::string_view kReleaseLine = "release: ";
constexpr std::string_view kExpiresLine = "expires: ";
constexpr std::string_view kFileLine = "file: ";
constexpr std::string_view kSignatureLine = "signature: ";
constexpr std::int32_t kFirstYear = 1970;
constexpr std::int32_t kLastYear = 9999;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wants exactly 2 * N digits, the high one first: "a3" gives 10 * 16 + 3 = 163. After a failure
// *out may already hold some leading bytes, so callers must drop it.
template <std::size_t N>
bool ParseHex(std::string_view text, std::array<std::uint8_t, N>* out, bool lowerOnly) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // HexText writes lowercase, so an uppercase key id would not come back as the same bytes when
    // the header is rebuilt for hashing.
    if (lowerOnly && (text[2 * i] >= 'A' && text[2 * i] <= 'F')) return false;
    if (lowerOnly && (text[2 * i + 1] >= 'A' && text[2 * i + 1] <= 'F')) return false;
    (*out)[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// A name as the tree spells it: printable bytes (GBK lead and trail bytes included).
bool IsSignableFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxSignedFileName) return false;
  for (char c : name) {
    // With a signed char, bytes from 0x80 up would be negative, count as below 0x20 and be
    // refused. Barring control bytes also means that a name cannot hold a line feed and so add a
    // line to the header.
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// A century year counts only when 400 divides it: 2000 is a leap year, 2100 is not.
bool IsLeapYear(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, because it indexes the table.
std::int32_t DaysInMonth(std::int32_t y, std::int32_t m) {
  static const std::int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Takes "<prefix><value>\n" and returns the value; none when the line is not exactly that.
std::optional<std::string_view> TakeField(std::string_view& rest, std::string_view prefix) {
  // substr stops at the end of the text, so a short rest simply fails the comparison. On failure
  // `rest` stays where it was; on success it starts at the next line.
  if (rest.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  // The matched prefix holds no line feed, so `end` is at least prefix.size() and the subtraction
  // cannot wrap. The value may be empty; the check of each field refuses that.
  std::string_view value = rest.substr(prefix.size(), end - prefix.size());
  rest.remove_prefix(end + 1);
  return value;
}

}  // namespace

const char* SignatureStatusText(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::kOk:
      return "ok";
    case SignatureStatus::kTooLarge:
      return "too large for a signature file";
    case SignatureStatus::kBadMagic:
      return "not a signature file of this format";
    case SignatureStatus::kBadKeyId:
      return "malformed key line";
    case SignatureStatus::kBadRelease:
      return "malformed release line";
    case SignatureStatus::kBadExpiry:
      return "malformed expiry line";
    case SignatureStatus::kBadFileName:
      return "malformed file line";
    case SignatureStatus::kBadSignature:
      return "malformed signature line";
    case SignatureStatus::kTrailingBytes:
      return "bytes after the signature line";
  }
  return "unknown";
}

SignatureStatus ParseReleaseSignature(std::string_view bytes, ReleaseSignature* out) {
  if (bytes.size() > kMaxSignatureFileSize) return SignatureStatus::kTooLarge;
  std::string_view rest = bytes;
  // The line feed is part of the comparison, so a longer first line, or one ended by "\r\n", is
  // kBadMagic.
  if (rest.substr(0, kSignatureMagic.size() + 1) != std::string(kSignatureMagic) + "\n") {
    return SignatureStatus::kBadMagic;
  }
  rest.remove_prefix(kSignatureMagic.size() + 1);
  // Built apart from *out, so a refused text leaves the caller's struct as it was.
  ReleaseSignature parsed;

  auto key = TakeField(rest, kKeyLine);
  if (!key || !ParseHex(*key, &parsed.header.keyId, true)) return SignatureStatus::kBadKeyId;

  auto release = TakeField(rest, kReleaseLine);
  std::uint64_t number = 0;
  // Each number has one spelling: "0" and "7" pass, "07" does not. Otherwise std::to_string would
  // rebuild a line that differs from the signed one.
  if (!release || release->empty() || (release->size() > 1 && (*release)[0] == '0')) {
    return SignatureStatus::kBadRelease;
  }
  TextCursor digits(*release);
  // The UINT32_MAX limit keeps the cast below exact, and AtEnd refuses anything after the digits.
  if (!digits.TakeUnsigned(number, UINT32_MAX, 10) || !digits.AtEnd()) {
    return SignatureStatus::kBadRelease;
  }
  parsed.header.release = static_cast<std::uint32_t>(number);

  auto expires = TakeField(rest, kExpiresLine);
  std::optional<std::int32_t> day = expires ? ParseDateText(*expires) : std::nullopt;
  if (!day) return SignatureStatus::kBadExpiry;
  parsed.header.expiresDay = *day;

  auto file = TakeField(rest, kFileLine);
  if (!file || !IsSignableFileName(*file)) return SignatureStatus::kBadFileName;
  parsed.header.file = std::string(*file);

  auto signature = TakeField(rest, kSignatureLine);
  std::optional<std::string> raw = signature ? DecodeBase64(*signature) : std::nullopt;
  // The exact size must be settled before memcpy, which copies a fixed 64 bytes.
  if (!raw || raw->size() != kP256SignatureSize) return SignatureStatus::kBadSignature;
  std::memcpy(parsed.signature.data(), raw->data(), kP256SignatureSize);
  if (!rest.empty()) return SignatureStatus::kTrailingBytes;
  *out = std::move(parsed);
  return SignatureStatus::kOk;
}

std::string FormatSignedHeader(const SignedHeader& header) {
  if (!IsSignableFileName(header.file)) return {};
  std::string date = FormatDateText(header.expiresDay);
  if (date.empty()) return {};
  std::string text(kSignatureMagic);
  text += "\n";
  text += std::string(kKeyLine) + HexText(header.keyId) + "\n";
  text += std::string(kReleaseLine) + std::to_string(header.release) + "\n";
  text += std::string(kExpiresLine) + date + "\n";
  text += std::string(kFileLine) + header.file + "\n";
  return text;
}

std::string FormatReleaseSignature(const ReleaseSignature& signature) {
  std::string header = FormatSignedHeader(signature.header);
  // Without this test a header that cannot be written would yield a lone signature line.
  if (header.empty()) return {};
  std::string_view raw(reinterpret_cast<const char*>(signature.signature.data()),
                       signature.signature.size());
  return header + std::string(kSignatureLine) + EncodeBase64(raw) + "\n";
}

const char* HeaderCheckText(HeaderCheck check) {
  switch (check) {
    case HeaderCheck::kOk:
      return "ok";
    case HeaderCheck::kWrongFile:
      return "signed for another file";
    case HeaderCheck::kExpired:
      return "expired";
    case HeaderCheck::kReplayed:
      return "release older than one this client accepted";
    case HeaderCheck::kNewerThanList:
      return "release newer than the one of update2.ini";
  }
  return "unknown";
}

HeaderCheck CheckSignedHeader(const SignedHeader& header, std::string_view expectedFile,
                              std::int32_t today, std::uint32_t highestAccepted,
                              std::uint32_t listRelease) {
  if (header.file != expectedFile) return HeaderCheck::kWrongFile;
  if (today > header.expiresDay) return HeaderCheck::kExpired;
  if (header.release < highestAccepted) return HeaderCheck::kReplayed;
  if (header.release > listRelease) return HeaderCheck::kNewerThanList;
  return HeaderCheck::kOk;
}

// A year that starts in March has its leap day last, so (153 * mp + 2) / 5 gives the days before
// month mp (March is 0) in any year. For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306; doe is
// 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int32_t DayNumber(std::int32_t year, std::int32_t month, std::int32_t day) {
  // Days from civil (H. Hinnant's algorithm), with March as the first month of a year.
  const std::int32_t y = year - (month <= 2 ? 1 : 0);
  // Integer division truncates toward zero; the shift by 399 makes negative years round down, so
  // -1 falls in era -1.
  const std::int32_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int32_t yoe = y - era * 400;
  const std::int32_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int32_t> ParseDateText(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t count) {
    std::int32_t v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      // -1 lies below the lower bound of year, month and day alike, so the range test below
      // refuses it.
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  std::int32_t y = number(0, 4), m = number(5, 2), d = number(8, 2);
  // The month range must be tested before DaysInMonth, which would otherwise index outside its
  // table.
  if (y < kFirstYear || y > kLastYear || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) {
    return std::nullopt;
  }
  return DayNumber(y, m, d);
}

std::string FormatDateText(std::int32_t dayNumber) {
  // The limits keep the year at four digits, as the fixed positions below need, and keep z
  // positive, so era needs no rounding for negative values.
  if (dayNumber < 0 || dayNumber > DayNumber(kLastYear, 12, 31)) return {};
  // Civil from days (the inverse of DayNumber).
  const std::int32_t z = dayNumber + 719468;
  const std::int32_t era = z / 146097;
  const std::int32_t doe = z - era * 146097;
  // The corrections take out the leap days, so that the last day of an era stays in its last year:
  // 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, where a plain division gives 400.
  const std::int32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // For doy 306, mp is 1532 / 153 = 10, d is 306 - 306 + 1 = 1 and m is 1. January and February
  // belong to the March-based year before, hence the 1 added to y.
  const std::int32_t mp = (5 * doy + 2) / 153;
  const std::int32_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int32_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int32_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[11];
  text[0] = static_cast<char>('0' + y / 1000);
  text[1] = static_cast<char>('0' + y / 100 % 10);
  text[2] = static_cast<char>('0' + y / 10 % 10);
  text[3] = static_cast<char>('0' + y % 10);
  text[4] = '-';
  text[5] = static_cast<char>('0' + m / 10);
  text[6] = static_cast<char>('0' + m % 10);
  text[7] = '-';
  text[8] = static_cast<char>('0' + d / 10);
  text[9] = static_cast<char>('0' + d % 10);
  text[10] = '\0';
  return text;
}

std::optional<P256PublicKey> ParsePublicKeyText(std::string_view text) {
  if (text.substr(0, kPublicKeyPrefix.size()) != kPublicKeyPrefix) return std::nullopt;
  std::optional<std::string> raw = DecodeBase64(text.substr(kPublicKeyPrefix.size()));
  // Valid Base64 of another length is refused too, so the memcpy below cannot read past `raw`.
  if (!raw || raw->size() != kP256PublicKeySize) return std::nullopt;
  P256PublicKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

std::string FormatPublicKeyText(const P256PublicKey& key) {
  return std::string(kPublicKeyPrefix) +
         EncodeBase64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

KeyId KeyIdOf(const Sha256Digest& digestOfPublicKey) {
  KeyId id;
  std::memcpy(id.data(), digestOfPublicKey.data(), id.size());
  return id;
}

// Writes the high half of each byte first, the order that ParseHex reads: 163 becomes "a3".
std::string HexText(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::optional<Sha256Digest> ParseSha256Text(std::string_view text) {
  Sha256Digest digest;
  // Either case will do, since only the decoded bytes are returned and compared.
  if (!ParseHex(text, &digest, false)) return std::nullopt;
  return digest;
}

}  // namespace upd
