// The hidden notify window: created on the launcher's thread, it receives message 1044 from
// the transfer slots' workers and hands it to the session's CWndNotify.
#pragma once

#include <windows.h>

#include "common/win_handles.h"
#include "session/notify.h"

namespace upd {

class CMsgWnd {
 public:
  // Registers the class and creates the hidden window; messages go to `target`, which must
  // outlive the window.
  bool CreateNotifyWindow(CWndNotify* target);
  // Destroys the window and unregisters its class, whose procedure lives in this module: a
  // module loaded again may sit elsewhere.
  void Destroy();
  HWND Get() const { return window_.Get(); }

 private:
  UniqueWindow window_;
};

}  // namespace upd
