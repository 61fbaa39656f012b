// The public keys the updater trusts, as "ecdsa-p256:..." texts. Not part of the library:
// each DLL build links a generated definition (the UPDATER_TRUSTED_KEYS build setting,
// empty by default; the tests build variants with keys of their own).
#pragma once

#include <string>
#include <vector>

namespace upd {

std::vector<std::string> BuiltInTrustedKeys();

}  // namespace upd
