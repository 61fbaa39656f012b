// The launcher tool's progress line and result line: pure texts, drawn by launcher.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace upd::launcher {

// "38.9 MB", "512 B": 1024-based, one decimal from KB on.
std::string FormatBytes(std::uint64_t bytes);

// One transfer's line: name, bytes so far of the total, the rate the DLL measured, the bytes
// left and the time they take at that rate ("--:--" while the rate is 0). A total of 0 is a
// size the server did not give.
std::string ProgressLine(const std::string& name, std::uint32_t total, std::uint32_t received,
                         std::uint32_t bytesPerSecond);

// Redraws a line in place: a carriage return, the line, and blanks over what a longer
// previous line left. `previous` is the drawn length, updated.
std::string Redraw(const std::string& line, std::size_t& previous);

// Why a run failed, from the log lines it appended: the last line that is not one of the run's
// markers, its address, the build or a file that arrived. A descriptor's "could not be
// downloaded" line takes the transfer's own line before it as its detail.
std::string ReasonFromLog(std::string_view lines, std::string_view serverUrl);

// The run's last line: "result N: what it means (reason). What to do." `reason` (from the
// log, may be empty) says why the run failed; without a log the line says how to get it.
// `packageMode` says what "update finished" left of the packages.
std::string ResultLine(int result, const std::string& reason, bool logOn, int packageMode = 0);

}  // namespace upd::launcher
