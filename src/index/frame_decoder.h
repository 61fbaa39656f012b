// Decodes one zstd frame (a patch or a compressed file) straight into a caller's buffer of the
// result's exact size, with an optional reference the frame's matches may reach into (the
// installed file a patch was made against). Input comes in pieces of any size; neither the
// reference nor the result is copied, so memory stays at the decoder's own few hundred KB
// however large the file. Platform-free: the caller maps or allocates the buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ZSTD_DCtx_s;

namespace upd {

// Windows up to 1 GiB: what a 32-bit process can address beside the file it rebuilds.
constexpr int kMaxFrameWindowLog = 30;

enum class FrameStatus {
  kMore,       // the frame goes on: feed more
  kDone,       // the frame ended with exactly the expected bytes
  kCorrupt,    // not a zstd frame, damaged, or bytes after its end
  kWrongSize,  // the frame's result is not the expected size
  kNoMemory,
};

class FrameDecoder {
 public:
  // `output` receives exactly `outputSize` bytes; `reference` may be null (size 0).
  FrameDecoder(const void* reference, std::size_t referenceSize, void* output,
               std::size_t outputSize);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // The next piece of the frame. kMore while the frame is not complete; once it is, kDone (or
  // the fault). After a fault every call returns it again.
  FrameStatus Feed(const void* data, std::size_t size);
  // After the last piece: kDone when the frame was complete, else its fault.
  FrameStatus Finish();
  // What went wrong, for the log; empty after kDone.
  const std::string& Why() const { return why_; }
  std::size_t Produced() const { return produced_; }

 private:
  FrameStatus Fail(FrameStatus status, std::string why);

  ZSTD_DCtx_s* context_ = nullptr;
  void* output_ = nullptr;
  std::size_t outputSize_ = 0;
  std::size_t produced_ = 0;
  FrameStatus status_ = FrameStatus::kMore;
  std::string why_;
};

}  // namespace upd
