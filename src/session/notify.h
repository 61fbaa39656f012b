// How worker reports reach the session on the launcher's thread: message 1044 on the hidden
// notify window, dispatched through these interfaces (the session implements CDownNotify).
#pragma once

#include <windows.h>

#include <cstddef>

#include "download/transfer_pool.h"
#include "net/progress_record.h"
#include "update_api.h"

namespace upd {

constexpr UINT kNotifyMessage = WM_USER + 20;  // 1044

struct NotifyMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

class CWndNotify {
 public:
  virtual ~CWndNotify() = default;
  // True when this object's notify message number is set (not -1) and is the message's.
  virtual bool IsNotifyMessage(const NotifyMessage& msg, LRESULT* result);

  int notifyMessage = -1;
};

class CDownNotify : public CWndNotify {
 public:
  // Dispatches a notify message; frees posted records. True when the message was ours.
  bool IsNotifyMessage(const NotifyMessage& msg, LRESULT* result) override;

  virtual int OnFileOpened(const ProgressRecord* record);
  virtual int OnTransferStarted(const ProgressRecord* record);
  virtual int OnProgress(const ProgressRecord* record);
  // By the record's kind (ProgressKind) to the handlers above; others and null give 0.
  virtual int OnTransferRecord(const ProgressRecord* record);
  // `result`: the TransferResult the transfer in `slot` sent.
  virtual int OnDownloadComplete(std::size_t slot, int result);
};

// The launcher's view of a progress record (callback message 5): the name cut to 259 bytes.
void FillProgressInfo(const ProgressRecord& record, DownloadProgressInfo& info);

}  // namespace upd
