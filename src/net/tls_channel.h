// TLS on top of a connected socket through the system's Schannel: the handshake with the
// server's name as SNI, the client's own check of the server's certificate (chain, then the
// SSL policy with the name), TLS 1.2 at least, and encrypted sends and reads. The socket is
// not owned; what its ring already holds is read first.
#pragma once

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <wincrypt.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/buf_socket.h"
#include "net/stop_signal.h"

namespace upd {

// Why a server was refused, for the log.
enum class TlsRefusal {
  kNone,
  kHandshake,    // the TLS handshake failed (no common protocol, a broken peer)
  kOldProtocol,  // the server negotiated less than TLS 1.2
  kUntrusted,    // no chain to a trusted root (unknown issuer, missing intermediate)
  kExpired,      // a certificate of the chain is out of its validity period
  kWrongName,    // the certificate does not name the host
  kRevoked,
  kBadCertificate,  // any other fault of the chain or the policy
};
const char* TlsRefusalText(TlsRefusal refusal);

// Which servers are accepted. By default the system's root store decides; a studio may build
// in its own CA (DER of a certificate or of a SubjectPublicKeyInfo): then only chains through
// that key are accepted, whether or not the system trusts it.
class TlsTrust {
 public:
  TlsTrust() = default;
  explicit TlsTrust(std::vector<unsigned char> pinnedDer);
  TlsTrust(TlsTrust&&) = default;
  TlsTrust& operator=(TlsTrust&&) = default;
  ~TlsTrust();

  // The trust this build was made with (the UPDATER_PINNED_CA build setting).
  static const TlsTrust& BuiltIn();

  bool IsPinned() const { return !pinnedDer_.empty(); }
  // The pinned certificate, when the pin is one (it may help build the chain).
  PCCERT_CONTEXT PinnedCertificate() const;
  // Whether `key` is the pinned key; false when nothing is pinned or the pin does not decode.
  bool MatchesPin(const CERT_PUBLIC_KEY_INFO& key) const;

 private:
  struct Decoded;
  std::vector<unsigned char> pinnedDer_;
  std::unique_ptr<Decoded> decoded_;
};

class TlsChannel {
 public:
  explicit TlsChannel(CBufSocket& socket);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // kTunnelOk, kTunnelNetworkFailure (the connection failed during the handshake),
  // kTunnelStopped or kTunnelRefused (Refusal() and Detail() say why).
  int Handshake(const std::string& host, const TlsTrust& trust, DWORD timeout,
                const StopSignal& stop);

  // As CBufSocket's: total sent; 1..length bytes or -1; 0..255 or 256; 0, 1 or -1.
  int SendAll(const void* buffer, int length, DWORD timeout);
  int Read(void* buffer, int length, DWORD timeout);
  int GetByte(DWORD timeout);
  int ReadLine(char* buffer, int bufferSize, DWORD timeout);

  TlsRefusal Refusal() const { return refusal_; }
  const std::string& Detail() const { return detail_; }
  // Bytes received and not read yet: plaintext, or records not decrypted.
  bool HasPendingInput() const { return plainLength_ > 0 || extraLength_ > 0 || inputLength_ > 0; }
  // SP_PROT_* of the negotiated protocol.
  DWORD Protocol() const { return protocol_; }

 private:
  int Refuse(TlsRefusal refusal, std::string detail);
  // Receives more encrypted bytes after those held; false when none came.
  bool ReceiveMore(DWORD timeout);
  // Decrypts the next record held; 1 plaintext ready, 0 more bytes needed, -1 ended or broken.
  int DecryptNext(DWORD timeout);
  // One InitializeSecurityContext over the input held: its token sent (`sent` false when that
  // failed), what the step did not use kept as the next input.
  SECURITY_STATUS HandshakeStep(char* target, DWORD timeout, bool& sent);
  // Runs the handshake tokens the server sends after a SEC_I_RENEGOTIATE.
  bool ContinueHandshake(DWORD timeout);
  bool SendToken(SecBuffer& token, DWORD timeout);

  CBufSocket& socket_;
  CredHandle credentials_ = {};
  bool haveCredentials_ = false;
  CtxtHandle context_ = {};
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_ = {};
  DWORD protocol_ = 0;
  std::unique_ptr<char[]> input_;  // encrypted bytes received, decrypted in place
  std::size_t inputLength_ = 0;
  std::size_t plainOffset_ = 0, plainLength_ = 0;  // plaintext inside input_
  std::size_t extraOffset_ = 0, extraLength_ = 0;  // encrypted bytes after it
  std::vector<char> output_;                       // one record being encrypted
  bool ended_ = false;
  TlsRefusal refusal_ = TlsRefusal::kNone;
  std::string detail_;
};

}  // namespace upd
