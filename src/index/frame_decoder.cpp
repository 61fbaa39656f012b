#include "index/frame_decoder.h"

// The stable output buffer is what keeps the decoder from allocating a window of the file's
// size: the decoder reads back from the caller's buffer instead.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace upd {

FrameDecoder::FrameDecoder(const void* reference, std::size_t referenceSize, void* output,
                           std::size_t outputSize)
    : context_(ZSTD_createDCtx()), output_(output), outputSize_(outputSize) {
  ZSTD_DCtx* d = context_;
  if (!d) {
    Fail(FrameStatus::kNoMemory, "no memory for the decoder");
    return;
  }
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kMaxFrameWindowLog)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1)) ||
      (referenceSize > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(d, reference, referenceSize)))) {
    Fail(FrameStatus::kNoMemory, "the decoder refused its settings");
  }
}

FrameDecoder::~FrameDecoder() { ZSTD_freeDCtx(context_); }

FrameStatus FrameDecoder::Fail(FrameStatus status, std::string why) {
  status_ = status;
  why_ = std::move(why);
  return status_;
}

FrameStatus FrameDecoder::Feed(const void* data, std::size_t size) {
  if (status_ == FrameStatus::kDone && size > 0) {
    return Fail(FrameStatus::kCorrupt, "bytes after the end of the frame");
  }
  if (status_ != FrameStatus::kMore) return status_;
  ZSTD_inBuffer in = {data, size, 0};
  // The same buffer every call, as the stable-buffer mode requires.
  ZSTD_outBuffer out = {output_, outputSize_, produced_};
  // Each call consumes input or produces output, or says how much input it still needs.
  while (in.pos < in.size) {
    const std::size_t left = ZSTD_decompressStream(context_, &out, &in);
    produced_ = out.pos;
    if (ZSTD_isError(left)) {
      const ZSTD_ErrorCode code = ZSTD_getErrorCode(left);
      const FrameStatus status = code == ZSTD_error_dstSize_tooSmall    ? FrameStatus::kWrongSize
                                 : code == ZSTD_error_memory_allocation ? FrameStatus::kNoMemory
                                                                        : FrameStatus::kCorrupt;
      return Fail(status, std::string("zstd: ") + ZSTD_getErrorName(left));
    }
    if (left == 0) {
      if (produced_ != outputSize_) {
        return Fail(FrameStatus::kWrongSize, "the frame gives " + std::to_string(produced_) +
                                                 " bytes, not " + std::to_string(outputSize_));
      }
      status_ = FrameStatus::kDone;
      if (in.pos < in.size) return Fail(FrameStatus::kCorrupt, "bytes after the end of the frame");
      return status_;
    }
  }
  return status_;
}

FrameStatus FrameDecoder::Finish() {
  if (status_ == FrameStatus::kMore) return Fail(FrameStatus::kCorrupt, "the frame is cut short");
  return status_;
}

}  // namespace upd
