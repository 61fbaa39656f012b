// A worker thread with a stop event. Stop() asks the worker to end and, when it has not
// ended 100 ms later, terminates it: the transfer clients poll their stop events well within
// that time, so only a wedged worker is ever terminated.
#pragma once

#include <windows.h>

#include "common/win_handles.h"

namespace upd {

class CBusyThread {
 public:
  CBusyThread() = default;
  CBusyThread(const CBusyThread&) = delete;
  CBusyThread& operator=(const CBusyThread&) = delete;
  // Does not stop a running worker: the owner calls Stop() first.
  virtual ~CBusyThread() = default;

  // Ends the worker: 1 when it is gone (or none ran), 0 when it could not be ended.
  virtual int Stop();
  // Creates the worker; 0 when one runs already or it could not be created.
  virtual int Start();

  bool IsRunning() const { return thread_.IsValid(); }

 protected:
  // Called on the worker first; 0 ends it at once with exit code -1.
  virtual int OnThreadStart() { return 1; }
  virtual void OnThreadEnd() {}
  // The worker's job; its result is the thread's exit code.
  virtual int Run() = 0;

  bool StopRequested() const;
  HANDLE StopEvent() const { return stopEvent_.Get(); }

 private:
  static DWORD WINAPI ThreadProc(LPVOID self);

  UniqueHandle stopEvent_;
  UniqueHandle thread_;
};

}  // namespace upd
