// The SHA-256 check of a verified release's downloads, a block at a time. The run's wait
// loop hashes the files that arrived while the worker fetches the next one, so the
// launcher's cancel and the progress records are looked at between blocks; the check after
// the downloads takes what is left. A refused file is logged and, when it is a download,
// deleted; a matching one gets sha256Checked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "env/update_log.h"
#include "index/file_record.h"
#include "index/release_check.h"

namespace upd {

enum class HashVerdict { kMatch, kRefused, kStopped };

class DownloadHashes {
 public:
  explicit DownloadHashes(UpdateLog& log) : log_(log) {}

  // Forgets the arrivals and closes the file in hand.
  void Clear();
  void Queue(FileRecord& record);
  // Hashes one block of the file in hand, taking the latest arrival when the hand is empty,
  // and judges the file once it is complete. False when there was nothing to hash.
  bool Advance();
  // Completes the file in hand as Advance would, then checks, in list order up to the first
  // refusal, every file of `files` that needs its update, did not fail and is not checked
  // yet; a refused one is deleted when `deleteRefused`. `stop` is asked before each block:
  // kStopped leaves the rest unjudged. Nothing stays queued or open afterwards.
  HashVerdict CheckRest(FileRecord* files, bool deleteRefused, const std::function<bool()>& stop);

 private:
  void Take(FileRecord& record);
  // One block of the file in hand; once it is complete, its verdict (the hand is then empty).
  std::optional<HashVerdict> StepInHand(bool deleteRefused);
  HashVerdict Judge(FileRecord& f, bool matches, bool deleteRefused);
  // The file in hand to its verdict; kMatch when the hand is empty.
  HashVerdict FinishInHand(bool deleteRefused, const std::function<bool()>& stop);

  UpdateLog& log_;
  std::vector<FileRecord*> arrived_;
  FileRecord* file_ = nullptr;
  std::unique_ptr<FileSha256Check> check_;
};

}  // namespace upd
