/*
 * Moves file data through unbuffered C streams and makes the folders that new files need.
 * CopyWholeFile ties the parts together: OpenFile, FileLength, SeekTo back to the start, then
 * CopyBytes, which passes each block through ReadExact and WriteExact. Positions live in the
 * streams, so the order of calls matters.
 */
#include "env/file_io.h"

#include <cerrno>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "common/text.h"

namespace upd {

// Only the first call sizes the buffer. Later calls return the same memory whatever they ask for,
// so callers must cap each block at size().
char* BlockBuffer::Reserve(std::uint64_t firstBlock) {
  if (data_ == nullptr) {
    constexpr std::size_t kPage = 4096;
    size_ = firstBlock < kCopyBlockSize ? static_cast<std::size_t>(firstBlock) : kCopyBlockSize;
    if (size_ == 0) size_ = 1;
    raw_.resize(size_ + kPage);
    // Distance to the next page boundary, 0 when already on one: a start 16 bytes past a page
    // gives 4096 - 16 = 4080. The extra page in raw_ leaves room for the largest skip, 4095.
    std::size_t skip = (kPage - reinterpret_cast<std::uintptr_t>(raw_.data()) % kPage) % kPage;
    data_ = raw_.data() + skip;
  }
  return data_;
}

UniqueStdFile OpenFile(const std::string& path, const char* mode) {
  UniqueStdFile file(std::fopen(path.c_str(), mode));
  // setvbuf must come before any other operation on the stream.
  if (file.IsValid()) std::setvbuf(file.Get(), nullptr, _IONBF, 0);
  return file;
}

bool SeekTo(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Leaves the position at the end of the file, so a caller that reads next must SeekTo first.
bool FileLength(std::FILE* file, std::uint64_t& length) {
#ifdef _WIN32
  if (_fseeki64(file, 0, SEEK_END) != 0) return false;
  long long end = _ftelli64(file);
#else
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  long long end = ftello(file);
#endif
  if (end < 0) return false;
  length = static_cast<std::uint64_t>(end);
  return true;
}

bool ReadExact(std::FILE* file, void* data, std::size_t size) {
  return size == 0 || std::fread(data, 1, size, file) == size;
}

bool WriteExact(std::FILE* file, const void* data, std::size_t size) {
  return size == 0 || std::fwrite(data, 1, size, file) == size;
}

bool CopyBytes(std::FILE* in, std::FILE* out, std::uint64_t count, BlockBuffer& buffer) {
  if (count == 0) return true;
  char* data = buffer.Reserve(count);
  while (count > 0) {
    // The buffer may be smaller from an earlier use: with 100 bytes, a count of 250 goes as 100,
    // 100 and 50.
    std::size_t block = count < buffer.size() ? static_cast<std::size_t>(count) : buffer.size();
    if (!ReadExact(in, data, block) || !WriteExact(out, data, block)) {
      return false;
    }
    count -= block;
  }
  return true;
}

bool FlushToDisk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

bool IsReadableFile(const std::string& path) {
  UniqueStdFile file = OpenFile(path, "rb");
  std::uint64_t length = 0;
  // A folder opens on some C libraries; it has no length there.
  return file.IsValid() && FileLength(file.Get(), length);
}

bool RemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool CopyWholeFile(const std::string& source, const std::string& target) {
  UniqueStdFile in = OpenFile(source, "rb");
  std::uint64_t length = 0;
  if (!in.IsValid() || !FileLength(in.Get(), length) || !SeekTo(in.Get(), 0)) return false;
  UniqueStdFile out = OpenFile(target, "wb");
  if (!out.IsValid()) return false;
  BlockBuffer buffer;
  bool ok = CopyBytes(in.Get(), out.Get(), length, buffer);
  // Release gives up ownership so that fclose runs here and its result counts. The file must be
  // closed before RemoveFile, as Windows refuses to delete it while this stream is open.
  ok = std::fclose(out.Release()) == 0 && ok;
  if (!ok) RemoveFile(target);
  return ok;
}

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

void MakeFolder(const std::string& path) {
#ifdef _WIN32
  _mkdir(path.c_str());
#else
  mkdir(path.c_str(), 0777);
#endif
}

}  // namespace

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
#ifdef _WIN32
  out += name;
#else
  // Names in the formats use "\"; a native build maps it to its own separator.
  for (std::size_t i = 0; i < name.size(); i += GbkCharLength(name, i)) {
    std::size_t n = GbkCharLength(name, i);
    if (n == 1 && name[i] == '\\') {
      out += '/';
    } else {
      out.append(name.substr(i, n));
    }
  }
#endif
  return out;
}

void CreateParentFolders(const std::string& path, std::size_t keep) {
  // Walk whole characters: a GBK trail byte may be 0x5C and is no separator.
  for (std::size_t i = 0; i < path.size(); i += GbkCharLength(path, i)) {
    // With "C:\app\data\a.pak" and keep 7, the separators at 2 and 6 are skipped and the one at 11
    // makes "C:\app\data"; the last component is not created.
    if (i > keep && GbkCharLength(path, i) == 1 && IsSep(path[i])) MakeFolder(path.substr(0, i));
  }
}

}  // namespace upd
