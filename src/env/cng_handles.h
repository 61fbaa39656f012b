// Owners for CNG (bcrypt.dll) handles.
#pragma once

#include <windows.h>

#include <bcrypt.h>

#include "common/scoped.h"

namespace upd {

struct CngAlgorithmTraits {
  using Handle = BCRYPT_ALG_HANDLE;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { ::BCryptCloseAlgorithmProvider(h, 0); }
};

struct CngKeyTraits {
  using Handle = BCRYPT_KEY_HANDLE;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { ::BCryptDestroyKey(h); }
};

using UniqueCngAlgorithm = Scoped<CngAlgorithmTraits>;
using UniqueCngKey = Scoped<CngKeyTraits>;

// NTSTATUS values below zero are errors; warnings and informational codes count as success.
inline bool CngSucceeded(NTSTATUS status) { return status >= 0; }

// The provider of `algorithm` (BCRYPT_..._ALGORITHM); invalid when it cannot be opened.
inline UniqueCngAlgorithm OpenCngAlgorithm(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!CngSucceeded(::BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, 0))) h = nullptr;
  return UniqueCngAlgorithm(h);
}

}  // namespace upd
