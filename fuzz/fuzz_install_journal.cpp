// The installation journal as a crash or a damaged disk may leave it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "install/install_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  upd::InstallJournal journal;
  if (upd::DecodeJournal(input, journal)) {
    // What was accepted encodes to a journal that reads back the same.
    std::string again = upd::EncodeJournal(journal);
    upd::InstallJournal second;
    if (!upd::DecodeJournal(again, second) || upd::EncodeJournal(second) != again) {
      __builtin_trap();
    }
  }
  return 0;
}
