/*
 * Computes SHA-256 digests and checks P-256 signatures through CNG. In CngSha256 the handle
 * doubles as the state: null means that creation or a later call failed, or that Finish has run,
 * and Add and Finish then return false. CngVerifyP256 takes a finished digest and does no hashing
 * itself.
 */
#include "env/cng_crypto.h"

#include <cstring>

#include "env/cng_handles.h"

namespace upd {
namespace {

constexpr std::size_t kCoordinateSize = 32;
constexpr std::size_t kSignatureSize = 64;

// Opening a provider costs far more than hashing a small file: once per library.
BCRYPT_ALG_HANDLE Sha256Provider() {
  // Initialised by the first call, which C++ makes thread-safe. The outcome is kept even when the
  // open failed, so later calls do not try again.
  static UniqueCngAlgorithm provider = OpenCngAlgorithm(BCRYPT_SHA256_ALGORITHM);
  return provider.Get();
}

BCRYPT_ALG_HANDLE EcdsaProvider() {
  static UniqueCngAlgorithm provider = OpenCngAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  return provider.Get();
}

}  // namespace

CngSha256::CngSha256() {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (Sha256Provider() &&
      CngSucceeded(::BCryptCreateHash(Sha256Provider(), &h, nullptr, 0, nullptr, 0, 0))) {
    hash_ = h;
  }
}

CngSha256::~CngSha256() {
  if (hash_) ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
}

bool CngSha256::Add(const void* data, std::size_t size) {
  auto* bytes = static_cast<const UCHAR*>(data);
  // ULONG lengths: large blocks go in pieces.
  while (hash_ && size > 0) {
    // Pieces are at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5.
    ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (!CngSucceeded(::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(hash_),
                                       const_cast<UCHAR*>(bytes), piece, 0))) {
      ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
      // Ends the loop, makes the later calls fail and keeps the destructor from destroying the
      // handle twice.
      hash_ = nullptr;
    }
    bytes += piece;
    size -= piece;
  }
  // Adding zero bytes succeeds as long as the hash is alive.
  return hash_ != nullptr;
}

bool CngSha256::Finish(std::uint8_t (&digest)[kCngSha256Size]) {
  if (!hash_) return false;
  bool ok = CngSucceeded(
      ::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(hash_), digest, kCngSha256Size, 0));
  ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
  // Cleared whether or not the finish worked, so a second Finish returns false.
  hash_ = nullptr;
  return ok;
}

bool CngSha256Of(const void* data, std::size_t size, std::uint8_t (&digest)[kCngSha256Size]) {
  CngSha256 hash;
  return hash.Add(data, size) && hash.Finish(digest);
}

bool CngVerifyP256(const std::uint8_t* publicKey, const std::uint8_t* digest,
                   const std::uint8_t* signature) {
  if (!EcdsaProvider()) return false;
  // CNG expects the key as a header followed directly by X and Y: 8 + 64 = 72 bytes.
  UCHAR blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinateSize];
  BCRYPT_ECCKEY_BLOB header = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinateSize};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, publicKey, 2 * kCoordinateSize);
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!CngSucceeded(::BCryptImportKeyPair(EcdsaProvider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key,
                                          blob, sizeof blob, 0))) {
    return false;
  }
  // Takes the key over right after the import, so it is released on return whatever the check
  // gives.
  UniqueCngKey owner(key);
  UCHAR hash[kCngSha256Size];
  UCHAR sig[kSignatureSize];
  // The verify call takes non-const pointers, so it gets local copies of the digest and the
  // signature.
  std::memcpy(hash, digest, sizeof hash);
  std::memcpy(sig, signature, sizeof sig);
  return CngSucceeded(::BCryptVerifySignature(key, nullptr, hash, sizeof hash, sig, sizeof sig, 0));
}

}  // namespace upd
