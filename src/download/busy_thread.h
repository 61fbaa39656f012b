// A worker thread with a stop event. Stop() asks the worker to end and waits until it has:
// every wait of the worker wakes on its stop event or on its transfer's (which the owner sets
// first), so a worker is never terminated.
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

  // Asks the worker to end and returns at once; Stop() then waits for it.
  void RequestStop();
  // Ends the worker: 1 when it is gone (or none ran), 0 when the wait for it failed. Messages
  // sent to this thread's windows meanwhile are delivered: a worker may be sending one.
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

// Waits for `handle`, delivering the messages other threads send to this thread meanwhile
// (a worker reporting through SendMessage to this thread's window would otherwise never end).
// Called while handling a message another thread sent, it first releases that sender. True
// once the handle is signalled.
bool WaitDeliveringSentMessages(HANDLE handle);

}  // namespace upd
