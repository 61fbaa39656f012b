// trust_test_ca CA.der SUBJECT: puts the HTTPS tests' CA into the current user's Root store.
// Run only in the tests' own Wine prefix. Roots of earlier runs (same subject text) go first,
// so the store holds one test root. Every certificate handle is freed and the store committed
// before it closes, or nothing is saved.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "net/cert_handles.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trust_test_ca CA.der SUBJECT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "trust_test_ca: cannot read %s\n", argv[1]);
    return 1;
  }
  upd::UniqueCertStore store(
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root"));
  if (!store.IsValid()) {
    std::fprintf(stderr, "trust_test_ca: no Root store (%lu)\n", ::GetLastError());
    return 1;
  }
  const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  for (int removed = 0; removed < 1000; ++removed) {
    PCCERT_CONTEXT old = ::CertFindCertificateInStore(store.Get(), encoding, 0,
                                                      CERT_FIND_SUBJECT_STR_A, argv[2], nullptr);
    if (old == nullptr) break;
    ::CertDeleteCertificateFromStore(old);  // frees the context as well
  }
  PCCERT_CONTEXT added = nullptr;
  if (!::CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    std::fprintf(stderr, "trust_test_ca: not added (%lu)\n", ::GetLastError());
    return 1;
  }
  upd::UniqueCertContext owner(added);
  owner.Reset();
  if (!::CertControlStore(store.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
    std::fprintf(stderr, "trust_test_ca: not committed (%lu)\n", ::GetLastError());
    return 1;
  }
  std::printf("trusted %s\n", argv[2]);
  return 0;
}
