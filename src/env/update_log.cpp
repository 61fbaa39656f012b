#include "env/update_log.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "common/limits.h"
#include "common/text.h"
#include "common/win_handles.h"
#include "env/local_folders.h"

namespace upd {
namespace {

UniqueHandle OpenLog(const char* path, DWORD disposition) {
  return UniqueHandle(::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string BuildLine(std::string_view text, bool withTimeStamp) {
  std::string line;
  if (withTimeStamp) {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    // "09:05:03 " takes 9 characters and a terminator.
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", now.wHour, now.wMinute, now.wSecond);
    line = stamp;
  }
  line.append(text);
  line.append("\r\n");
  return line;
}

}  // namespace

void UpdateLog::Hold(bool held) {
  std::lock_guard<std::mutex> hold(lock_);
  held_ = held;
  if (!held) file_.Reset();
}

int UpdateLog::WriteLogLine(std::string_view text, bool withTimeStamp) {
  if (!enabled_) return 1;
  char path[kMaxPath] = {};
  if (!CopyText(path, TextOf(programFolder_, kMaxPath)) || !AppendText(path, "log\\update.log")) {
    return 0;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // The folder text may change between lines (a new Init): the file follows it.
  if (file_.IsValid() && filePath_ != path) file_.Reset();
  if (!file_.IsValid()) {
    file_ = OpenLog(path, OPEN_ALWAYS);
    if (!file_.IsValid()) {
      // A client installed without its "log" folder still gets a log.
      std::string folder(TextOf(programFolder_, kMaxPath));
      ::CreateDirectoryA((folder + "log").c_str(), nullptr);
      file_ = OpenLog(path, OPEN_ALWAYS);
      if (!file_.IsValid()) return 0;
    }
    filePath_ = path;
  }

  LARGE_INTEGER size;
  if (::GetFileSizeEx(file_.Get(), &size) && size.QuadPart > kLogRollOverSize) {
    file_.Reset();
    std::string old = std::string(path) + ".old";
    // The copy is best effort: the log is started anew either way so it cannot grow on.
    ::CopyFileA(path, old.c_str(), FALSE);
    ::DeleteFileA(path);
    file_ = OpenLog(path, CREATE_ALWAYS);
    if (!file_.IsValid()) return 0;
  }

  std::string line = BuildLine(text, withTimeStamp);
  ::SetFilePointer(file_.Get(), 0, nullptr, FILE_END);
  DWORD written = 0;
  ::WriteFile(file_.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (!held_) file_.Reset();
  return 1;
}

UpdateLog& Log() {
  static UpdateLog log(Folders().programFolder);
  return log;
}

int WriteLogLine(std::string_view text, bool withTimeStamp) {
  return Log().WriteLogLine(text, withTimeStamp);
}

}  // namespace upd
