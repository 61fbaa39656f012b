// Detached signatures of the descriptors ("update2.ini.sig", "<base>/index.dat.sig",
// "<base>/increment.txt.sig"), the public key texts and the "SHA256" texts of the index.
// Platform-free: the hashing and the ECDSA check are the caller's (CNG in the DLL, OpenSSL
// or CNG in the publisher).
//
// A signature file is six lines, each ended by "\n", in this order and nothing else:
//   UpdateDLL signature 1
//   key: <key id, 16 lowercase hex digits>
//   release: <decimal, only grows from publish to publish>
//   expires: <YYYY-MM-DD, UTC; the signature is good through that day>
//   file: <the descriptor's path in the tree, "/" between folders>
//   signature: <Base64 of the ECDSA P-256 signature r||s, 32 bytes each, big-endian>
// The signature is over SHA-256 of the first five lines (the signed header, exactly as
// written) followed by the descriptor's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upd {

constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kP256PublicKeySize = 64;  // X||Y, big-endian
constexpr std::size_t kP256SignatureSize = 64;  // r||s, big-endian
constexpr std::size_t kKeyIdSize = 8;           // the first bytes of SHA-256(X||Y)
// A signature file is a few lines; anything larger is not one.
constexpr std::size_t kMaxSignatureFileSize = 1024;
constexpr std::size_t kMaxSignedFileName = 259;
constexpr std::string_view kSignatureSuffix = ".sig";
constexpr std::string_view kSignatureMagic = "UpdateDLL signature 1";
constexpr std::string_view kPublicKeyPrefix = "ecdsa-p256:";
// The index's and the lists' key holding a file's SHA-256 as 64 hex digits.
constexpr const char* kSha256Key = "SHA256";
constexpr std::size_t kSha256TextSize = 65;  // 64 hex digits and the terminator

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
using P256PublicKey = std::array<std::uint8_t, kP256PublicKeySize>;
using P256Signature = std::array<std::uint8_t, kP256SignatureSize>;
using KeyId = std::array<std::uint8_t, kKeyIdSize>;

struct SignedHeader {
  KeyId keyId = {};
  std::uint32_t release = 0;
  std::int32_t expiresDay = 0;  // days since 1970-01-01
  std::string file;
};

struct ReleaseSignature {
  SignedHeader header;
  P256Signature signature = {};
};

enum class SignatureStatus {
  kOk,
  kTooLarge,
  kBadMagic,
  kBadKeyId,
  kBadRelease,
  kBadExpiry,
  kBadFileName,
  kBadSignature,
  kTrailingBytes,
};
const char* SignatureStatusText(SignatureStatus status);

// Every field checked; the exact layout above or a status naming the first fault.
SignatureStatus ParseReleaseSignature(std::string_view bytes, ReleaseSignature* out);
// The five signed lines. Empty for a header that cannot be written (a file name with a
// control character or too long, a day outside 1970..9999).
std::string FormatSignedHeader(const SignedHeader& header);
std::string FormatReleaseSignature(const ReleaseSignature& signature);

// Why a parsed, genuine signature is still refused.
enum class HeaderCheck { kOk, kWrongFile, kExpired, kReplayed, kNewerThanList };
const char* HeaderCheckText(HeaderCheck check);
// No list bounds the release: the list itself, or a check outside a run.
constexpr std::uint32_t kAnyRelease = UINT32_MAX;
// `today` in days since 1970-01-01 (UTC); `highestAccepted` the highest release this
// client took so far (0: none). `listRelease`: the release of the verified "update2.ini" the
// descriptor was reached through; one publish signs them all alike, so a descriptor of a
// newer release than its list's belongs to another publish.
HeaderCheck CheckSignedHeader(const SignedHeader& header, std::string_view expectedFile,
                              std::int32_t today, std::uint32_t highestAccepted,
                              std::uint32_t listRelease = kAnyRelease);

// Civil dates (proleptic Gregorian) as day numbers since 1970-01-01.
std::int32_t DayNumber(std::int32_t year, std::int32_t month, std::int32_t day);
// "YYYY-MM-DD", a real date in 1970..9999; none otherwise.
std::optional<std::int32_t> ParseDateText(std::string_view text);
std::string FormatDateText(std::int32_t dayNumber);

// "ecdsa-p256:" + Base64 of X||Y; none for any other text.
std::optional<P256PublicKey> ParsePublicKeyText(std::string_view text);
std::string FormatPublicKeyText(const P256PublicKey& key);
KeyId KeyIdOf(const Sha256Digest& digestOfPublicKey);
std::string HexText(const std::uint8_t* bytes, std::size_t size);
template <std::size_t N>
std::string HexText(const std::array<std::uint8_t, N>& bytes) {
  return HexText(bytes.data(), N);
}

// A "SHA256" value: 64 hex digits (either case); none otherwise.
std::optional<Sha256Digest> ParseSha256Text(std::string_view text);

}  // namespace upd
