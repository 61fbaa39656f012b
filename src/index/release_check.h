// Signed releases on the client side (Win32, CNG): the SHA-256 of files, the check of a
// descriptor against its detached signature and the keys the DLL was built with, and the
// highest release this client accepted (kept beside "version.cfg").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/cng_crypto.h"
#include "index/file_crc.h"
#include "index/release_signature.h"

namespace upd {

// The file "release.cfg" beside "version.cfg"; key "Release" in the version section.
constexpr const char* kAcceptedReleaseFile = "release.cfg";

// SHA-256 of `prefix` followed by a file's bytes, a block (kCrcBlockSize) per Step, so a
// caller that must stay responsive hashes a large file between its other work.
class FileSha256Pass {
 public:
  FileSha256Pass(const char* path, std::string_view prefix);

  // Hashes the next block; true while blocks remain.
  bool Step();
  // FileSha256's answer once Step returned false.
  bool Finish(Sha256Digest* digest);

 private:
  CngSha256 hash_;
  bool ok_;
  FileBlockReader reader_;
};

// SHA-256 of `prefix` followed by the file's bytes (an empty file adds none). False when the
// file is missing or cannot be read to its end.
bool FileSha256(const char* path, std::string_view prefix, Sha256Digest* digest);

// FileMatchesSha256 a block per Step. A text that is no digest is refused before any read.
class FileSha256Check {
 public:
  FileSha256Check(std::string_view text, const char* path);

  // Hashes the next block; true while blocks remain, false once the verdict is known.
  bool Step();
  // The verdict, once Step returned false.
  bool Matches();

 private:
  std::optional<Sha256Digest> want_;
  FileSha256Pass pass_;
};

// True when the file's SHA-256 is the 64 hex digits of `text`; an empty or malformed text
// matches nothing.
bool FileMatchesSha256(std::string_view text, const char* path);
// FileMatchesCrc and FileMatchesSha256 in one read of the file.
bool FileMatchesCrcAndSha256(std::uint32_t crc, std::string_view text, const char* path);

struct TrustedKey {
  KeyId id = {};
  P256PublicKey key = {};
};

struct DescriptorCheck {
  bool ok = false;
  std::uint32_t release = 0;
  std::string why;  // for the log
};

class ReleaseVerifier {
 public:
  ReleaseVerifier() = default;
  // Texts that are no public key are skipped; KeyCount shows how many were taken.
  explicit ReleaseVerifier(const std::vector<std::string>& keyTexts);

  bool Enabled() const { return !keys_.empty(); }
  std::size_t KeyCount() const { return keys_.size(); }

  // The descriptor at `path` against the signature file at `signaturePath`, signed for the
  // tree path `name`; `today` in days since 1970 (UTC). The release bounds as
  // CheckSignedHeader's.
  DescriptorCheck Check(const char* path, const char* signaturePath, std::string_view name,
                        std::int32_t today, std::uint32_t highestAccepted,
                        std::uint32_t listRelease = kAnyRelease) const;

 private:
  std::vector<TrustedKey> keys_;
};

// Today (UTC) as days since 1970-01-01.
std::int32_t TodayUtc();

// 0 when none was recorded.
std::uint32_t ReadAcceptedRelease(const char* exeFolder, const char* section);
bool WriteAcceptedRelease(const char* exeFolder, const char* section, std::uint32_t release);

}  // namespace upd
