// Patches and compressed forms in the file phase: which form of a file the run fetches, and
// the start of its download.
#include <cstdio>

#include "common/limits.h"
#include "common/text.h"
#include "index/crc32.h"
#include "index/file_crc.h"
#include "index/release_check.h"
#include "net/transfer_result.h"
#include "net/url_scheme.h"
#include "session/update_app.h"

namespace upd {
namespace {

// The client maps a patch's base and the result into its address space: larger files come
// whole, as the publisher makes no forms of them.
constexpr std::uint64_t kMaxFormFileSize = 512u * 1024 * 1024;

std::string InstalledPath(const FileRecord& r) {
  return std::string(TextOf(r.localPath)) + std::string(TextOf(r.fileName));
}

const ServedBytes& FormBytes(const FileRecord& r) {
  return r.route == TransferRoute::kPatch ? r.forms.patches[r.routePatch].patch
                                          : *r.forms.compressed;
}

}  // namespace

void CUpdateDLLApp::ChooseRoute(FileRecord& r) const {
  if (r.route != TransferRoute::kUndecided) return;
  r.route = TransferRoute::kWhole;
  if (r.forms.Empty() || r.fileSize > kMaxFormFileSize) return;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  if (!r.forms.patches.empty() && FileSizeAndCrc(InstalledPath(r).c_str(), &size, &crc) &&
      size <= kMaxFormFileSize) {
    std::optional<std::size_t> n = PatchFor(r.forms, size, crc, releaseVerified_);
    // A signed run patches only the copy the base's digest names: none is fetched for a copy
    // that merely shares its size and CRC.
    if (n && releaseVerified_ &&
        !FileMatchesSha256(r.forms.patches[*n].base.sha256, InstalledPath(r).c_str())) {
      n.reset();
    }
    if (n) {
      r.route = TransferRoute::kPatch;
      r.routePatch = *n;
      return;
    }
  }
  if (r.forms.compressed && (!releaseVerified_ || !r.forms.compressed->sha256.empty())) {
    r.route = TransferRoute::kCompressed;
  }
}

std::optional<bool> CUpdateDLLApp::StartFormDownload(std::size_t slot, FileRecord& r,
                                                     const char* server, DWORD delay) {
  ChooseRoute(r);
  if (r.route == TransferRoute::kWhole) return std::nullopt;
  char url[kMaxPath];
  const std::string name = FormName(r, TextOf(r.fileName));
  const std::string local = FormName(r, TextOf(r.downloadPath));
  // Room for the decoder's temporary name too; a path too long goes whole.
  if (!JoinAddress(url, {server, r.remotePath, name.c_str()}) || local.size() + 8 >= kMaxPath) {
    r.route = TransferRoute::kWhole;
    return std::nullopt;
  }
  DecodeJob job;
  job.input = local;
  job.listed = FormBytes(r);
  if (r.route == TransferRoute::kPatch) {
    job.reference = InstalledPath(r);
    job.base = r.forms.patches[r.routePatch].base;
  }
  job.output = TextOf(r.downloadPath);
  job.size = r.fileSize;
  job.crc = ParseCrcText(TextOf(r.crc));
  job.checkDigests = releaseVerified_;
  return pool_.StartFormDownload(slot, url, settings_.resumeFiles, delay, std::move(job)) != 0;
}

}  // namespace upd
