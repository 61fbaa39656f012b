// Progress of one transfer, posted by the HTTP and FTP clients to the notify window. The
// sender allocates the record; once posted, the receiver owns and frees it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace upd {

// A transfer posts kinds 2, 1, 3 when it opens its file, then kind 3 as bytes arrive. Only
// kind 3 reaches the launcher; 1 and 2 are freed unread.
enum ProgressKind : std::int32_t {
  kProgressOpened = 1,
  kProgressStarted = 2,
  kProgressBytes = 3,
};

// wParam of the notify message, the same for every sender.
constexpr WPARAM kNotifyHttpRecord = 2;  // posted, lParam: ProgressRecord* (receiver frees)
constexpr WPARAM kNotifyFtpRecord = 34;  // posted, lParam: ProgressRecord* (receiver frees)
// Sent, lParam: result code of the download; a transfer slot's result comes as this + slot.
constexpr WPARAM kNotifyDownloadDone = 1000;

struct ProgressRecord {
  std::int32_t kind = kProgressBytes;
  std::uint32_t totalSize = 0;
  std::uint32_t received = 0;
  std::string fileName;
  std::uint32_t slot = 0;  // the transfer slot whose client posted it
};

// Posts `record` as lParam of `message`/`wParam`. On success the receiver owns it; when the
// post fails the record is freed here. Returns whether it was posted.
inline bool PostProgress(HWND window, UINT message, WPARAM wParam,
                         std::unique_ptr<ProgressRecord> record) {
  if (!::PostMessageA(window, message, wParam, reinterpret_cast<LPARAM>(record.get()))) {
    return false;
  }
  record.release();
  return true;
}

// Where a transfer client posts its progress. Notifications stay off unless they are asked for
// and the window exists.
class ProgressNotifier {
 public:
  void Set(HWND window, UINT message, bool enable) {
    on_ = enable && window != nullptr && ::IsWindow(window);
    window_ = on_ ? window : nullptr;
    message_ = on_ ? message : 0;
  }
  // Every record posted from now on carries `slot`.
  void SetSlot(std::uint32_t slot) { slot_ = slot; }
  bool IsOn() const { return on_; }
  bool Post(WPARAM wParam, std::unique_ptr<ProgressRecord> record) const {
    record->slot = slot_;
    return PostProgress(window_, message_, wParam, std::move(record));
  }

 private:
  bool on_ = false;
  std::uint32_t slot_ = 0;
  HWND window_ = nullptr;
  UINT message_ = 0;
};

// The receiver's side: takes ownership of a posted record back.
inline std::unique_ptr<ProgressRecord> TakeProgress(LPARAM lParam) {
  return std::unique_ptr<ProgressRecord>(reinterpret_cast<ProgressRecord*>(lParam));
}

}  // namespace upd
