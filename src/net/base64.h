// Base64 (RFC 4648, standard alphabet, "=" padding) for HTTP Basic credentials.
#pragma once

#include <string>
#include <string_view>

namespace upd {

std::string EncodeBase64(std::string_view bytes);

}  // namespace upd
