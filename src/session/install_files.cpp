#include "session/install_files.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/text.h"
#include "env/file_helpers.h"
#include "env/path_rules.h"
#include "env/restart_script.h"
#include "index/crc32.h"
#include "index/file_crc.h"
#include "index/release_check.h"

namespace upd {
namespace {

constexpr std::size_t kLastPrefixLength = 5;  // "Last;"

std::string TargetOf(const FileRecord& record) {
  return std::string(TextOf(record.localPath)) + std::string(TextOf(record.fileName));
}

}  // namespace

void FileInstaller::LogStep(const Step& step, bool ok) {
  const char* text = msg::kInstallFileFailed;
  if (ok) text = step.record->reboot == 1 ? msg::kInstallFileOkRestart : msg::kInstallFileOk;
  // Long paths are cut by snprintf at the end of this buffer, so a log line may be shortened but
  // cannot overrun it.
  char line[3 * kMaxPath];
  std::snprintf(line, sizeof line, text, step.logSource.c_str(), step.logTarget.c_str());
  settings_.log->WriteLogLine(line, true);
}

void FileInstaller::LogPackageFileFailed(const InstallItem& item) {
  char line[3 * kMaxPath];
  std::snprintf(line, sizeof line, "Package file %s could not be staged for %s",
                item.download.c_str(), item.target.c_str());
  settings_.log->WriteLogLine(line, true);
}

void FileInstaller::AddStep(std::vector<Step>& plan, FileRecord& record, bool merge) {
  Step step;
  step.item.download = record.downloadPath;
  step.item.target = TargetOf(record);
  step.item.crc = ParseCrcText(TextOf(record.crc));
  step.item.downloadChecked = work_.downloadsChecked;
  if (work_.releaseVerified) step.item.sha256 = TextOf(record.sha256);
  step.item.merge = merge;
  step.item.keepDownload = work_.keepDownloads;
  step.record = &record;
  // A copy names the file and its folder, a merge the update file and the archive.
  step.logSource = merge ? std::string(record.downloadPath) : std::string(record.fileName);
  step.logTarget = merge ? step.item.target : std::string(record.localPath);
  if (!merge) {
    // Two files for one target: the later one is what a plain copy would have left.
    for (auto it = plan.begin(); it != plan.end(); ++it) {
      if (!it->item.merge && EqualsNoCase(it->item.target, step.item.target)) {
        plan.erase(it);
        break;
      }
    }
  }
  plan.push_back(std::move(step));
}

bool FileInstaller::PlanRecord(FileRecord& record, std::vector<Step>& plan) {
  char methods[kMaxPath] = {};
  CopyText(methods, TextOf(record.updateFileMethod));
  // Each method consumes the download; a second one finds no source, as with plain copies.
  bool consumed = false;
  return ForEachMethodItem(TextOf(methods), [&](const MethodItem& item) {
    switch (item.kind) {
      case MethodKind::kCopy:
        if (consumed) return false;
        consumed = true;
        AddStep(plan, record, false);
        return true;
      case MethodKind::kPackage: {
        // The index reader refuses such names; a record built elsewhere fails here too.
        if (item.hasName) {
          if (!item.nameClosed || !IsSafeRelativeName(item.name) ||
              TextOf(record.localPath).size() + item.name.size() >= kMaxPath) {
            return false;
          }
          CopyText(record.fileName, item.name);
        }
        if (consumed) return false;
        consumed = true;
        // No archive yet: the downloaded archive update becomes the archive. One that a
        // record of this run copies is there when the switch merges (after every copy),
        // whichever of the two the list names first.
        const std::string target = TargetOf(record);
        bool archive = FileExists(target.c_str()) || copyTargets_.count(LowerCaseGbk(target)) != 0;
        AddStep(plan, record, archive);
        return true;
      }
      default:
        return true;
    }
  });
}

std::string FileInstaller::LauncherPath() const {
  return std::string(TextOf(folders_.programFolder)) + std::string(TextOf(settings_.launcherName));
}

bool FileInstaller::IsRunningFile(const std::string& target) const {
  HMODULE self = nullptr;
  ::GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&TargetOf), &self);
  for (HMODULE module : {self, static_cast<HMODULE>(nullptr)}) {
    char path[kMaxPath];
    DWORD n = ::GetModuleFileNameA(module, path, sizeof path);
    if (n > 0 && n < sizeof path && EqualsNoCase(std::string(path, n), target)) return true;
  }
  return EqualsNoCase(LauncherPath(), target);
}

InstallOutcome FileInstaller::InstallFiles() {
  InstallOutcome outcome;
  if (work_.selfUpdate) {
    std::vector<SelfUpdateFile> files;
    for (const FileRecord* r = work_.files; r; r = r->next.get()) {
      files.push_back({r->downloadPath, TargetOf(*r)});
    }
    outcome.result = WriteSelfUpdateScript(files, LauncherPath());
    return outcome;
  }
  std::vector<FileRecord*> order;
  FileRecord* last = nullptr;
  for (FileRecord* r = work_.files; r; r = r->next.get()) {
    if (r->downloadState != kDownloadDone || r->needUpdate != 1 || r->updatePackage) continue;
    if (!last && StartsWithLast(TextOf(r->updateFileMethod))) {
      CopyText(r->updateFileMethod, TextOf(r->updateFileMethod).substr(kLastPrefixLength));
      last = r;
    } else {
      order.push_back(r);
    }
  }
  if (last) order.push_back(last);
  for (const FileRecord* r : order) {
    ForEachMethodItem(TextOf(r->updateFileMethod), [&](const MethodItem& item) {
      if (item.kind == MethodKind::kCopy) copyTargets_.insert(LowerCaseGbk(TargetOf(*r)));
      return true;
    });
  }

  std::vector<Step> plan;
  for (FileRecord* r : order) {
    if (!PlanRecord(*r, plan)) {
      LogStep({InstallItem(), r, r->fileName, r->localPath}, false);
      return outcome;
    }
  }
  // The running updater's own files wait for the restart script; the rest goes in now.
  std::vector<SelfUpdateFile> deferred;
  for (auto it = plan.begin(); it != plan.end();) {
    if (!it->item.merge && IsRunningFile(it->item.target)) {
      deferred.push_back({it->item.download, it->item.target});
      it = plan.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<InstallItem> items;
  for (const Step& s : plan) items.push_back(s.item);
  items.insert(items.end(), work_.packageItems.begin(), work_.packageItems.end());
  InstallVersion version{settings_.versionSection, work_.majorVersion, work_.version,
                         work_.hasCurVersion, work_.curVersion};
  StagedInstall install(fs_, *settings_.log, std::string(TextOf(folders_.exeFolder)));
  std::size_t failed = 0;
  StageOutcome staged = install.Stage(items, version, failed, work_.removals);
  if (staged != StageOutcome::kStaged || !install.Switch()) {
    if (staged == StageOutcome::kFailed && failed < plan.size()) LogStep(plan[failed], false);
    if (staged == StageOutcome::kFailed && failed >= plan.size() && failed < items.size()) {
      LogPackageFileFailed(items[failed]);
    }
    return outcome;
  }
  for (const Step& s : plan) {
    if (s.record->reboot == 1) outcome.restartNeeded = true;
    LogStep(s, true);
    // The switch took or removed the download; folders it leaves empty go too.
    if (!work_.keepDownloads) {
      RemoveEmptyFoldersBelow(folders_.downloadFolder, s.item.download.c_str());
    }
  }
  outcome.result = 1;
  if (!deferred.empty()) {
    outcome.restartScript = true;
    outcome.result = WriteSelfUpdateScript(deferred, LauncherPath());
  }
  return outcome;
}

}  // namespace upd
