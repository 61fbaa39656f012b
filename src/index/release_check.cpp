#include "index/release_check.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/win_handles.h"
#include "index/crc32.h"

namespace upd {
namespace {

bool TakeDigest(CngSha256& hash, Sha256Digest* digest) {
  std::uint8_t out[kCngSha256Size];
  if (!hash.Finish(out)) return false;
  std::copy(out, out + kCngSha256Size, digest->begin());
  return true;
}

// The signature file: small, read whole; none when missing or too large.
bool ReadSignatureFile(const char* path, std::string* bytes) {
  UniqueHandle file(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return false;
  // One byte more than the limit, so an oversized file arrives as 1025 bytes and
  // ParseReleaseSignature answers kTooLarge instead of seeing a cut text.
  char buffer[kMaxSignatureFileSize + 1];
  DWORD got = 0;
  if (!::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) return false;
  bytes->assign(buffer, got);
  return true;
}

std::string VersionFile(const char* exeFolder) {
  return std::string(exeFolder) + kAcceptedReleaseFile;
}

}  // namespace

// The prefix enters the hash before any file block. hash_ must stay declared before ok_, whose
// initialiser already uses it.
FileSha256Pass::FileSha256Pass(const char* path, std::string_view prefix)
    : ok_(hash_.Add(prefix.data(), prefix.size())), reader_(path) {}

bool FileSha256Pass::Step() {
  // A failed Add sticks in ok_: later blocks are not hashed, Step returns false so the caller's
  // loop ends, and Finish reports the failure.
  reader_.Next([&](const char* data, std::size_t n) { ok_ = ok_ && hash_.Add(data, n); });
  return ok_ && !reader_.Over();
}

bool FileSha256Pass::Finish(Sha256Digest* digest) {
  const FileBlocks read = reader_.Outcome();
  // Over() keeps an early call from passing off the digest of a half-read file. kEmpty counts as
  // success, because the digest is then that of the prefix alone.
  return ok_ && reader_.Over() && (read == FileBlocks::kRead || read == FileBlocks::kEmpty) &&
         TakeDigest(hash_, digest);
}

bool FileSha256(const char* path, std::string_view prefix, Sha256Digest* digest) {
  FileSha256Pass pass(path, prefix);
  while (pass.Step()) {
  }
  return pass.Finish(digest);
}

// pass_ is built from want_, so want_ must stay declared first. Without a digest to compare, Step
// and Matches stop at want_ and the pass is never stepped or finished.
FileSha256Check::FileSha256Check(std::string_view text, const char* path)
    : want_(ParseSha256Text(text)), pass_(want_ ? path : "", {}) {}

bool FileSha256Check::Step() { return want_ && pass_.Step(); }

bool FileSha256Check::Matches() {
  Sha256Digest got;
  return want_ && pass_.Finish(&got) && got == *want_;
}

bool FileMatchesSha256(std::string_view text, const char* path) {
  FileSha256Check check(text, path);
  while (check.Step()) {
  }
  return check.Matches();
}

bool FileMatchesCrcAndSha256(std::uint32_t crc, std::string_view text, const char* path) {
  std::optional<Sha256Digest> want = ParseSha256Text(text);
  CngSha256 hash;
  bool ok = want.has_value();
  std::uint32_t c = 0;
  // The CRC runs on even after the hash has failed, as ok decides at the end. Only kRead passes,
  // so a file reported as kEmpty fails here, unlike in FileSha256.
  FileBlocks read = ReadFileBlocks(path, [&](const char* data, std::size_t n) {
    c = Crc32(c, data, n);
    ok = ok && hash.Add(data, n);
  });
  Sha256Digest got;
  return ok && read == FileBlocks::kRead && c == crc && TakeDigest(hash, &got) && got == *want;
}

ReleaseVerifier::ReleaseVerifier(const std::vector<std::string>& keyTexts) {
  for (const std::string& text : keyTexts) {
    std::optional<P256PublicKey> key = ParsePublicKeyText(text);
    std::uint8_t digest[kCngSha256Size];
    if (!key || !CngSha256Of(key->data(), key->size(), digest)) continue;
    Sha256Digest d;
    std::copy(digest, digest + kCngSha256Size, d.begin());
    // The id is derived from the key's own bytes, so Check can match it to the id that a signature
    // names.
    keys_.push_back({KeyIdOf(d), *key});
  }
}

DescriptorCheck ReleaseVerifier::Check(const char* path, const char* signaturePath,
                                       std::string_view name, std::int32_t today,
                                       std::uint32_t highestAccepted,
                                       std::uint32_t listRelease) const {
  DescriptorCheck check;
  std::string bytes;
  if (!ReadSignatureFile(signaturePath, &bytes)) {
    check.why = "no signature file";
    return check;
  }
  ReleaseSignature signature;
  SignatureStatus status = ParseReleaseSignature(bytes, &signature);
  if (status != SignatureStatus::kOk) {
    check.why = std::string("signature file: ") + SignatureStatusText(status);
    return check;
  }
  const TrustedKey* key = nullptr;
  for (const TrustedKey& k : keys_) {
    if (k.id == signature.header.keyId) key = &k;
  }
  if (!key) {
    check.why = "signed with key " + HexText(signature.header.keyId) + ", which is not trusted";
    return check;
  }
  Sha256Digest digest;
  if (!FileSha256(path, FormatSignedHeader(signature.header), &digest)) {
    check.why = "cannot be read";
    return check;
  }
  if (!CngVerifyP256(key->key.data(), digest.data(), signature.signature.data())) {
    check.why = "signature does not match";
    return check;
  }
  HeaderCheck header =
      CheckSignedHeader(signature.header, name, today, highestAccepted, listRelease);
  if (header != HeaderCheck::kOk) {
    check.why = std::string("signature ") + HeaderCheckText(header) + " (release " +
                std::to_string(signature.header.release) + ", expires " +
                FormatDateText(signature.header.expiresDay) + ")";
    return check;
  }
  check.ok = true;
  check.release = signature.header.release;
  return check;
}

std::int32_t TodayUtc() {
  SYSTEMTIME now;
  ::GetSystemTime(&now);
  return DayNumber(now.wYear, now.wMonth, now.wDay);
}

std::uint32_t ReadAcceptedRelease(const char* exeFolder, const char* section) {
  char text[16] = {};
  ::GetPrivateProfileStringA(section, "Release", "0", text, sizeof text,
                             VersionFile(exeFolder).c_str());
  // Text that does not start with a number gives 0, the same answer as for a missing key.
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

bool WriteAcceptedRelease(const char* exeFolder, const char* section, std::uint32_t release) {
  // The largest release, 4294967295, needs 10 digits and the terminator, so it fits.
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(release));
  return ::WritePrivateProfileStringA(section, "Release", text, VersionFile(exeFolder).c_str()) !=
         FALSE;
}

}  // namespace upd
