/*
 * Runs a hidden window whose procedure turns kNotifyMessage into a call on a CWndNotify. The
 * target pointer travels as the creation parameter of CreateWindowExA, is stored in the window's
 * user data at WM_NCCREATE and is read back for each notify message.
 */
#include "session/msg_wnd.h"

namespace upd {
namespace {

const char kClassName[] = "UpdateNotifyWindowClass";
const char kTitle[] = "Ostrel Update Notify Window";

LRESULT CALLBACK NotifyWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // After storing the pointer this case goes on to DefWindowProcA, whose nonzero answer lets the
  // window creation continue.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == kNotifyMessage) {
    auto* target = reinterpret_cast<CWndNotify*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    LRESULT result = 0;
    // Handlers run launcher-facing code; nothing may unwind into the system's dispatcher.
    try {
      if (target && target->IsNotifyMessage({message, wParam, lParam}, &result)) return result;
    } catch (...) {
    }
    // A missing target, a message the target does not claim and a handler that threw all end here
    // with 0.
    return 0;
  }
  return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace

bool CMsgWnd::CreateNotifyWindow(CWndNotify* target) {
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  WNDCLASSA wc = {};
  wc.style = CS_VREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = NotifyWndProc;
  wc.hInstance = instance;
  wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = kClassName;
  // A class left registered by an earlier Init is reused.
  if (!::RegisterClassA(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  window_.Reset(::CreateWindowExA(0, kClassName, kTitle, WS_CHILD | WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                  20, ::GetDesktopWindow(), nullptr, instance, target));
  if (!window_.IsValid()) return false;
  ::ShowWindow(window_.Get(), SW_HIDE);
  ::UpdateWindow(window_.Get());
  return true;
}

void CMsgWnd::Destroy() {
  // The window goes first, since Windows refuses to unregister a class that still has windows.
  window_.Reset();
  ::UnregisterClassA(kClassName, ::GetModuleHandleA(nullptr));
}

}  // namespace upd
