/*
 * Runs a virtual job on its own thread and ends it through an event that the job polls. The thread
 * handle is kept until Stop succeeds, so a worker that ended by itself still counts as running and
 * Start refuses until Stop is called.
 */
#include "download/busy_thread.h"

namespace upd {

int CBusyThread::Start() {
  if (thread_.IsValid()) return 0;
  // Manual reset, so the signal stays set however often the worker polls it.
  if (!stopEvent_.IsValid()) stopEvent_.Reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  thread_.Reset(::CreateThread(nullptr, 0, &CBusyThread::ThreadProc, this, 0, nullptr));
  return thread_.IsValid() ? 1 : 0;
}

int CBusyThread::Stop() {
  if (!thread_.IsValid() || !stopEvent_.IsValid()) return 1;
  ::SetEvent(stopEvent_.Get());
  switch (::WaitForSingleObject(thread_.Get(), 100)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      if (!::TerminateThread(thread_.Get(), 0)) return 0;
      break;
    default:
      return 0;
  }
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
