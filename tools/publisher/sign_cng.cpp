// The signing backend on Windows: CNG (bcrypt.dll), the same calls the updater verifies with.
#include <cstring>

#include "common/win_handles.h"
#include "env/cng_crypto.h"
#include "env/cng_handles.h"
#include "sign.h"

namespace upd::publisher {
namespace {

// Bytes in one P-256 number: X, Y and d each take this much, which makes the private blob 8 + 3 *
// 32 = 104 bytes.
constexpr ULONG kCoordinate = 32;
// BCRYPT_ECCPRIVATE_BLOB: header, X, Y, d.
constexpr ULONG kPrivateBlobSize = sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoordinate;

}  // namespace

// Creates the pair inside CNG and exports it once as a private blob, from which both halves are
// cut. CNG refuses to use or export a new pair until BCryptFinalizeKeyPair has run.
std::optional<SigningKey> GenerateSigningKey() {
  UniqueCngAlgorithm algorithm = OpenCngAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  BCRYPT_KEY_HANDLE raw = nullptr;
  UCHAR blob[kPrivateBlobSize];
  ULONG length = 0;
  if (!algorithm.IsValid() ||
      !CngSucceeded(::BCryptGenerateKeyPair(algorithm.Get(), &raw, 256, 0))) {
    return std::nullopt;
  }
  UniqueCngKey key(raw);
  if (!CngSucceeded(::BCryptFinalizeKeyPair(key.Get(), 0)) ||
      !CngSucceeded(::BCryptExportKey(key.Get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob, sizeof blob,
                                      &length, 0)) ||
      length != sizeof blob) {
    return std::nullopt;
  }
  SigningKey out;
  // After the 8-byte header, X and Y fill offsets 8 to 71 and d fills 72 to 103.
  std::memcpy(out.publicKey.data(), blob + sizeof(BCRYPT_ECCKEY_BLOB), 2 * kCoordinate);
  std::memcpy(out.privateKey.data(), blob + sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinate,
              kCoordinate);
  // SecureZeroMemory is not optimised away, as a plain memset of a buffer about to die may be.
  SecureZeroMemory(blob, sizeof blob);
  return out;
}

bool WriteNewSecretFile(const std::string& path, const std::string& text) {
  // The creator's default ACL of the folder applies; the file is never shared while written.
  bool ok = false;
  {
    UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    // Returns before the delete below, so a file that already existed at this path is left
    // untouched.
    if (!file.IsValid()) return false;
    DWORD written = 0;
    ok = ::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
  }
  // The inner scope has closed the handle by now; with share mode 0, deleting the file while it
  // was still open would fail.
  if (!ok) ::DeleteFileA(path.c_str());
  return ok;
}

Sha256Stream::Sha256Stream() : state_(new CngSha256) {}

// The cast restores the real type, since deleting through a void pointer would not run the
// destructor.
Sha256Stream::~Sha256Stream() { delete static_cast<CngSha256*>(state_); }

bool Sha256Stream::Add(const void* data, std::size_t size) {
  // A failure sticks: later calls skip the hash object and Finish returns false, so testing Finish
  // alone is enough.
  ok_ = ok_ && static_cast<CngSha256*>(state_)->Add(data, size);
  return ok_;
}

bool Sha256Stream::Finish(Sha256Digest* digest) {
  std::uint8_t out[kCngSha256Size];
  ok_ = ok_ && static_cast<CngSha256*>(state_)->Finish(out);
  // The result goes through a local buffer, so `digest` keeps its old value on failure.
  if (ok_) std::memcpy(digest->data(), out, digest->size());
  return ok_;
}

bool SignDigest(const SigningKey& key, const Sha256Digest& digest, P256Signature* signature) {
  UniqueCngAlgorithm algorithm = OpenCngAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  UCHAR blob[kPrivateBlobSize];
  BCRYPT_ECCKEY_BLOB header = {BCRYPT_ECDSA_PRIVATE_P256_MAGIC, kCoordinate};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, key.publicKey.data(), 2 * kCoordinate);
  std::memcpy(blob + sizeof header + 2 * kCoordinate, key.privateKey.data(), kCoordinate);
  BCRYPT_KEY_HANDLE raw = nullptr;
  bool imported = algorithm.IsValid() && CngSucceeded(::BCryptImportKeyPair(
                                             algorithm.Get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, &raw,
                                             blob, sizeof blob, 0));
  // `raw` is adopted only after a successful import, and the key blob is then wiped on both
  // outcomes because nothing has returned yet.
  UniqueCngKey handle(imported ? raw : nullptr);
  SecureZeroMemory(blob, sizeof blob);
  UCHAR hash[kCngSha256Size];
  // BCryptSignHash takes a non-const input pointer, hence the copy.
  std::memcpy(hash, digest.data(), sizeof hash);
  ULONG length = 0;
  // CNG returns r and s as raw 32-byte halves, the same layout the OpenSSL backend builds by hand.
  return imported &&
         CngSucceeded(::BCryptSignHash(handle.Get(), nullptr, hash, sizeof hash, signature->data(),
                                       static_cast<ULONG>(signature->size()), &length, 0)) &&
         length == signature->size();
}

bool VerifyDigest(const P256PublicKey& key, const Sha256Digest& digest,
                  const P256Signature& signature) {
  return CngVerifyP256(key.data(), digest.data(), signature.data());
}

}  // namespace upd::publisher
