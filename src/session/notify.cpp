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
  } else if (msg.wParam == kNotifyDownloadDone) {
    r = OnDownloadComplete(static_cast<int>(msg.lParam));
  } else {
    return true;
  }
  if (result) *result = r;
  return true;
}

int CDownNotify::OnRecordKind1(const ProgressRecord*) { return 0; }
int CDownNotify::OnRecordKind2(const ProgressRecord*) { return 0; }
int CDownNotify::OnProgress(const ProgressRecord*) { return 0; }
int CDownNotify::OnDownloadComplete(int) { return 0; }

int CDownNotify::OnTransferRecord(const ProgressRecord* record) {
  if (!record) return 0;
  switch (record->kind) {
    case kProgressOpened:
      return OnRecordKind1(record);
    case kProgressStarted:
      return OnRecordKind2(record);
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
