// The form a run's servers were found to name files in (UTF-8 or the code page's bytes),
// kept for the run's later requests. Several clients may share one, so a tree stored in the
// code page's bytes costs a run one miss, not one per client.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

// The same for FTP, by server: a session chooses its form from the server's features, but
// what one session learnt by a miss (the disk holds the other form) serves the later ones.
class LearntNameForms {
 public:
  std::optional<NameForm> For(const std::string& server) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = forms_.find(server);
    return found == forms_.end() ? std::nullopt : std::optional<NameForm>(found->second);
  }
  void Learn(const std::string& server, NameForm form) {
    std::lock_guard<std::mutex> hold(lock_);
    forms_[server] = form;
  }
  void Forget() {
    std::lock_guard<std::mutex> hold(lock_);
    forms_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, NameForm> forms_;
};

}  // namespace upd
