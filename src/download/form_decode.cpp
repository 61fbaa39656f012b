#include "download/form_decode.h"

#include <windows.h>

#include <vector>

#include "common/win_handles.h"
#include "env/cng_crypto.h"
#include "env/system_error.h"
#include "index/crc32.h"
#include "index/frame_decoder.h"
#include "index/release_check.h"
#include "index/release_signature.h"

namespace upd {
namespace {

constexpr const char* kPartSuffix = ".part";

DecodeOutcome Failed(std::string why) { return {DecodeResult::kFailed, std::move(why)}; }

bool SizeIs(HANDLE file, std::uint32_t size) {
  LARGE_INTEGER got;
  return ::GetFileSizeEx(file, &got) && got.QuadPart == static_cast<LONGLONG>(size);
}

bool DigestIs(const void* data, std::size_t size, const std::string& text) {
  std::optional<Sha256Digest> want = ParseSha256Text(text);
  std::uint8_t got[kCngSha256Size];
  return want && CngSha256Of(data, size, got) &&
         std::equal(got, got + kCngSha256Size, want->begin());
}

// A whole file mapped for reading or writing.
struct MappedFile {
  UniqueHandle mapping;
  UniqueView view;
};

bool Map(HANDLE file, std::uint32_t size, bool write, MappedFile* mapped) {
  mapped->mapping.Reset(::CreateFileMappingA(file, nullptr, write ? PAGE_READWRITE : PAGE_READONLY,
                                             0, size, nullptr));
  if (!mapped->mapping.IsValid()) return false;
  mapped->view.Reset(
      ::MapViewOfFile(mapped->mapping.Get(), write ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size));
  return mapped->view.IsValid();
}

// The base a patch applies to, mapped, when it is the one the index names.
std::optional<DecodeOutcome> MapBase(const DecodeJob& job, UniqueHandle* file, MappedFile* mapped) {
  file->Reset(::CreateFileA(job.reference.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file->IsValid())
    return Failed("the installed file cannot be opened: " + LastSystemErrorText());
  if (!SizeIs(file->Get(), job.base.size))
    return Failed("the installed file is not the patch's base");
  if (!Map(file->Get(), job.base.size, false, mapped)) {
    return Failed("the installed file cannot be mapped: " + LastSystemErrorText());
  }
  const void* bytes = mapped->view.Get();
  if (Crc32(0, bytes, job.base.size) != job.base.crc ||
      (job.checkDigests && !DigestIs(bytes, job.base.size, job.base.sha256))) {
    return Failed("the installed file is not the patch's base");
  }
  return std::nullopt;
}

// The temporary result, its full size on disk and mapped for writing.
std::optional<DecodeOutcome> MapResult(const std::string& path, std::uint32_t size,
                                       UniqueHandle* file, MappedFile* mapped) {
  // Writes into a mapping cannot report a full disk, so the room is asked for first.
  ULARGE_INTEGER free;
  const std::string folder = path.substr(0, path.find_last_of('\\') + 1);
  if (::GetDiskFreeSpaceExA(folder.empty() ? nullptr : folder.c_str(), &free, nullptr, nullptr) &&
      free.QuadPart < size) {
    return Failed("no room for the file on the disk");
  }
  file->Reset(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file->IsValid()) return Failed(path + " cannot be created: " + LastSystemErrorText());
  LARGE_INTEGER end;
  end.QuadPart = size;
  if (!::SetFilePointerEx(file->Get(), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file->Get())) {
    return Failed(path + " cannot take the file: " + LastSystemErrorText());
  }
  if (!Map(file->Get(), size, true, mapped)) {
    return Failed(path + " cannot be mapped: " + LastSystemErrorText());
  }
  return std::nullopt;
}

// Feeds the downloaded form to the decoder a block at a time; its CRC on the way.
DecodeOutcome Feed(const DecodeJob& job, HANDLE input, FrameDecoder& decoder,
                   const std::function<bool()>& stopped) {
  std::vector<char> block(kDecodeReadBlock);
  std::uint32_t crc = 0;
  std::uint32_t left = job.listed.size;
  while (left > 0) {
    if (stopped()) return {DecodeResult::kStopped, {}};
    const DWORD want = left < kDecodeReadBlock ? left : kDecodeReadBlock;
    DWORD got = 0;
    if (!::ReadFile(input, block.data(), want, &got, nullptr) || got != want) {
      return Failed("the downloaded form cannot be read: " + LastSystemErrorText());
    }
    crc = Crc32(crc, block.data(), got);
    left -= got;
    const FrameStatus status = decoder.Feed(block.data(), got);
    if (status != FrameStatus::kMore && status != FrameStatus::kDone) return Failed(decoder.Why());
  }
  if (crc != job.listed.crc) return Failed("the downloaded form's CRC differs");
  if (decoder.Finish() != FrameStatus::kDone) return Failed(decoder.Why());
  return {DecodeResult::kDone, {}};
}

}  // namespace

DecodeOutcome DecodeForm(const DecodeJob& job, const std::function<bool()>& stopped) {
  UniqueHandle input(::CreateFileA(job.input.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!input.IsValid())
    return Failed("the downloaded form cannot be opened: " + LastSystemErrorText());
  if (!SizeIs(input.Get(), job.listed.size)) return Failed("the downloaded form's size differs");
  if (job.checkDigests && !FileMatchesSha256(job.listed.sha256, job.input.c_str())) {
    return Failed("the downloaded form's SHA-256 differs");
  }
  UniqueHandle baseFile;
  MappedFile base;
  if (!job.reference.empty()) {
    if (std::optional<DecodeOutcome> fault = MapBase(job, &baseFile, &base)) return *fault;
  }
  const std::string part = job.output + kPartSuffix;
  UniqueHandle resultFile;
  MappedFile result;
  std::optional<DecodeOutcome> outcome = MapResult(part, job.size, &resultFile, &result);
  if (!outcome) {
    FrameDecoder decoder(base.view.Get(), job.reference.empty() ? 0 : job.base.size,
                         result.view.Get(), job.size);
    outcome = Feed(job, input.Get(), decoder, stopped);
  }
  if (outcome->result == DecodeResult::kDone && Crc32(0, result.view.Get(), job.size) != job.crc) {
    outcome = Failed("the rebuilt file's CRC differs from the index");
  }
  if (outcome->result == DecodeResult::kDone &&
      (!::FlushViewOfFile(result.view.Get(), 0) || !::FlushFileBuffers(resultFile.Get()))) {
    outcome = Failed(part + " cannot be written: " + LastSystemErrorText());
  }
  result.view.Reset();
  result.mapping.Reset();
  resultFile.Reset();
  if (outcome->result == DecodeResult::kDone &&
      !::MoveFileExA(part.c_str(), job.output.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    outcome = Failed(job.output + " cannot be replaced: " + LastSystemErrorText());
  }
  if (outcome->result != DecodeResult::kDone) ::DeleteFileA(part.c_str());
  return *outcome;
}

}  // namespace upd
