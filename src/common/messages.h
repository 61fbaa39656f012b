// The Chinese texts the updater writes to its log, as bytes of the ANSI code page (GBK).
// Texts with %s are printf templates filled by their users.
#pragma once

namespace upd::msg {

extern const char kDownloadFileOk[];      // file name, download path
extern const char kDownloadFileFailed[];  // file name, download path
extern const char kInstallFilesFailed[];
extern const char kUpdateSucceeded[];
extern const char kRestartComputer[];
extern const char kLocalIndexCorrupt[];
extern const char kDownloadedIndexCorrupt[];
extern const char kFileMissingOrCorrupt[];  // path
extern const char kInstallFileOk[];         // source, target
extern const char kInstallFileOkRestart[];  // source, target
extern const char kInstallFileFailed[];     // source, target
extern const char kSelfUpdateOk[];
extern const char kSelfUpdateFailed[];
extern const char kIndexSectionRefused[];  // section, key

}  // namespace upd::msg
