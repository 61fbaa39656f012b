// The signing backend on Linux: OpenSSL's libcrypto (3.0 API).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "sign.h"

namespace upd::publisher {
namespace {

// The free function is a template argument, so each owner stays as small as a bare pointer and
// releases its object on every return path.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Number = Owned<BIGNUM, BN_free>;
using Signature = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using ParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

// OpenSSL's name for the P-256 curve.
constexpr char kGroup[] = "prime256v1";

// A key from its raw parts; without `secret` a public key only.
Key MakeKey(const P256PublicKey& pub, const P256PrivateKey* secret) {
  // OpenSSL wants the public point as 0x04, X, Y: 1 + 64 = 65 bytes, while P256PublicKey holds
  // just the 64.
  unsigned char point[65];
  point[0] = 0x04;  // uncompressed
  std::memcpy(point + 1, pub.data(), pub.size());
  ParamBuilder build(OSSL_PARAM_BLD_new());
  Number d(secret ? BN_bin2bn(secret->data(), static_cast<int>(secret->size()), nullptr) : nullptr);
  // `secret && !d` separates a failed conversion from a public-only key, where a null d is
  // expected and no private part is pushed.
  if (!build || (secret && !d) ||
      !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                        sizeof point) ||
      (d && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))) {
    return nullptr;
  }
  // The builder keeps pointers to what was pushed, so `point` and `d` must stay alive until this
  // call has copied them.
  Params params(OSSL_PARAM_BLD_to_param(build.get()));
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection has to match the parameters: with EVP_PKEY_KEYPAIR the private number is taken
  // too, which SignDigest needs and VerifyDigest does not.
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) <= 0) {
    return nullptr;
  }
  return Key(key);
}

}  // namespace

std::optional<SigningKey> GenerateSigningKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroup));
  unsigned char point[65];
  std::size_t length = 0;
  BIGNUM* raw = nullptr;
  // The point must come back as 65 bytes starting with 0x04, since a compressed one would carry no
  // Y. `raw` starts null, so OpenSSL allocates the number and the caller has to free it, which `d`
  // does below.
  if (!key ||
      !EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                       &length) ||
      length != sizeof point || point[0] != 0x04 ||
      !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw)) {
    return std::nullopt;
  }
  Number d(raw);
  SigningKey out;
  std::memcpy(out.publicKey.data(), point + 1, out.publicKey.size());
  // The padded form writes leading zeros. A scalar whose top byte is 0 would otherwise give 31
  // bytes, shifted by one in the fixed 32-byte field.
  if (BN_bn2binpad(d.get(), out.privateKey.data(), static_cast<int>(out.privateKey.size())) !=
      static_cast<int>(out.privateKey.size())) {
    return std::nullopt;
  }
  return out;
}

bool WriteNewSecretFile(const std::string& path, const std::string& text) {
  // O_EXCL makes an existing file an error, and the mode is set at creation, so the secret is at
  // no moment readable by others.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the expression so that it runs even after a failed write; its own error
  // counts too, as it may report a delayed write failure.
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // A constructor cannot return a failure, so it is kept in ok_, and Add and Finish then return
  // false without touching the null context.
  if (context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
  state_ = context;
  ok_ = context != nullptr;
}

// EVP_MD_CTX_free accepts null, which is what a failed constructor leaves.
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

bool Sha256Stream::Add(const void* data, std::size_t size) {
  ok_ = ok_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) == 1;
  return ok_;
}

bool Sha256Stream::Finish(Sha256Digest* digest) {
  unsigned int length = 0;
  ok_ = ok_ && EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest->data(), &length) == 1 &&
        length == digest->size();
  return ok_;
}

bool SignDigest(const SigningKey& key, const Sha256Digest& digest, P256Signature* signature) {
  Key pkey = MakeKey(key.publicKey, &key.privateKey);
  KeyContext context(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
  // A DER signature for P-256 takes at most 72 bytes: 2 for the sequence and 2 + 33 for each
  // number. `length` goes in as the capacity and comes out as the size used.
  unsigned char der[80];
  std::size_t length = sizeof der;
  if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
      EVP_PKEY_sign(context.get(), der, &length, digest.data(), digest.size()) <= 0) {
    return false;
  }
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der;
  Signature sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) return false;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  // DER drops leading zeros and may add a sign byte, so r and s are padded back to 32 bytes each.
  // Both still belong to `sig` and must not be freed here.
  return BN_bn2binpad(r, signature->data(), 32) == 32 &&
         BN_bn2binpad(s, signature->data() + 32, 32) == 32;
}

bool VerifyDigest(const P256PublicKey& key, const Sha256Digest& digest,
                  const P256Signature& signature) {
  Key pkey = MakeKey(key, nullptr);
  Signature sig(ECDSA_SIG_new());
  Number r(BN_bin2bn(signature.data(), 32, nullptr));
  Number s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  // ECDSA_SIG_set0 takes r and s over only when it succeeds; on failure the two owners still free
  // them.
  if (!pkey || !sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return false;
  r.release();  // owned by sig now
  s.release();
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is freed after the
  // verification has read it.
  unsigned char* der = nullptr;
  int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return false;
  KeyContext context(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error, so
  // only 1 counts.
  bool ok = context && EVP_PKEY_verify_init(context.get()) > 0 &&
            EVP_PKEY_verify(context.get(), der, static_cast<std::size_t>(length), digest.data(),
                            digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace upd::publisher
