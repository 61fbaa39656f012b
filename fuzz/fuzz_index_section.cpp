// Values of a downloaded index's file section, through the rules that turn them into
// record fields: install method lists, version dates, "Belong" masks, "RemotePath".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "env/path_rules.h"
#include "index/file_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);

  // A list the index reader accepts names only packages the path validator accepts.
  if (upd::MethodListIsSafe(value)) {
    upd::ForEachMethodItem(value, [](const upd::MethodItem& item) {
      if (item.hasName && (!item.nameClosed || !upd::IsSafeRelativeName(item.name))) {
        __builtin_trap();
      }
      return true;
    });
  }

  upd::VersionDate date = upd::ParseVersionDate(value);
  if (date.year < 0 || date.month < 0 || date.day < 0) __builtin_trap();
  for (std::int32_t v : {0, 1, static_cast<std::int32_t>(size), INT32_MAX, INT32_MIN}) {
    upd::MaskSelects(value, v);
  }
  if (upd::RemotePathValue(value).size() > value.size()) __builtin_trap();
  return 0;
}
