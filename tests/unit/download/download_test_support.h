// What the download tests share: a window of the test's thread for the workers' messages, and
// file contents.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "../net/net_test_support.h"
#include "common/win_handles.h"

namespace upd::test {

// A window of the calling thread whose procedure is `proc`; invalid when it could not be made.
inline UniqueWindow MakeMessageWindow(WNDPROC proc, const char* className) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleA(nullptr);
  wc.lpszClassName = className;
  ::RegisterClassA(&wc);
  return UniqueWindow(::CreateWindowExA(0, className, "", 0, 0, 0, 10, 10, nullptr, nullptr,
                                        wc.hInstance, nullptr));
}

// `n` bytes of a pattern that `seed` shifts, so that files of one test differ.
inline std::string Pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = PatternByte(i * 13 + i / 7 + seed);
  return s;
}

}  // namespace upd::test
