// The result of one transfer, the same for every client: the HTTP and FTP clients return it,
// the download task sends it to the notify window as the lParam of kNotifyDownloadDone, and
// the session reads it there. The numbers cross threads and are checked by tests: they stay.
#pragma once

namespace upd {

enum TransferResult : int {
  kTransferDone = 0,
  kTransferCurrent = 1,  // the local file already matches the server's
  kTransferStopped = 2,
  kTransferFailed = 3,
  kTransferFtpRedirect = 4,  // HTTP only: the server redirected to an ftp:// address
  // A patch or compressed form arrived but did not rebuild the file: take it whole.
  kTransferDecodeFailed = 5,
  kTransferDiskFull = 6,  // the local disk has no room: another attempt cannot help
};

// The file is in place: downloaded now, or already current.
constexpr bool FileArrived(int result) {
  return result == kTransferDone || result == kTransferCurrent;
}

}  // namespace upd
