/*
 * Turns an index container on disk into its plain text: the container is read whole, decoded in
 * memory and written out. Every failure on the way, running out of memory included, ends in
 * UnpackIndexFile, which then deletes the text file and returns 0.
 */
#include <windows.h>

#include <new>
#include <string>

#include "common/win_handles.h"
#include "index/index_pack.h"

namespace upd {
namespace {

bool ReadWholeFile(const char* path, std::string* bytes) {
  UniqueHandle file(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return false;
  LARGE_INTEGER size;
  // Checked before the resize, so an oversized file is never loaded; an empty one counts as a
  // failure.
  if (!::GetFileSizeEx(file.Get(), &size) || size.QuadPart <= 0 ||
      static_cast<unsigned long long>(size.QuadPart) > kMaxIndexFileSize) {
    return false;
  }
  bytes->resize(static_cast<std::size_t>(size.QuadPart));
  DWORD got = 0;
  return ::ReadFile(file.Get(), bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr) &&
         got == bytes->size();
}

bool WriteWholeFile(const char* path, const std::string& bytes) {
  // CREATE_ALWAYS empties an earlier text at once, so a failed write leaves a partial file for
  // UnpackIndexFile to delete.
  UniqueHandle file(::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) return false;
  DWORD written = 0;
  return ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

bool Unpack(const char* containerPath, const char* textPath) {
  std::string text;
  {
    // The inner block frees the container's bytes before the text is written.
    std::string container;
    if (!ReadWholeFile(containerPath, &container)) return false;
    if (DecodeIndexContainer(container, &text) != ContainerStatus::kOk) return false;
  }
  return WriteWholeFile(textPath, text);
}

}  // namespace

int UnpackIndexFile(const char* containerPath, const char* textPath) {
  bool ok = false;
  try {
    ok = Unpack(containerPath, textPath);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // A later step reads whatever "index.txt" it finds: never leave a partial or old one.
  if (!ok) ::DeleteFileA(textPath);
  return ok ? 1 : 0;
}

}  // namespace upd
