#include "download/busy_thread.h"

namespace upd {

bool WaitDeliveringSentMessages(HANDLE handle) {
  // The sender may be the very worker this waits for, blocked until the handler returns.
  if (::InSendMessage()) ::ReplyMessage(0);
  for (;;) {
    switch (::MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, QS_SENDMESSAGE)) {
      case WAIT_OBJECT_0:
        return true;
      case WAIT_OBJECT_0 + 1: {
        // Delivers the sent messages; posted ones stay queued for the thread's own loop.
        MSG msg;
        ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        break;
      }
      default:
        return false;
    }
  }
}

int CBusyThread::Start() {
  if (thread_.IsValid()) return 0;
  if (!stopEvent_.IsValid()) stopEvent_.Reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!stopEvent_.IsValid()) return 0;
  thread_.Reset(::CreateThread(nullptr, 0, &CBusyThread::ThreadProc, this, 0, nullptr));
  return thread_.IsValid() ? 1 : 0;
}

void CBusyThread::RequestStop() {
  if (stopEvent_.IsValid()) ::SetEvent(stopEvent_.Get());
}

int CBusyThread::Stop() {
  if (!thread_.IsValid() || !stopEvent_.IsValid()) return 1;
  RequestStop();
  if (!WaitDeliveringSentMessages(thread_.Get())) return 0;
  stopEvent_.Reset();
  thread_.Reset();
  return 1;
}

bool CBusyThread::StopRequested() const {
  // A missing event counts as a stop request, as such a worker could not be asked to end.
  return !stopEvent_.IsValid() || ::WaitForSingleObject(stopEvent_.Get(), 0) == WAIT_OBJECT_0;
}

DWORD WINAPI CBusyThread::ThreadProc(LPVOID param) {
  auto* self = static_cast<CBusyThread*>(param);
  // Nothing may unwind out of a thread procedure; a throwing job ends like a failed start.
  try {
    if (!self->OnThreadStart()) return static_cast<DWORD>(-1);
    int result = self->Run();
    self->OnThreadEnd();
    return static_cast<DWORD>(result);
  } catch (...) {
    return static_cast<DWORD>(-1);
  }
}

}  // namespace upd
