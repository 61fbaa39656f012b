// Turns a downloaded patch or compressed file into the file itself, on the download task's
// worker: the installed file a patch applies to is mapped (never copied), the result is
// written through a mapping of its temporary file, and every input is checked against the
// index first (size, CRC, and SHA-256 in signed runs), the result against the file's CRC.
// Memory stays at the decoder's few hundred KB; the address space holds the base and the
// result, which is why the publisher makes forms only of files up to 512 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "index/transfer_forms.h"

namespace upd {

// Reads of the downloaded form between two looks at the stop request.
constexpr std::uint32_t kDecodeReadBlock = 1024 * 1024;

struct DecodeJob {
  std::string input;      // the downloaded patch or compressed file
  ServedBytes listed;     // what the index says of it
  std::string reference;  // a patch's base: the installed file; empty for a compressed file
  ServedBytes base;       // what the index says the base is
  std::string output;     // the download path; written as "<output>.part", then renamed
  std::uint32_t size = 0;
  std::uint32_t crc = 0;
  bool checkDigests = false;  // signed run: the input's and the base's SHA-256 too
};

enum class DecodeResult { kDone, kStopped, kFailed };

struct DecodeOutcome {
  DecodeResult result = DecodeResult::kFailed;
  std::string why;  // for the log when it failed
};

// `stopped` is asked between blocks; a stop leaves no result and keeps the input.
DecodeOutcome DecodeForm(const DecodeJob& job, const std::function<bool()>& stopped);

}  // namespace upd
