// Base64 (RFC 4648, standard alphabet, "=" padding): HTTP Basic credentials, key and
// signature texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace upd {

std::string EncodeBase64(std::string_view bytes);

// Strict: only the standard alphabet, a length that is a multiple of four and canonical
// padding (the bits "=" stands for are zero); anything else gives none.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace upd
