// The CNG seam (bcrypt.dll): SHA-256 and the ECDSA P-256 signature check. The algorithm
// providers are opened once and kept for the life of the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upd {

constexpr std::size_t kCngSha256Size = 32;

// One SHA-256 over data given in pieces. Every call fails once one has failed.
class CngSha256 {
 public:
  CngSha256();
  ~CngSha256();
  CngSha256(const CngSha256&) = delete;
  CngSha256& operator=(const CngSha256&) = delete;

  bool Add(const void* data, std::size_t size);
  // The digest; the object is spent afterwards.
  bool Finish(std::uint8_t (&digest)[kCngSha256Size]);

 private:
  void* hash_ = nullptr;
};

bool CngSha256Of(const void* data, std::size_t size, std::uint8_t (&digest)[kCngSha256Size]);

// True when `signature` (r||s, 64 bytes) is a P-256 signature of `digest` (32 bytes) by the
// public key X||Y (64 bytes).
bool CngVerifyP256(const std::uint8_t* publicKey, const std::uint8_t* digest,
                   const std::uint8_t* signature);

}  // namespace upd
