#include "session/notify.h"

#include "common/text.h"

namespace upd {

bool CWndNotify::IsNotifyMessage(const NotifyMessage& msg, LRESULT*) {
  return notifyMessage != -1 && static_cast<UINT>(notifyMessage) == msg.message;
}

bool CDownNotify::IsNotifyMessage(const NotifyMessage& msg, LRESULT* result) {
  if (!CWndNotify::IsNotifyMessage(msg, result)) return false;
  LRESULT r;
  if (msg.wParam == kNotifyHttpRecord || msg.wParam == kNotifyFtpRecord) {
    std::unique_ptr<ProgressRecord> record = TakeProgress(msg.lParam);
    r = OnTransferRecord(record.get());
  } else if (msg.wParam >= kNotifyDownloadDone &&
             msg.wParam < kNotifyDownloadDone + kMaxTransfers) {
    r = OnDownloadComplete(msg.wParam - kNotifyDownloadDone, static_cast<int>(msg.lParam));
  } else {
    return true;
  }
  if (result) *result = r;
  return true;
}

int CDownNotify::OnFileOpened(const ProgressRecord*) { return 0; }
int CDownNotify::OnTransferStarted(const ProgressRecord*) { return 0; }
int CDownNotify::OnProgress(const ProgressRecord*) { return 0; }
int CDownNotify::OnDownloadComplete(std::size_t, int) { return 0; }

int CDownNotify::OnTransferRecord(const ProgressRecord* record) {
  if (!record) return 0;
  switch (record->kind) {
    case kProgressOpened:
      return OnFileOpened(record);
    case kProgressStarted:
      return OnTransferStarted(record);
    case kProgressBytes:
      return OnProgress(record);
    default:
      return 0;
  }
}

void FillProgressInfo(const ProgressRecord& record, DownloadProgressInfo& info) {
  CopyText(info.fileName, record.fileName);
  info.totalSize = record.totalSize;
  info.received = record.received;
}

}  // namespace upd
