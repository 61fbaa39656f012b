#include "session/download_hashes.h"

#include <windows.h>

#include <string>

namespace upd {

void DownloadHashes::Clear() {
  arrived_.clear();
  check_.reset();
  file_ = nullptr;
}

void DownloadHashes::Queue(FileRecord& record) { arrived_.push_back(&record); }

void DownloadHashes::Take(FileRecord& record) {
  file_ = &record;
  check_ = std::make_unique<FileSha256Check>(record.sha256, record.downloadPath);
}

HashVerdict DownloadHashes::Judge(FileRecord& f, bool matches, bool deleteRefused) {
  if (matches) {
    f.sha256Checked = 1;
    return HashVerdict::kMatch;
  }
  // A record without a usable digest was never compared: say which of the two it was.
  std::string why = " differs from the SHA-256 of the signed index";
  if (f.sha256[0] == '\0') {
    why = ": the signed index gives it no " + std::string(kSha256Key) + " key";
  } else if (!ParseSha256Text(f.sha256)) {
    why = ": its " + std::string(kSha256Key) + " in the signed index is no SHA-256";
  }
  log_.WriteLogLine(std::string(f.downloadPath) + why, true);
  if (deleteRefused) ::DeleteFileA(f.downloadPath);
  return HashVerdict::kRefused;
}

std::optional<HashVerdict> DownloadHashes::StepInHand(bool deleteRefused) {
  if (check_->Step()) return std::nullopt;
  const bool matches = check_->Matches();
  // Closed before a refused file is deleted.
  check_.reset();
  FileRecord& f = *file_;
  file_ = nullptr;
  return Judge(f, matches, deleteRefused);
}

bool DownloadHashes::Advance() {
  if (!check_) {
    if (arrived_.empty()) return false;
    Take(*arrived_.back());
    arrived_.pop_back();
  }
  StepInHand(true);
  return true;
}

HashVerdict DownloadHashes::FinishInHand(bool deleteRefused, const std::function<bool()>& stop) {
  while (check_) {
    if (stop()) return HashVerdict::kStopped;
    if (std::optional<HashVerdict> verdict = StepInHand(deleteRefused)) return *verdict;
  }
  return HashVerdict::kMatch;
}

HashVerdict DownloadHashes::CheckRest(FileRecord* files, bool deleteRefused,
                                      const std::function<bool()>& stop) {
  arrived_.clear();
  // The file in hand is an arrival, judged as the wait loop judges one: a refused one is
  // deleted, and the list below fails the run on it.
  if (FinishInHand(true, stop) == HashVerdict::kStopped) {
    Clear();
    return HashVerdict::kStopped;
  }
  for (FileRecord* f = files; f; f = f->next.get()) {
    if (!f->needUpdate || f->downloadState == kDownloadFailed || f->sha256Checked) continue;
    Take(*f);
    const HashVerdict verdict = FinishInHand(deleteRefused, stop);
    if (verdict != HashVerdict::kMatch) {
      // A stop leaves the file in hand.
      Clear();
      return verdict;
    }
  }
  return HashVerdict::kMatch;
}

}  // namespace upd
