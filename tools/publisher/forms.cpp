/*
 * Builds and checks the zstd frames that let a client fetch less than a whole file. WriteForms
 * encodes a patch against each usable earlier copy and, on request, a compressed frame; Keep drops
 * those that save too little, writes the others and returns what the index will list. CheckForms
 * goes the other way: it reads the listed frames back, compares them with the index, finds each
 * patch's base among the earlier copies and decodes. Both build a patch's name from the served
 * file's name and the base's CRC, so a change of naming must reach both.
 */
#include "forms.h"

#include <zstd.h>

#include <set>
#include <system_error>

#include "index/crc32.h"
#include "index/frame_decoder.h"
#include "index/release_signature.h"
#include "native_names.h"
#include "sign.h"
#include "tree_files.h"

namespace upd::publisher {
namespace fs = std::filesystem;
namespace {

// zstd takes no window log below 10, so everything up to 1024 bytes gets a 1 KiB window.
constexpr int kMinWindowLog = 10;

// The smallest window that spans `bytes`; 0 when even the largest the client takes does not.
int WindowLogFor(std::uint64_t bytes) {
  for (int log = kMinWindowLog; log <= kMaxFrameWindowLog; ++log) {
    // Takes the first power of two not below `bytes`: 1024 gives 10, 1025 gives 11.
    if ((std::uint64_t{1} << log) >= bytes) return log;
  }
  return 0;
}

struct CContextDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// An empty text means the hash failed; Keep and WriteForms test for that and drop the form.
std::string Sha256TextOf(std::string_view bytes) {
  Sha256Stream hash;
  Sha256Digest digest;
  if (!hash.Add(bytes.data(), bytes.size()) || !hash.Finish(&digest)) return {};
  return HexText(digest);
}

// The form's bytes and digests, when it is small enough to keep and lands in the tree.
std::optional<ServedBytes> Keep(const std::string& frame, std::uint64_t fileSize,
                                std::uint64_t keptPercent, const fs::path& path, bool hash) {
  // Multiplied out to avoid a rounding division: at 50 percent of a 1000-byte file, a frame of 500
  // bytes stays and one of 501 goes. An empty file keeps no form.
  if (frame.size() * 100 > fileSize * keptPercent) return std::nullopt;
  ServedBytes served;
  served.size = static_cast<std::uint32_t>(frame.size());
  served.crc = Crc32(0, frame.data(), frame.size());
  if (hash && (served.sha256 = Sha256TextOf(frame)).empty()) return std::nullopt;
  // A failed write may leave part of a frame, so the path is removed; the error code keeps a
  // failed removal from throwing.
  if (!WriteAll(path, frame)) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::nullopt;
  }
  return served;
}

// The form's bytes when they are its listed ones; else the fault.
std::optional<std::string> ReadForm(const fs::path& path, const ServedBytes& listed, bool hash,
                                    std::string* why) {
  std::string bytes;
  const std::string name = Native(path.filename());
  if (!ReadAll(path, kMaxPatchedFileSize, &bytes, why)) {
    *why = name + ": " + *why;
    return std::nullopt;
  }
  // The size is compared first, so the CRC is computed only for a form of the right length.
  if (bytes.size() != listed.size || Crc32(0, bytes.data(), bytes.size()) != listed.crc) {
    *why = name + ": size or CRC differs from the index";
    return std::nullopt;
  }
  // The listed text must parse before it is dereferenced, so the order of these tests matters.
  // Digests are compared, not their texts.
  if (hash && (listed.sha256.empty() || !ParseSha256Text(listed.sha256) ||
               *ParseSha256Text(listed.sha256) != *ParseSha256Text(Sha256TextOf(bytes)))) {
    *why = name + ": SHA-256 missing or differs from the index";
    return std::nullopt;
  }
  return bytes;
}

// The earlier copy whose bytes are the patch's base.
std::optional<std::string> FindBase(const std::vector<fs::path>& earlier, const ServedBytes& base) {
  for (const fs::path& path : earlier) {
    std::error_code ec;
    // The size test spares reading copies that cannot match. On an error file_size gives the
    // largest uintmax_t, which no 32-bit listed size equals.
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != base.size) continue;
    std::string bytes, why;
    if (ReadAll(path, kMaxPatchedFileSize, &bytes, &why) &&
        Crc32(0, bytes.data(), bytes.size()) == base.crc) {
      return bytes;
    }
  }
  return std::nullopt;
}

}  // namespace

// For a patch, callers pass result and base together: 20 MiB against a 20 MiB base is 40 MiB and
// gets kLargeFileLevel, while the same file compressed alone gets kHighLevel.
int LevelFor(std::uint64_t bytes) {
  return bytes <= kHighLevelBytes ? kHighLevel : kLargeFileLevel;
}

std::vector<std::string> CheckForms(const TransferForms& forms, const fs::path& served,
                                    const std::vector<fs::path>& earlier, std::uint32_t size,
                                    std::uint32_t crc, bool hash) {
  std::vector<std::string> faults;
  const std::string name = Native(served.filename());
  for (const FilePatch& patch : forms.patches) {
    const fs::path path = served.parent_path() / PathOf(PatchFileName(name, patch.base.crc));
    std::string why;
    std::optional<std::string> frame = ReadForm(path, patch.patch, hash, &why);
    if (!frame) {
      faults.push_back(why);
      continue;
    }
    // No `continue` here: the fault is noted and the patch is still decoded, so one run reports
    // both kinds of fault.
    if (hash && !ParseSha256Text(patch.base.sha256)) {
      faults.push_back(Native(path.filename()) + ": base SHA-256 missing in a signed tree");
    }
    std::optional<std::string> base = FindBase(earlier, patch.base);
    if (!base) {
      faults.push_back(Native(path.filename()) +
                       ": its base is in no earlier version of the tree; it cannot be checked");
      continue;
    }
    why = CheckFrame(*frame, *base, size, crc);
    if (!why.empty()) faults.push_back(Native(path.filename()) + ": " + why);
  }
  if (forms.compressed) {
    const fs::path path = served.parent_path() / PathOf(CompressedFileName(name));
    std::string why;
    std::optional<std::string> frame = ReadForm(path, *forms.compressed, hash, &why);
    if (frame) why = CheckFrame(*frame, {}, size, crc);
    // ReadForm's reason already begins with the file name and CheckFrame's does not, so the name
    // is added only when the frame was read.
    if (!why.empty()) faults.push_back(frame ? Native(path.filename()) + ": " + why : why);
  }
  return faults;
}

std::optional<std::string> EncodeFrame(std::string_view data, std::string_view reference,
                                       int level) {
  const bool patch = !reference.empty();
  // The window covers both sizes because the result's last byte may still copy from the base's
  // first. Without a reference the value goes unused and zstd picks the window from the level.
  const int windowLog = WindowLogFor(std::uint64_t{data.size()} + reference.size());
  if (patch && windowLog == 0) return std::nullopt;
  std::unique_ptr<ZSTD_CCtx, CContextDeleter> c(ZSTD_createCCtx());
  if (!c) return std::nullopt;
  ZSTD_CCtx* cc = c.get();
  auto set = [&](ZSTD_cParameter p, int v) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cc, p, v));
  };
  // A patch's matches lie anywhere in the old file: long-distance matching finds them across
  // the whole window, as zstd's own "patch from" mode does.
  if (!set(ZSTD_c_compressionLevel, level) || !set(ZSTD_c_contentSizeFlag, 1) ||
      !set(ZSTD_c_checksumFlag, 0) ||
      (patch &&
       (!set(ZSTD_c_windowLog, windowLog) || !set(ZSTD_c_enableLongDistanceMatching, 1))) ||
      (patch && ZSTD_isError(ZSTD_CCtx_refPrefix(cc, reference.data(), reference.size())))) {
    return std::nullopt;
  }
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  // zstd refers to the prefix without copying it, so `reference` must stay alive until this call
  // returns. The buffer has the worst-case size, so one call completes the frame.
  const std::size_t n = ZSTD_compress2(cc, frame.data(), frame.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return std::nullopt;
  frame.resize(n);
  return frame;
}

std::string CheckFrame(std::string_view frame, std::string_view reference, std::uint32_t size,
                       std::uint32_t crc) {
  std::string result(size, '\0');
  FrameDecoder decoder(reference.data(), reference.size(), result.data(), result.size());
  decoder.Feed(frame.data(), frame.size());
  // Feed's outcome is not looked at; Finish gives the verdict for the whole frame. An empty return
  // from this function means the frame passed.
  if (decoder.Finish() != FrameStatus::kDone) return decoder.Why();
  const std::uint32_t got = Crc32(0, result.data(), result.size());
  if (got != crc) return "gives CRC " + std::to_string(got) + ", not " + std::to_string(crc);
  return {};
}

TransferForms WriteForms(const FormsRequest& request, std::string_view data, std::uint32_t crc) {
  TransferForms forms;
  const std::uint64_t size = data.size();
  const std::string name = Native(request.served.filename());
  {
    std::set<std::uint32_t> bases;
    for (const EarlierCopy& copy : request.earlier) {
      // Counts patches kept, not copies tried, so a dropped patch leaves room for an older base.
      // As the list runs newest first, the newest bases win.
      if (forms.patches.size() == kMaxPatchesPerFile) break;
      std::string old, why;
      // An empty base has to be skipped: EncodeFrame takes an empty reference as a request for
      // plain compression.
      if (!ReadAll(copy.path, kMaxPatchedFileSize, &old, &why) || old.empty()) continue;
      const std::uint32_t oldCrc = Crc32(0, old.data(), old.size());
      // The same old bytes in two versions need one patch; the same file needs none.
      if (oldCrc == crc || !bases.insert(oldCrc).second) continue;
      std::optional<std::string> frame = EncodeFrame(data, old, LevelFor(size + old.size()));
      if (!frame) continue;
      FilePatch patch;
      patch.base.size = static_cast<std::uint32_t>(old.size());
      patch.base.crc = oldCrc;
      if (request.hash && (patch.base.sha256 = Sha256TextOf(old)).empty()) continue;
      const fs::path path = request.served.parent_path() / PathOf(PatchFileName(name, oldCrc));
      if (std::optional<ServedBytes> kept =
              Keep(*frame, size, kPatchKeptPercent, path, request.hash)) {
        patch.patch = *kept;
        forms.patches.push_back(patch);
      }
    }
  }
  if (request.compress) {
    if (std::optional<std::string> frame = EncodeFrame(data, {}, LevelFor(size))) {
      const fs::path path = request.served.parent_path() / PathOf(CompressedFileName(name));
      forms.compressed = Keep(*frame, size, kCompressedKeptPercent, path, request.hash);
    }
  }
  return forms;
}

}  // namespace upd::publisher
