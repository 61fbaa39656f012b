/*
 * Runs a TLS client over a connected socket with Schannel and decides by itself whether the
 * server's certificate is acceptable. Handshake has to succeed first: it exchanges tokens through
 * HandshakeStep, checks the protocol and the certificate, and only then sizes the output buffer
 * that SendAll needs. Received bytes collect in one input buffer, where DecryptNext decrypts them
 * in place and Read hands the plaintext out. Handshake leftovers stay in that buffer too, so data
 * that arrived together with the last token is not lost. TlsTrust supplies the optional pinned key
 * that replaces the system's root store as the anchor.
 */
#include "net/tls_channel.h"

// SCH_CREDENTIALS and TLS_PARAMETERS are declared only with this (and UNICODE_STRING).
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "env/wide_text.h"
#include "net/cert_handles.h"
#include "net/line_reader.h"
#include "net/socks_tunnel.h"

namespace upd {
namespace {

// Encrypted bytes held at once: several records, so one receive can take a large block.
constexpr std::size_t kTlsInputSize = 96 * 1024;
// Rounds of the handshake before a peer that never finishes is given up.
constexpr int kMaxHandshakeRounds = 32;

// With ISC_REQ_ALLOCATE_MEMORY Schannel allocates the output tokens, which is why SendToken frees
// them. ISC_REQ_MANUAL_CRED_VALIDATION leaves the certificate to CheckServerCertificate, so a
// completed handshake alone does not mean that the server was accepted.
constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                  ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                  ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr DWORD kAcceptedProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// SECURITY_FLAG_IGNORE_UNKNOWN_CA of wininet.h, which the SSL policy reads.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

// The longest text is "0x" with eight digits and the terminator, 11 of the 16 bytes, as unsigned
// long has 32 bits on Windows.
std::string Hex(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", code);
  return text;
}

// Called once the protocol has failed the kAcceptedProtocols test, so TLS 1.2 and 1.3 need no name
// here.
const char* ProtocolName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLS 1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLS 1.0";
  if (protocol & SP_PROT_SSL3_CLIENT) return "SSL 3";
  if (protocol & SP_PROT_SSL2_CLIENT) return "SSL 2";
  return "an unknown protocol";
}

// The certificate is always checked here, never by Schannel on its own. Windows 10 1809 and
// later take SCH_CREDENTIALS, which alone can offer TLS 1.3; older systems (and Wine) take
// SCHANNEL_CRED, whose protocol list keeps TLS 1.0 and 1.1 out.
bool AcquireCredentials(CredHandle& credentials) {
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TimeStamp expiry;
  TLS_PARAMETERS parameters = {};
  // This is a list of what is disabled, unlike the legacy structure's list of what is enabled; TLS
  // 1.3 therefore stays available where the system has it.
  parameters.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS modern = {};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags | SCH_USE_STRONG_CRYPTO;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  char package[] = UNISP_NAME_A;
  if (::AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr,
                                  nullptr, &credentials, &expiry) == SEC_E_OK) {
    return true;
  }
  // Any failure of the first call leads here, not just an unknown structure version. This path
  // offers TLS 1.2 alone.
  SCHANNEL_CRED legacy = {};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  legacy.dwFlags = flags;
  return ::AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &legacy,
                                     nullptr, nullptr, &credentials, &expiry) == SEC_E_OK;
}

// The chain's own status first: the SSL policy alone can pass a partial chain.
TlsRefusal RefusalOfChainStatus(DWORD errors) {
  // The order of the tests picks the one reason that is reported: a chain that is both expired and
  // without a trusted root counts as kExpired. Bits that no test names still refuse the
  // certificate, as kBadCertificate.
  if (errors == 0) return TlsRefusal::kNone;
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return TlsRefusal::kExpired;
  if (errors & CERT_TRUST_IS_REVOKED) return TlsRefusal::kRevoked;
  if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return TlsRefusal::kUntrusted;
  }
  return TlsRefusal::kBadCertificate;
}

TlsRefusal RefusalOfPolicyError(DWORD error) {
  // The CERT_E_ and CRYPT_E_ codes are signed HRESULTs while the policy status is a DWORD, hence
  // the casts in the labels. A code not listed is a refusal, never a pass.
  switch (error) {
    case 0:
      return TlsRefusal::kNone;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return TlsRefusal::kWrongName;
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return TlsRefusal::kExpired;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDCA):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return TlsRefusal::kUntrusted;
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return TlsRefusal::kRevoked;
    default:
      return TlsRefusal::kBadCertificate;
  }
}

// kNone when the server's certificate is good for `host` under `trust`; `detail` names the
// status that refused it.
TlsRefusal CheckServerCertificate(PCCERT_CONTEXT leaf, const std::string& host,
                                  const TlsTrust& trust, std::string& detail) {
  // The chain may use what the server sent and, when the pin is a certificate, the pin.
  UniqueCertStore extra;
  // The store attached to the leaf holds the certificates the server sent with it, which is where
  // missing intermediates are found.
  HCERTSTORE additional = leaf->hCertStore;
  // CertGetCertificateChain takes a single additional store, so the pin and the server's
  // certificates are copied into one in memory. It has to outlive the chain building, which is why
  // its owner is declared outside this block.
  if (PCCERT_CONTEXT pinned = trust.PinnedCertificate()) {
    extra.Reset(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!extra.IsValid()) return TlsRefusal::kBadCertificate;
    ::CertAddCertificateContextToStore(extra.Get(), pinned, CERT_STORE_ADD_ALWAYS, nullptr);
    // Each call frees the context passed in as the previous one, so running the loop to its end
    // leaves nothing to release.
    for (PCCERT_CONTEXT sent = nullptr;
         (sent = ::CertEnumCertificatesInStore(leaf->hCertStore, sent)) != nullptr;) {
      ::CertAddCertificateContextToStore(extra.Get(), sent, CERT_STORE_ADD_ALWAYS, nullptr);
    }
    additional = extra.Get();
  }
  // The chain is built for server authentication, so a certificate restricted to other uses gets
  // an error status.
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf, nullptr, additional, &para, 0, nullptr, &built)) {
    detail = "no chain: " + Hex(::GetLastError());
    return TlsRefusal::kBadCertificate;
  }
  UniqueCertChain chain(built);
  // Revocation is not asked for; "unknown" is what every chain says about it then.
  DWORD errors = chain.Get()->TrustStatus.dwErrorStatus & ~CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
  bool pinMatched = false;
  if (trust.IsPinned()) {
    const CERT_SIMPLE_CHAIN* simple = chain.Get()->cChain > 0 ? chain.Get()->rgpChain[0] : nullptr;
    // Starts at 1 because element 0 is the server's own certificate: the pin names an issuer. With
    // leaf, intermediate and root, elements 1 and 2 are compared; a chain of the leaf alone cannot
    // match and is refused.
    for (DWORD i = 1; simple != nullptr && i < simple->cElement; ++i) {
      if (trust.MatchesPin(simple->rgpElement[i]->pCertContext->pCertInfo->SubjectPublicKeyInfo)) {
        pinMatched = true;
      }
    }
    if (!pinMatched) {
      detail = "not issued by the built-in CA";
      return TlsRefusal::kUntrusted;
    }
    // The built-in CA is the anchor, whether or not the system trusts it.
    errors &= ~(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN);
  }
  // After a pin match just the two "unknown root" bits were dropped, so an expired or badly signed
  // certificate is still refused here.
  if (TlsRefusal refusal = RefusalOfChainStatus(errors); refusal != TlsRefusal::kNone) {
    detail = "chain status " + Hex(errors);
    return refusal;
  }
  std::wstring name = WideFromAnsi(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // The SSL policy judges the root again, so the allowance for an unknown CA has to be repeated in
  // both structures. Without a pin match both stay 0 and the system's trust decides; the name is
  // checked in either case.
  ssl.fdwChecks = pinMatched ? kIgnoreUnknownCa : 0;
  ssl.pwszServerName = &name[0];
  CERT_CHAIN_POLICY_PARA policy = {};
  policy.cbSize = sizeof policy;
  policy.dwFlags = pinMatched ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.Get(), &policy, &status)) {
    detail = "no policy check: " + Hex(::GetLastError());
    return TlsRefusal::kBadCertificate;
  }
  // Filled in even when the result is kNone; Handshake uses the text only for a refusal.
  detail = "policy status " + Hex(status.dwError);
  return RefusalOfPolicyError(status.dwError);
}

}  // namespace

// The return after the switch covers a value outside the enumeration, so the caller always gets a
// printable text.
const char* TlsRefusalText(TlsRefusal refusal) {
  switch (refusal) {
    case TlsRefusal::kNone:
      return "accepted";
    case TlsRefusal::kHandshake:
      return "TLS handshake failed";
    case TlsRefusal::kOldProtocol:
      return "old protocol (TLS 1.2 at least is required)";
    case TlsRefusal::kUntrusted:
      return "untrusted certificate";
    case TlsRefusal::kExpired:
      return "expired certificate";
    case TlsRefusal::kWrongName:
      return "certificate for another name";
    case TlsRefusal::kRevoked:
      return "revoked certificate";
    case TlsRefusal::kBadCertificate:
      return "invalid certificate";
  }
  return "refused";
}

// CryptDecodeObjectEx allocates the key with LocalAlloc under CRYPT_DECODE_ALLOC_FLAG, so
// LocalFree must release it. At most one of the two members is set.
struct TlsTrust::Decoded {
  UniqueCertContext certificate;
  CERT_PUBLIC_KEY_INFO* key = nullptr;  // a bare key pin, from CryptDecodeObjectEx
  ~Decoded() {
    if (key != nullptr) ::LocalFree(key);
  }
};

// The bytes are tried as a certificate first and as a bare public key second. If neither decodes,
// IsPinned() still holds while MatchesPin() is false, so every server is refused instead of
// falling back to the system's roots.
TlsTrust::TlsTrust(std::vector<unsigned char> pinnedDer)
    : pinnedDer_(std::move(pinnedDer)), decoded_(new Decoded) {
  if (pinnedDer_.empty()) return;
  const DWORD size = static_cast<DWORD>(pinnedDer_.size());
  decoded_->certificate.Reset(::CertCreateCertificateContext(kEncoding, pinnedDer_.data(), size));
  if (decoded_->certificate.IsValid()) return;
  DWORD length = 0;
  ::CryptDecodeObjectEx(kEncoding, X509_PUBLIC_KEY_INFO, pinnedDer_.data(), size,
                        CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded_->key, &length);
}

// Defined here because destroying the unique_ptr needs the complete Decoded, which the header only
// declares.
TlsTrust::~TlsTrust() = default;

// The object is made on the first call and shared by later ones; initialization of a local static
// is thread-safe in C++11 and later.
const TlsTrust& TlsTrust::BuiltIn() {
#include "net/pinned_ca.inc"
  // Never freed: it may be asked for until the process ends.
  static const TlsTrust* trust =
      new TlsTrust(std::vector<unsigned char>(kPinnedCa, kPinnedCa + kPinnedCaSize));
  return *trust;
}

// Null for a default-made trust and also for a bare key pin, which adds nothing to the chain
// building.
PCCERT_CONTEXT TlsTrust::PinnedCertificate() const {
  return decoded_ ? decoded_->certificate.Get() : nullptr;
}

// Compares public keys, not whole certificates, so a CA certificate renewed with the same key
// still matches.
bool TlsTrust::MatchesPin(const CERT_PUBLIC_KEY_INFO& key) const {
  if (!decoded_) return false;
  const CERT_PUBLIC_KEY_INFO* pin =
      decoded_->certificate.IsValid()
          ? &decoded_->certificate.Get()->pCertInfo->SubjectPublicKeyInfo
          : decoded_->key;
  return pin != nullptr &&
         ::CertComparePublicKeyInfo(kEncoding, const_cast<CERT_PUBLIC_KEY_INFO*>(pin),
                                    const_cast<CERT_PUBLIC_KEY_INFO*>(&key));
}

TlsChannel::TlsChannel(CBufSocket& socket) : socket_(socket), input_(new char[kTlsInputSize]) {}

// The flags keep handles that were never obtained from being released. The context goes before the
// credentials it was made with.
TlsChannel::~TlsChannel() {
  if (haveContext_) ::DeleteSecurityContext(&context_);
  if (haveCredentials_) ::FreeCredentialsHandle(&credentials_);
}

// Returns the result code so that a failing step can record its reason and leave in one statement.
int TlsChannel::Refuse(TlsRefusal refusal, std::string detail) {
  refusal_ = refusal;
  detail_ = std::move(detail);
  return kTunnelRefused;
}

// Appends behind the bytes already held, because a record may arrive in pieces. With 1,000 bytes
// held, up to 97,304 of the 98,304 are offered to the socket. A full buffer counts as a failure,
// as nothing more could be added to complete a record.
bool TlsChannel::ReceiveMore(DWORD timeout) {
  if (inputLength_ >= kTlsInputSize) return false;
  int got = socket_.Read(input_.get() + inputLength_,
                         static_cast<int>(kTlsInputSize - inputLength_), timeout);
  if (got <= 0) return false;
  inputLength_ += static_cast<std::size_t>(got);
  return true;
}

// A step without a token counts as sent. The buffer belongs to Schannel and is freed whether or
// not the send worked.
bool TlsChannel::SendToken(SecBuffer& token, DWORD timeout) {
  bool sent = true;
  if (token.pvBuffer != nullptr) {
    int length = static_cast<int>(token.cbBuffer);
    sent = length == 0 || socket_.SendAll(token.pvBuffer, length, timeout) == length;
    ::FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
  }
  return sent;
}

// The first call has no context: it passes no input and lets Schannel create context_ and the
// opening token. Later calls pass the existing context and the bytes held. The empty second input
// buffer is where Schannel reports bytes it did not use.
SECURITY_STATUS TlsChannel::HandshakeStep(char* target, DWORD timeout, bool& sent) {
  SecBuffer in[2] = {{static_cast<unsigned long>(inputLength_), SECBUFFER_TOKEN, input_.get()},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
  unsigned long attributes = 0;
  // Kept in a constant because haveContext_ may change right after the call, while the code below
  // still has to know whether input was passed in.
  const bool continuing = haveContext_;
  SECURITY_STATUS status = ::InitializeSecurityContextA(
      &credentials_, continuing ? &context_ : nullptr, target, kContextRequest, 0, 0,
      continuing ? &inDesc : nullptr, 0, continuing ? nullptr : &context_, &outDesc, &attributes,
      nullptr);
  if (!continuing && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) haveContext_ = true;
  // An alert that explains a failure goes out as well.
  sent = SendToken(out[0], timeout);
  // An incomplete message leaves the input untouched, so that ReceiveMore can append the rest and
  // the whole is tried again.
  if (continuing && status != SEC_E_INCOMPLETE_MESSAGE) {
    // What the server sent beyond this step stays for the next one (or for the data).
    std::size_t kept = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    // The unused bytes are the last ones of the input. With 1,500 held and 200 unused, the 200 at
    // offset 1,300 move to the front and become the new input. The regions may overlap, so memcpy
    // would not do.
    std::memmove(input_.get(), input_.get() + inputLength_ - kept, kept);
    inputLength_ = kept;
  }
  return status;
}

int TlsChannel::Handshake(const std::string& host, const TlsTrust& trust, DWORD timeout,
                          const StopSignal& stop) {
  if (!haveCredentials_) {
    haveCredentials_ = AcquireCredentials(credentials_);
    if (!haveCredentials_) return Refuse(TlsRefusal::kHandshake, "no TLS credentials");
  }
  std::string target = host;  // the name goes as SNI
  bool needInput = false;
  // The first round receives nothing, since the client speaks first.
  for (int round = 0;; ++round) {
    if (round == kMaxHandshakeRounds) return Refuse(TlsRefusal::kHandshake, "endless handshake");
    if (stop.IsSet()) return kTunnelStopped;
    if (needInput && !ReceiveMore(timeout)) {
      // A stop can end the receive early; asking the flag keeps it from being reported as a
      // network failure.
      return stop.IsSet() ? kTunnelStopped : kTunnelNetworkFailure;
    }
    bool sent = false;
    SECURITY_STATUS status = HandshakeStep(&target[0], timeout, sent);
    // Tested before the status: even a finished handshake is of no use if its last token did not
    // reach the server.
    if (!sent) return kTunnelNetworkFailure;
    if (status == SEC_E_OK) break;
    if (status == SEC_E_INCOMPLETE_MESSAGE || status == SEC_I_CONTINUE_NEEDED ||
        status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // Bytes left from the last step are used before any receive. The server's next message may
      // already be among them, and waiting for more could then run into the time-out.
      needInput = status == SEC_E_INCOMPLETE_MESSAGE || inputLength_ == 0;
      continue;
    }
    if (status == SEC_E_ALGORITHM_MISMATCH || status == SEC_E_UNSUPPORTED_FUNCTION) {
      return Refuse(TlsRefusal::kOldProtocol, "no common protocol: " + Hex(status));
    }
    return Refuse(TlsRefusal::kHandshake, "status " + Hex(status));
  }

  SecPkgContext_ConnectionInfo info = {};
  if (::QueryContextAttributesA(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK ||
      ::QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
    return Refuse(TlsRefusal::kHandshake, "no connection attributes");
  }
  protocol_ = info.dwProtocol;
  if ((protocol_ & kAcceptedProtocols) == 0) {
    // Wine takes SCH_CREDENTIALS but not its protocol list: the check is made here as well.
    return Refuse(TlsRefusal::kOldProtocol, std::string("negotiated ") + ProtocolName(protocol_));
  }
  PCCERT_CONTEXT remote = nullptr;
  if (::QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
      remote == nullptr) {
    return Refuse(TlsRefusal::kBadCertificate, "no server certificate");
  }
  // The query hands over a reference that the caller has to free; the owner does so on each return
  // below.
  UniqueCertContext leaf(remote);
  std::string detail;
  TlsRefusal refusal = CheckServerCertificate(leaf.Get(), host, trust, detail);
  if (refusal != TlsRefusal::kNone) return Refuse(refusal, detail);
  // Done last on purpose: SendAll refuses to send while this buffer is empty, so no application
  // data leaves before the certificate is accepted. For instance, a header of 5, a message of
  // 16,384 and a trailer of 36 would give 16,425 bytes.
  output_.resize(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
  return kTunnelOk;
}

// Runs inside a Read, with that call's time-out for each receive, and gives up after the same
// number of rounds as Handshake. No target is passed because the context already exists.
bool TlsChannel::ContinueHandshake(DWORD timeout) {
  // The server's handshake record (a TLS 1.3 session ticket, a renegotiation) is the input.
  for (int round = 0; round < kMaxHandshakeRounds; ++round) {
    bool sent = false;
    SECURITY_STATUS status = HandshakeStep(nullptr, timeout, sent);
    if (!sent) return false;
    if (status == SEC_E_OK) return true;
    if (status != SEC_E_INCOMPLETE_MESSAGE && status != SEC_I_CONTINUE_NEEDED) return false;
    if ((status == SEC_E_INCOMPLETE_MESSAGE || inputLength_ == 0) && !ReceiveMore(timeout)) {
      return false;
    }
  }
  return false;
}

int TlsChannel::DecryptNext(DWORD timeout) {
  // Plaintext and the encrypted bytes after it share input_. Nothing may be moved or decrypted
  // until the plaintext has been handed out, or it would be overwritten.
  if (plainLength_ > 0) return 1;
  if (extraLength_ > 0) {
    std::memmove(input_.get(), input_.get() + extraOffset_, extraLength_);
    inputLength_ = extraLength_;
    extraLength_ = 0;
  }
  if (inputLength_ == 0) return 0;
  // DecryptMessage wants four buffers for a stream: one with the data and three empty ones, which
  // it relabels as header, plaintext, trailer or extra. The order is not relied on, so the loop
  // below looks at the types.
  SecBuffer buffers[4] = {{static_cast<unsigned long>(inputLength_), SECBUFFER_DATA, input_.get()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
  SECURITY_STATUS status = ::DecryptMessage(&context_, &desc, 0, nullptr);
  // The input stays as it is, so the missing part of the record can be appended to it.
  if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
    ended_ = true;  // the server's close_notify, or a record that does not decrypt
    return -1;
  }
  std::size_t held = inputLength_;
  // From here on the plain and extra fields describe the buffer's contents; the old length is kept
  // in held to locate the extra bytes.
  inputLength_ = 0;
  for (const SecBuffer& b : buffers) {
    if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
      plainOffset_ = static_cast<std::size_t>(static_cast<char*>(b.pvBuffer) - input_.get());
      plainLength_ = b.cbBuffer;
    } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer <= held) {
      // The extra bytes are the last ones of the input.
      extraOffset_ = held - b.cbBuffer;
      extraLength_ = b.cbBuffer;
    }
  }
  if (status == SEC_I_RENEGOTIATE) {
    // The extra bytes are the server's handshake message, and HandshakeStep reads its input from
    // the start of the buffer.
    std::memmove(input_.get(), input_.get() + extraOffset_, extraLength_);
    inputLength_ = extraLength_;
    extraLength_ = 0;
    plainLength_ = 0;
    if (!ContinueHandshake(timeout)) {
      ended_ = true;
      return -1;
    }
    return 0;
  }
  return plainLength_ > 0 ? 1 : 0;
}

int TlsChannel::Read(void* buffer, int length, DWORD timeout) {
  if (length <= 0) return -1;
  char* out = static_cast<char*>(buffer);
  std::size_t copied = 0;
  const std::size_t wanted = static_cast<std::size_t>(length);
  // Every turn hands out plaintext, decrypts a record or receives; a receive happens only
  // while nothing was copied, so a read never waits with data in hand.
  while (copied < wanted && !ended_) {
    if (plainLength_ > 0) {
      // With 300 bytes ready and room for 200, the 200 are copied and the offset moves on; the
      // other 100 wait for the next Read.
      std::size_t take = std::min(plainLength_, wanted - copied);
      std::memcpy(out + copied, input_.get() + plainOffset_, take);
      plainOffset_ += take;
      plainLength_ -= take;
      copied += take;
      continue;
    }
    int decrypted = DecryptNext(timeout);
    if (decrypted == 1) continue;
    if (decrypted < 0 || copied > 0 || !ReceiveMore(timeout)) break;
  }
  // Data copied before the stream ended is still returned. The next call finds ended_ set and
  // gives -1.
  return copied > 0 ? static_cast<int>(copied) : -1;
}

// The byte is unsigned, so 0xFF comes back as 255 and cannot be mistaken for a failure.
int TlsChannel::GetByte(DWORD timeout) {
  unsigned char byte = 0;
  return Read(&byte, 1, timeout) == 1 ? byte : kNoByte;
}

int TlsChannel::ReadLine(char* buffer, int bufferSize, DWORD timeout) {
  return ReadLineFrom(*this, buffer, bufferSize, timeout);
}

// Returns the plaintext bytes in records that went out whole, not the bytes on the wire. With a
// maximum message of 16,384, a length of 40,000 makes records of 16,384, 16,384 and 7,232; if the
// third fails, the result is 32,768.
int TlsChannel::SendAll(const void* buffer, int length, DWORD timeout) {
  if (output_.empty()) return 0;
  const char* bytes = static_cast<const char*>(buffer);
  int total = 0;
  while (total < length) {
    unsigned long chunk = std::min<unsigned long>(static_cast<unsigned long>(length - total),
                                                  sizes_.cbMaximumMessage);
    char* record = output_.data();
    // The plaintext is copied behind the room for the header, as EncryptMessage works in place and
    // the caller's buffer is const.
    std::memcpy(record + sizes_.cbHeader, bytes + total, chunk);
    SecBuffer parts[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {chunk, SECBUFFER_DATA, record + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes_.cbHeader + chunk},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, parts};
    if (::EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) break;
    // EncryptMessage sets the sizes really used, and the trailer may be shorter than its reserved
    // room, so the length is added up afterwards. The three parts lie back to back, which lets one
    // send cover the record.
    int wire = static_cast<int>(parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
    if (socket_.SendAll(record, wire, timeout) != wire) break;
    total += static_cast<int>(chunk);
  }
  return total;
}

}  // namespace upd
