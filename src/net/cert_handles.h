// Owners for the certificate objects of crypt32, in the family of common/win_handles.h.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include "common/scoped.h"

namespace upd {

// Each traits struct here names a handle type, its empty value, the validity test and the crypt32
// call that gives the handle back; Scoped takes them as its template argument.
struct CertContextTraits {
  using Handle = PCCERT_CONTEXT;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { ::CertFreeCertificateContext(h); }
};

struct CertChainTraits {
  using Handle = PCCERT_CHAIN_CONTEXT;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { ::CertFreeCertificateChain(h); }
};

struct CertStoreTraits {
  using Handle = HCERTSTORE;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  // Flag 0 closes the store without forcing its memory free: contexts taken from it stay valid
  // until they are freed themselves.
  static void Close(Handle h) noexcept { ::CertCloseStore(h, 0); }
};

using UniqueCertContext = Scoped<CertContextTraits>;
using UniqueCertChain = Scoped<CertChainTraits>;
using UniqueCertStore = Scoped<CertStoreTraits>;

}  // namespace upd
