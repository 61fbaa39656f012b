// The first line of a directory listing, as a server sends it on the data connection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ftp/ftp_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const upd::ListClock clock{1700000000, 2024};
  std::uint32_t fileSize = 0;
  std::int64_t time = 0;
  upd::ParseListLine(input, clock, fileSize, time);
  // A valid date lies within the clock's year (give or take a day of time zone).
  std::int64_t date = upd::ParseListDate(input, clock);
  if (date != clock.now && (date < 1704067200 - 86400 || date > 1735689600 + 86400)) {
    __builtin_trap();
  }
  return 0;
}
