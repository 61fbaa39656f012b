// The session's transfers: up to kMaxTransfers download workers (slots), each with its own HTTP
// and FTP client, so its own kept connection and FTP session (N slots against one FTP server
// are N logins). All slots draw from one speed limit and meter, list the download folders in
// one listing and share what the run learnt about its servers (below the rate floor, the form
// they name files in). A slot's result is sent to the notify window with wParam
// kNotifyDownloadDone + slot; its progress records carry the slot.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "download/download_file.h"
#include "download/transfer_share.h"

namespace upd {

constexpr std::size_t kMaxTransfers = 8;
// On a 50 ms link each step up to 8 still paid (500 small files: 6 slots 12.4 ms a file, 8
// slots 10.2); the server's list may lower it.
constexpr std::size_t kDefaultTransfers = kMaxTransfers;

class CTransferPool {
 public:
  CTransferPool();
  // Does not stop running workers (the owner's StopDownload does): a destructor may run where
  // waiting for a thread to end never returns (a library's unload).
  ~CTransferPool() = default;
  CTransferPool(const CTransferPool&) = delete;
  CTransferPool& operator=(const CTransferPool&) = delete;

  // 1 to kMaxTransfers, only while nothing runs; false (and no change) otherwise.
  bool SetSlotCount(std::size_t count);
  std::size_t SlotCount() const { return count_; }

  // For every slot, as CDownloadFile's.
  void SetNotifyWindow(HWND window, UINT message);
  void SetTimeouts(DWORD send, DWORD receive, DWORD connect);
  void ApplyProxy(int launcherKind, const char* host, int port, const char* user,
                  const char* password);
  bool SelectProxy(const ProxySettings& preference, const char* url);
  void SetDefaultFolder(const char* folder);
  void SetLowSpeedRule(const LowSpeedRule& rule);
  void BeginRun();
  void EndRun();
  // Shared by every slot; callable from any thread. The rate is the sum of the transfers'.
  void SetSpeedLimit(std::uint32_t bytesPerSecond) { share_.pace.SetLimit(bytesPerSecond); }
  std::uint32_t GetCurrentSpeed() const { return share_.pace.CurrentRate(); }
  void ForgetFolders() { share_.listing.Clear(); }
  FolderListing& Listing() { return share_.listing; }

  // Per slot, as CDownloadFile's; 0 for a slot out of range or still busy (the caller's
  // fault: never a wait).
  int StartDownload(std::size_t slot, const char* url, int resumeAllowed, const char* localPath,
                    DWORD startDelay = 0, std::uint32_t sizeLimit = kNoSizeLimit);
  int StartFormDownload(std::size_t slot, const char* url, int resumeAllowed, DWORD startDelay,
                        DecodeJob decode);
  // A slot's next server may want another proxy.
  bool SelectProxy(std::size_t slot, const ProxySettings& preference, const char* url);
  // Read in the slot's result handler, before it starts again. Slots out of range read as
  // slot 0.
  TransferGuard::Verdict LastVerdict(std::size_t slot) const { return At(slot).LastVerdict(); }
  const TransferFailure& LastFailure(std::size_t slot) const { return At(slot).LastFailure(); }
  const std::string& DecodeFault(std::size_t slot) const { return At(slot).DecodeFault(); }
  std::optional<std::uint32_t> WrittenCrc(std::size_t slot) const { return At(slot).WrittenCrc(); }
  int Scheme(std::size_t slot) const { return At(slot).Scheme(); }
  bool IsBusy(std::size_t slot) const { return slot < count_ && slots_[slot]->IsBusy(); }
  // Whether any slot is busy.
  bool AnyBusy() const;

  // Stops every slot's transfer and ends every worker; callable from any thread. Every
  // transfer is told first, so they end together. Returns 1, or 0 when a wait failed.
  int StopDownload();

 private:
  const CDownloadFile& At(std::size_t slot) const {
    return *slots_[slot < kMaxTransfers ? slot : 0];
  }

  // Before the slots, which keep its address.
  TransferShare share_;
  std::array<std::unique_ptr<CDownloadFile>, kMaxTransfers> slots_;
  std::size_t count_ = kDefaultTransfers;
  // A slot that ended early in a stop is not started again while others are waited for.
  std::atomic<int> stops_{0};
};

}  // namespace upd
