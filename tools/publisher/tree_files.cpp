/*
 * Disk access for server trees, reporting failure by return value, with a reason text from the two
 * readers. The signature reader builds on the capped whole-file read and then parses the text,
 * leaving key and name checks to its caller.
 */
#include "tree_files.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "index/file_crc.h"
#include "native_names.h"

namespace upd::publisher {
namespace fs = std::filesystem;

bool ReadAll(const fs::path& path, std::uintmax_t cap, std::string* bytes, std::string* why) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    *why = "missing or unreadable";
    return false;
  }
  // Checked before reading, so an oversized file is never loaded; a file of exactly `cap` bytes
  // passes.
  if (size > cap) {
    *why = "larger than " + std::to_string(cap) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit, so it ends here with `bytes` empty.
  if (!in.good() && !in.eof()) {
    *why = "cannot be read";
    return false;
  }
  return true;
}

bool WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the test
  // below.
  out.close();
  return !out.fail();
}

bool CrcOf(const fs::path& path, std::uint32_t* crc) {
  std::uint64_t size = 0;
  return FileSizeAndCrc(Native(path).c_str(), &size, crc);
}

bool ReadSignature(const fs::path& tree, const std::string& name, std::string* text,
                   ReleaseSignature* signature, std::string* why) {
  const fs::path path = tree / PathOf(name + std::string(kSignatureSuffix));
  std::error_code ec;
  // Tested apart from ReadAll because Verify compares the reason with exactly "missing" to word
  // its report.
  if (!fs::exists(path, ec)) {
    *why = "missing";
    return false;
  }
  if (!ReadAll(path, kMaxSignatureFileSize, text, why)) return false;
  const SignatureStatus status = ParseReleaseSignature(*text, signature);
  if (status != SignatureStatus::kOk) *why = SignatureStatusText(status);
  return status == SignatureStatus::kOk;
}

}  // namespace upd::publisher
