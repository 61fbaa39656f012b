// Owner of a C stdio stream; platform-free, so the format code can use it on every build.
#pragma once

#include <cstdio>

#include "common/scoped.h"

namespace upd {

struct StdFileTraits {
  using Handle = std::FILE*;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { std::fclose(h); }
};

using UniqueStdFile = Scoped<StdFileTraits>;

}  // namespace upd
