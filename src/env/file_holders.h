// Which programs hold a file open, as far as the system's Restart Manager can tell, for the
// log line of a file that cannot be replaced.
#pragma once

#include <string>

namespace upd {

// "name (process id), ..." of the programs holding `path` open; empty when none is known or
// the system cannot tell (no Restart Manager, as on older systems and some emulators).
std::string ProgramsHoldingFile(const std::string& path);

}  // namespace upd
