// The form a run's server was found to name files in (UTF-8 or the code page's bytes),
// kept for the run's later requests. Several clients may share one, so a tree stored in the
// code page's bytes costs a run one miss, not one per client.
#pragma once

#include <atomic>

#include "common/gbk_unicode.h"

namespace upd {

class NameFormMemory {
 public:
  NameForm Get() const { return form_.load(); }
  void Keep(NameForm form) { form_.store(form); }
  // A new run starts from UTF-8 again.
  void Reset() { form_.store(NameForm::kUtf8); }

 private:
  std::atomic<NameForm> form_{NameForm::kUtf8};
};

}  // namespace upd
