// The tests that decide whether one file of the index needs updating.
#pragma once

#include <cstdint>
#include <string_view>

#include "index/file_record.h"

namespace upd {

// 1 when the "year.month.day" version text is later than the local date of the file's last
// modification, or when the file's status cannot be read; else 0.
int FileOlderThanVersion(const char* path, std::string_view version);

// The per-file test of the index processing: the "Belong" mask (`belongText`, read from its
// right end for `installedVersion`), "CheckVersionMethod", presence, date and CRC. Sets and
// returns the record's needUpdate; sets its belong.
int NeedsUpdate(FileRecord& record, std::string_view belongText, std::int32_t installedVersion);

// An update package the chain wants: needed unless its downloadPath (set first) already holds
// it with the right CRC.
int PackageNeedsUpdate(FileRecord& record);

}  // namespace upd
