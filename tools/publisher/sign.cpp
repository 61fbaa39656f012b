/*
 * Turns keys, descriptors and files into the texts a release needs and checks them again, while
 * hashing and the signature primitive come from the backend behind Sha256Stream, SignDigest and
 * VerifyDigest. A key's id is derived from its public half alone, so parsing, signing and checking
 * can each recompute it. Signing and checking hash the same sequence, header text and then
 * descriptor bytes, and must stay in step. Failures come back as empty results, except in
 * CheckDescriptor, where an empty text means success.
 */
#include "sign.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "common/base64.h"

namespace upd::publisher {
namespace {

constexpr std::string_view kKeyMagic = "UpdateDLL signing key 1";

// Hashes a and b as one run of bytes without a separator, so both callers must pass the header
// first.
bool Digest(std::string_view a, std::string_view b, Sha256Digest* digest) {
  Sha256Stream hash;
  return hash.Add(a.data(), a.size()) && hash.Add(b.data(), b.size()) && hash.Finish(digest);
}

}  // namespace

KeyId IdOfKey(const P256PublicKey& key) {
  Sha256Digest digest = {};
  Sha256Stream hash;
  hash.Add(key.data(), key.size());
  hash.Finish(&digest);
  return KeyIdOf(digest);
}

std::string FormatKeyFile(const SigningKey& key) {
  std::string_view secret(reinterpret_cast<const char*>(key.privateKey.data()),
                          key.privateKey.size());
  return std::string(kKeyMagic) + "\nid: " + HexText(IdOfKey(key.publicKey)) +
         "\npublic: " + FormatPublicKeyText(key.publicKey) + "\nprivate: " + EncodeBase64(secret) +
         "\n";
}

std::optional<SigningKey> ParseKeyFile(std::string_view text) {
  std::string expectedStart = std::string(kKeyMagic) + "\nid: ";
  if (text.substr(0, expectedStart.size()) != expectedStart) return std::nullopt;
  std::vector<std::string_view> lines;
  // Each line must end in a newline, the last one included, so a key file cut off inside its final
  // line is refused.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() != 4 || lines[2].substr(0, 8) != "public: " ||
      lines[3].substr(0, 9) != "private: ") {
    return std::nullopt;
  }
  std::optional<P256PublicKey> pub = ParsePublicKeyText(lines[2].substr(8));
  std::optional<std::string> secret = DecodeBase64(lines[3].substr(9));
  if (!pub || !secret || secret->size() != 32) return std::nullopt;
  SigningKey key;
  key.publicKey = *pub;
  std::memcpy(key.privateKey.data(), secret->data(), 32);
  // The prefix test at the top guarantees "id: " at the start of this line, so substr(4) stays in
  // range.
  if (lines[1].substr(4) != HexText(IdOfKey(key.publicKey))) return std::nullopt;
  return key;
}

std::int32_t TodayDayNumber() { return static_cast<std::int32_t>(std::time(nullptr) / 86400); }

std::string FileSha256Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  Sha256Stream hash;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // A short last read sets failbit, so its gcount bytes are hashed before the loop tests the
    // stream: 2.5 MiB arrive as 1, 1 and 0.5 MiB.
    if (in.gcount() > 0 && !hash.Add(buffer.data(), static_cast<std::size_t>(in.gcount()))) {
      return {};
    }
  }
  Sha256Digest digest;
  // Reaching the end of the file also sets failbit; only bad() tells a read error apart.
  if (in.bad() || !hash.Finish(&digest)) return {};
  return HexText(digest);
}

std::string SignDescriptor(const SigningKey& key, std::string_view bytes, const std::string& name,
                           std::uint32_t release, std::int32_t expiresDay) {
  ReleaseSignature signature;
  signature.header.keyId = IdOfKey(key.publicKey);
  signature.header.release = release;
  signature.header.expiresDay = expiresDay;
  signature.header.file = name;
  std::string header = FormatSignedHeader(signature.header);
  Sha256Digest digest;
  if (header.empty() || !Digest(header, bytes, &digest) ||
      !SignDigest(key, digest, &signature.signature)) {
    return {};
  }
  return FormatReleaseSignature(signature);
}

std::string CheckDescriptor(const P256PublicKey& key, std::string_view bytes,
                            std::string_view signatureFile, const std::string& name,
                            SignedHeader* parsed) {
  ReleaseSignature signature;
  SignatureStatus status = ParseReleaseSignature(signatureFile, &signature);
  if (status != SignatureStatus::kOk) return SignatureStatusText(status);
  *parsed = signature.header;
  // The key id and name are compared before the signature, so a wrong key or a moved file gets its
  // own message. Expiry is left to the caller, through `parsed`.
  if (signature.header.keyId != IdOfKey(key)) {
    return "signed with key " + HexText(signature.header.keyId) + ", not with " +
           HexText(IdOfKey(key));
  }
  if (signature.header.file != name) return "signed for " + signature.header.file;
  Sha256Digest digest;
  // The header text is rebuilt from the parsed fields, so FormatSignedHeader must reproduce
  // exactly what was signed.
  if (!Digest(FormatSignedHeader(signature.header), bytes, &digest) ||
      !VerifyDigest(key, digest, signature.signature)) {
    return "signature does not match the file";
  }
  return {};
}

}  // namespace upd::publisher
