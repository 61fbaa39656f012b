// An InstallFs that fails on demand, for power-cut and refusal tests of a switch.
#pragma once

#include <string>
#include <string_view>

#include "install/staged_install.h"

namespace upd::test {

// The real calls, with a budget: after `budget` calls the power is cut and every later call
// has no effect, so the files are what a crash at that moment leaves. With `refuse` only the
// call of that number fails and the others go on. `copies` makes renames out of the download
// folder fail, as across volumes.
class FaultFs : public InstallFs {
 public:
  int budget = -1;
  int refuse = -1;
  bool copies = false;
  std::string downloads;
  int calls = 0;

  bool Move(const std::string& from, const std::string& to, bool replace) override {
    if (copies && from.compare(0, downloads.size(), downloads) == 0 &&
        to.compare(0, downloads.size(), downloads) != 0) {
      return Spend() && false;
    }
    return Spend() && InstallFs::Move(from, to, replace);
  }
  bool CopyFlushed(const std::string& from, const std::string& to) override {
    return Spend() && InstallFs::CopyFlushed(from, to);
  }
  bool Flush(const std::string& path) override { return Spend() && InstallFs::Flush(path); }
  bool Remove(const std::string& path) override { return Spend() && InstallFs::Remove(path); }
  bool SetAttributes(const std::string& path, std::uint32_t attributes) override {
    return Spend() && InstallFs::SetAttributes(path, attributes);
  }
  bool WriteFlushed(const std::string& path, std::string_view bytes) override {
    return Spend() && InstallFs::WriteFlushed(path, bytes);
  }
  bool WriteProfile(const std::string& path, const std::string& section, const char* key,
                    const std::string& value) override {
    return Spend() && InstallFs::WriteProfile(path, section, key, value);
  }
  bool Merge(const std::string& archive, const std::string& update) override {
    return Spend() && InstallFs::Merge(archive, update);
  }
  // A refused check stands for a blocked target.
  bool CheckReplaceable(const std::string& path, bool inPlace, std::string& why) override {
    if (!Spend()) {
      why = "refused";
      return false;
    }
    return InstallFs::CheckReplaceable(path, inPlace, why);
  }
  bool RestoreArchive(const std::string& archive, std::uint32_t indexOffset,
                      std::uint32_t entryCount) override {
    return Spend() && InstallFs::RestoreArchive(archive, indexOffset, entryCount);
  }

 private:
  bool Spend() {
    int n = calls++;
    if (budget >= 0 && n >= budget) return false;
    return n != refuse;
  }
};

}  // namespace upd::test
