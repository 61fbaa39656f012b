// Owner of a WinSock socket, in the family of common/win_handles.h.
#pragma once

#include <winsock2.h>

#include "common/scoped.h"

namespace upd {

struct SocketTraits {
  using Handle = SOCKET;
  static Handle Invalid() noexcept { return INVALID_SOCKET; }
  static bool IsValid(Handle s) noexcept { return s != INVALID_SOCKET; }
  static void Close(Handle s) noexcept { ::closesocket(s); }
};

using UniqueSocket = Scoped<SocketTraits>;

}  // namespace upd
