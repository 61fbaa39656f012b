// The update log: programFolder + "log\update.log", one line per notable step, rolled over
// into a single ".old" file once it is larger than kLogRollOverSize.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/win_handles.h"

namespace upd {

class UpdateLog {
 public:
  // `programFolder` is the folder text the log lives under (read at every line).
  explicit UpdateLog(const char* programFolder) : programFolder_(programFolder) {}

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool IsEnabled() const { return enabled_; }

  // Appends `text` (written as it is, never as a format) and CR LF, after "hh:mm:ss " of the
  // local time when `withTimeStamp`, creating the "log" folder when it is missing. Returns 1
  // when written or when the log is off, 0 when the file could not be opened.
  int WriteLogLine(std::string_view text, bool withTimeStamp);

  // While held (a run: a line or two per file), the file stays open between lines instead of
  // being opened for each; letting go closes it, as it is between runs.
  void Hold(bool held);

 private:
  const char* programFolder_;
  bool enabled_ = true;
  // Lines come from the session's thread and from the download worker's.
  std::mutex lock_;
  bool held_ = false;
  UniqueHandle file_;
  std::string filePath_;  // the path file_ was opened with
};

// Holds a log for its scope.
class LogHold {
 public:
  explicit LogHold(UpdateLog& log) : log_(log) { log_.Hold(true); }
  ~LogHold() { log_.Hold(false); }
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

 private:
  UpdateLog& log_;
};

// The session's log, under Folders().programFolder.
UpdateLog& Log();

// Shorthand for Log().WriteLogLine(text, true).
int WriteLogLine(std::string_view text, bool withTimeStamp = true);

}  // namespace upd
