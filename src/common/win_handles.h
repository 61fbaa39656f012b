// Owners for the Win32 resources the updater uses.
#pragma once

#include <windows.h>

#include "common/scoped.h"
#include "common/std_file.h"

namespace upd {

struct HandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() noexcept { return nullptr; }
  // Kernel calls disagree on the failure value: CreateFile gives INVALID_HANDLE_VALUE, most
  // others give null. Neither is closed.
  static bool IsValid(Handle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Handle h) noexcept { ::CloseHandle(h); }
};

// Search handles need an owner of their own: FindFirstFile reports failure as
// INVALID_HANDLE_VALUE, and its handles are closed with FindClose, not CloseHandle.
struct FindTraits {
  using Handle = HANDLE;
  static Handle Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Handle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Handle h) noexcept { ::FindClose(h); }
};

struct RegKeyTraits {
  using Handle = HKEY;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { ::RegCloseKey(h); }
};

// FreeLibrary drops one reference, so this owner fits handles from LoadLibrary. A handle from
// GetModuleHandle adds no reference and must not be put in it.
struct ModuleTraits {
  using Handle = HMODULE;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { ::FreeLibrary(h); }
};

// DestroyWindow works only on the thread that created the window, so the owner must be reset or
// destroyed on that thread. A window already destroyed another way must be given up with Release
// first.
struct WindowTraits {
  using Handle = HWND;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { ::DestroyWindow(h); }
};

// A view of a file mapping (MapViewOfFile).
struct ViewTraits {
  using Handle = void*;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { ::UnmapViewOfFile(h); }
};

using UniqueHandle = Scoped<HandleTraits>;
using UniqueFind = Scoped<FindTraits>;
using UniqueRegKey = Scoped<RegKeyTraits>;
using UniqueModule = Scoped<ModuleTraits>;
using UniqueWindow = Scoped<WindowTraits>;
using UniqueView = Scoped<ViewTraits>;

}  // namespace upd
