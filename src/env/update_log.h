// The update log: programFolder + "log\update.log", one line per notable step, rolled over
// into a single ".old" file once it is larger than kLogRollOverSize.
#pragma once

#include <string_view>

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

 private:
  const char* programFolder_;
  bool enabled_ = true;
};

// The session's log, under Folders().programFolder.
UpdateLog& Log();

// Shorthand for Log().WriteLogLine(text, true).
int WriteLogLine(std::string_view text, bool withTimeStamp = true);

}  // namespace upd
