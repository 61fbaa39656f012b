// Signing of releases: the studio's key file, the detached signatures of the descriptors and
// the SHA-256 of files. The crypto backend is OpenSSL's libcrypto on Linux (sign_openssl.cpp)
// and CNG on Windows (sign_cng.cpp); both write and read the same formats.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/release_signature.h"

namespace upd::publisher {

using P256PrivateKey = std::array<std::uint8_t, 32>;

// The key file keygen writes and publish --sign reads: four lines,
//   UpdateDLL signing key 1
//   id: <key id>
//   public: <public key text>
//   private: <Base64 of the private scalar, 32 bytes big-endian>
// It is the studio's secret: kept offline, never copied into a tree or a build.
struct SigningKey {
  P256PublicKey publicKey = {};
  P256PrivateKey privateKey = {};
};
std::string FormatKeyFile(const SigningKey& key);
// None for anything but a key file whose public line belongs to its id.
std::optional<SigningKey> ParseKeyFile(std::string_view text);
KeyId IdOfKey(const P256PublicKey& key);

// The crypto backend.
std::optional<SigningKey> GenerateSigningKey();
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  bool Add(const void* data, std::size_t size);
  bool Finish(Sha256Digest* digest);

 private:
  void* state_ = nullptr;
  bool ok_ = true;
};
// Creates `path` (never over an existing file) readable by its owner only, with `text`.
bool WriteNewSecretFile(const std::string& path, const std::string& text);
bool SignDigest(const SigningKey& key, const Sha256Digest& digest, P256Signature* signature);
bool VerifyDigest(const P256PublicKey& key, const Sha256Digest& digest,
                  const P256Signature& signature);

// Today (UTC) in days since 1970-01-01.
std::int32_t TodayDayNumber();

// The SHA-256 of a file as 64 lowercase hex digits; empty when it cannot be read.
std::string FileSha256Text(const std::string& path);

// The signature file for the descriptor bytes `bytes` at tree path `name`; empty on failure.
std::string SignDescriptor(const SigningKey& key, std::string_view bytes, const std::string& name,
                           std::uint32_t release, std::int32_t expiresDay);
// Empty when `signatureFile` is a good signature of `bytes` at `name` by `key`; else why not.
// `parsed` receives the header of a well-formed file.
std::string CheckDescriptor(const P256PublicKey& key, std::string_view bytes,
                            std::string_view signatureFile, const std::string& name,
                            SignedHeader* parsed);

}  // namespace upd::publisher
