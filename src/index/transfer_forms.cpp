#include "index/transfer_forms.h"

#include <cstdio>

#include "index/release_signature.h"

namespace upd {
namespace {

constexpr std::size_t kMaxDecimalDigits = 10;  // 4294967295
constexpr std::size_t kPatchFieldsUnsigned = 4;
constexpr std::size_t kPatchFieldsSigned = 6;
constexpr std::size_t kCompressedFieldsUnsigned = 2;
constexpr std::size_t kCompressedFieldsSigned = 3;
// More fields than any form has: a longer list is refused without being split further.
constexpr std::size_t kMaxFields = kPatchFieldsSigned + 1;

// The value split at ","; none when it has more than kMaxFields fields.
std::optional<std::vector<std::string_view>> Fields(std::string_view value) {
  std::vector<std::string_view> fields;
  while (fields.size() < kMaxFields) {
    std::size_t comma = value.find(',');
    fields.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    value.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// Decimal digits only, 32 bits.
std::optional<std::uint32_t> ParseUint32(std::string_view text) {
  if (text.empty() || text.size() > kMaxDecimalDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Size (not 0) and CRC from two fields, with the digest when `sha` is given.
bool ParseServed(std::string_view size, std::string_view crc, const std::string_view* sha,
                 ServedBytes* out) {
  std::optional<std::uint32_t> s = ParseUint32(size);
  std::optional<std::uint32_t> c = ParseUint32(crc);
  if (!s || !c || *s == 0) return false;
  out->size = *s;
  out->crc = *c;
  if (sha) {
    if (!ParseSha256Text(*sha)) return false;
    out->sha256 = std::string(*sha);
  }
  return true;
}

std::string FormatServed(const ServedBytes& b) {
  return std::to_string(b.size) + "," + std::to_string(b.crc);
}

}  // namespace

std::string PatchKey(std::size_t n) { return kPatchKeyPrefix + std::to_string(n); }

std::optional<FilePatch> ParsePatchValue(std::string_view value) {
  std::optional<std::vector<std::string_view>> f = Fields(value);
  if (!f || (f->size() != kPatchFieldsUnsigned && f->size() != kPatchFieldsSigned)) {
    return std::nullopt;
  }
  const bool signedForm = f->size() == kPatchFieldsSigned;
  FilePatch patch;
  if (!ParseServed((*f)[0], (*f)[1], signedForm ? &(*f)[4] : nullptr, &patch.base) ||
      !ParseServed((*f)[2], (*f)[3], signedForm ? &(*f)[5] : nullptr, &patch.patch)) {
    return std::nullopt;
  }
  return patch;
}

std::optional<ServedBytes> ParseCompressedValue(std::string_view value) {
  std::optional<std::vector<std::string_view>> f = Fields(value);
  if (!f || (f->size() != kCompressedFieldsUnsigned && f->size() != kCompressedFieldsSigned)) {
    return std::nullopt;
  }
  ServedBytes served;
  const bool signedForm = f->size() == kCompressedFieldsSigned;
  if (!ParseServed((*f)[0], (*f)[1], signedForm ? &(*f)[2] : nullptr, &served)) {
    return std::nullopt;
  }
  return served;
}

std::string FormatPatchValue(const FilePatch& patch) {
  std::string text = FormatServed(patch.base) + "," + FormatServed(patch.patch);
  if (!patch.base.sha256.empty() && !patch.patch.sha256.empty()) {
    text += "," + patch.base.sha256 + "," + patch.patch.sha256;
  }
  return text;
}

std::string FormatCompressedValue(const ServedBytes& compressed) {
  std::string text = FormatServed(compressed);
  if (!compressed.sha256.empty()) text += "," + compressed.sha256;
  return text;
}

TransferForms ReadTransferForms(ProfileReader& ini, const std::string& section) {
  TransferForms forms;
  for (std::size_t n = 1; n <= kMaxPatchesPerFile; ++n) {
    const std::string value = ini.String(section, PatchKey(n).c_str(), "", kTransferFormTextSize);
    if (value.empty()) break;
    if (std::optional<FilePatch> patch = ParsePatchValue(value)) forms.patches.push_back(*patch);
  }
  const std::string compressed = ini.String(section, kCompressedKey, "", kTransferFormTextSize);
  if (!compressed.empty()) forms.compressed = ParseCompressedValue(compressed);
  return forms;
}

std::optional<std::size_t> PatchFor(const TransferForms& forms, std::uint64_t size,
                                    std::uint32_t crc, bool needDigests) {
  for (std::size_t n = 0; n < forms.patches.size(); ++n) {
    const FilePatch& p = forms.patches[n];
    if (p.base.size == size && p.base.crc == crc && (!needDigests || !p.patch.sha256.empty())) {
      return n;
    }
  }
  return std::nullopt;
}

std::string PatchFileName(std::string_view fileName, std::uint32_t baseCrc) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(baseCrc));
  return std::string(fileName) + "." + hex + kPatchSuffix;
}

std::string CompressedFileName(std::string_view fileName) {
  return std::string(fileName) + kCompressedSuffix;
}

}  // namespace upd
