#include "download/transfer_pool.h"

namespace upd {

CTransferPool::CTransferPool() {
  for (std::size_t i = 0; i < kMaxTransfers; ++i) {
    slots_[i] = std::make_unique<CDownloadFile>();
    slots_[i]->JoinShare(share_, static_cast<std::uint32_t>(i));
  }
}

bool CTransferPool::SetSlotCount(std::size_t count) {
  if (count == 0 || count > kMaxTransfers || AnyBusy()) return false;
  count_ = count;
  return true;
}

bool CTransferPool::AnyBusy() const {
  for (const auto& slot : slots_) {
    if (slot->IsBusy()) return true;
  }
  return false;
}

void CTransferPool::SetNotifyWindow(HWND window, UINT message) {
  for (auto& slot : slots_) slot->SetNotifyWindow(window, message);
}

void CTransferPool::SetTimeouts(DWORD send, DWORD receive, DWORD connect) {
  for (auto& slot : slots_) slot->SetTimeouts(send, receive, connect);
}

void CTransferPool::ApplyProxy(int launcherKind, const char* host, int port, const char* user,
                               const char* password) {
  for (auto& slot : slots_) slot->ApplyProxy(launcherKind, host, port, user, password);
}

bool CTransferPool::SelectProxy(const ProxySettings& preference, const char* url) {
  bool applied = true;
  for (auto& slot : slots_) applied = slot->SelectProxy(preference, url) && applied;
  return applied;
}

bool CTransferPool::SelectProxy(std::size_t slot, const ProxySettings& preference,
                                const char* url) {
  return slot < count_ && slots_[slot]->SelectProxy(preference, url);
}

void CTransferPool::SetDefaultFolder(const char* folder) {
  for (auto& slot : slots_) slot->SetDefaultFolder(folder);
}

void CTransferPool::SetLowSpeedRule(const LowSpeedRule& rule) {
  for (auto& slot : slots_) slot->SetLowSpeedRule(rule);
}

void CTransferPool::BeginRun() {
  for (auto& slot : slots_) slot->BeginRun();
}

void CTransferPool::EndRun() {
  for (auto& slot : slots_) slot->EndRun();
}

int CTransferPool::StartDownload(std::size_t slot, const char* url, int resumeAllowed,
                                 const char* localPath, DWORD startDelay, std::uint32_t sizeLimit) {
  if (slot >= count_ || stops_.load() != 0) return 0;
  return slots_[slot]->StartDownload(url, resumeAllowed, localPath, startDelay, sizeLimit);
}

int CTransferPool::StartFormDownload(std::size_t slot, const char* url, int resumeAllowed,
                                     DWORD startDelay, DecodeJob decode) {
  if (slot >= count_ || stops_.load() != 0) return 0;
  return slots_[slot]->StartFormDownload(url, resumeAllowed, startDelay, std::move(decode));
}

int CTransferPool::StopDownload() {
  ++stops_;
  // Every slot, not only the first count_: the count may have been lowered since they ran.
  for (auto& slot : slots_) slot->RequestStopDownload();
  int ended = 1;
  for (auto& slot : slots_) ended = slot->StopDownload() && ended ? 1 : 0;
  --stops_;
  return ended;
}

}  // namespace upd
