#include "session/run_machine.h"

#include <algorithm>
#include <cstdio>

#include "common/messages.h"
#include "common/text.h"
#include "index/release_signature.h"
#include "net/url_scheme.h"
#include "session/index_verdict.h"

namespace upd {
namespace {

RunAction Act(RunAction::Kind kind) {
  RunAction a;
  a.kind = kind;
  return a;
}

RunAction Notice(unsigned message, int param) {
  RunAction a = Act(RunAction::kNotify);
  a.message = message;
  a.param = param;
  return a;
}

// Arrived, or failed for good: what message 4 counts as completed.
bool IsSettled(std::int32_t state) { return state == kDownloadDone || state == kDownloadFailed; }

bool IsForm(TransferRoute route) {
  return route == TransferRoute::kPatch || route == TransferRoute::kCompressed;
}

const char* RouteName(TransferRoute route) {
  return route == TransferRoute::kPatch ? "patch" : "compressed form";
}

// `why`, when given, follows the message: the address and the server's or the connection's
// reason.
std::string FileLine(const char* format, const FileRecord& r, const std::string& why = {}) {
  char line[kMaxPath * 3];
  std::snprintf(line, sizeof line, format, r.fileName, r.downloadPath);
  return why.empty() ? std::string(line) : std::string(line) + ": " + why;
}

}  // namespace

std::string FormName(const FileRecord& r, std::string_view name) {
  if (r.route == TransferRoute::kPatch) {
    return PatchFileName(name, r.forms.patches[r.routePatch].base.crc);
  }
  return CompressedFileName(name);
}

RunAction RunMachine::SpeedChange(int bytesPerSecond) {
  if (bytesPerSecond == 0) return Act(RunAction::kCancelRun);
  RunAction a = Act(RunAction::kSetSpeedLimit);
  a.param = bytesPerSecond;
  return a;
}

std::vector<RunAction> RunMachine::Handle(const RunEvent& e) {
  std::vector<RunAction> out;
  switch (e.kind) {
    case RunEvent::kRunBegins:
      if (!e.hold) state_ = kStateReady;
      break;
    case RunEvent::kDescriptorsBegin:
      DescriptorsBegin(e, out);
      break;
    case RunEvent::kFilesBegin:
      FilesBegin(e, out);
      break;
    case RunEvent::kCancel:
      // The session stopped the transfers itself (a cancel may come from any thread); what
      // is still reported after it starts nothing.
      if (e.stop) state_ = kRunStoppedByHost;
      if (!ended_) {
        ended_ = true;
        asked_ = Asked::kNothing;
        out.push_back(Act(RunAction::kStopTransfers));
      }
      break;
    default:
      if (ended_) break;
      switch (e.kind) {
        case RunEvent::kDescriptorEnded:
          if (InDescriptors()) DescriptorEnded(e, out);
          break;
        case RunEvent::kSignatureChecked:
          signaturePending_ = false;
          if (!e.ok) {
            state_ = kRunIndexFailed;
            End(out);
          } else {
            DescriptorArrived(e.now, out);
          }
          break;
        case RunEvent::kStartRefused:
          StartRefused(out);
          break;
        case RunEvent::kIndexProcessed:
          IndexProcessed(e.verdict, out);
          break;
        case RunEvent::kFileEnded:
          if (step_ == kStepFiles && e.slot < slots_.size() && slots_[e.slot].busy) {
            FileEnded(e, out);
          }
          break;
        case RunEvent::kLauncherAnswer:
          LauncherAnswer(e, out);
          break;
        default:
          break;
      }
  }
  return out;
}

void RunMachine::End(std::vector<RunAction>& out, bool stopTransfers) {
  ended_ = true;
  asked_ = Asked::kNothing;
  if (stopTransfers) out.push_back(Act(RunAction::kStopTransfers));
  out.push_back(Act(RunAction::kFinish));
}

void RunMachine::Log(std::vector<RunAction>& out, std::string text) const {
  RunAction a = Act(RunAction::kLog);
  a.text = std::move(text);
  out.push_back(std::move(a));
}

std::uint32_t RunMachine::RetryDelay(std::uint32_t start, std::uint32_t now) {
  const std::uint32_t spent = now - start;
  return spent < kRetryForeverPause ? kRetryForeverPause - spent : 0;
}

// The descriptor phase.

void RunMachine::DescriptorsBegin(const RunEvent& e, std::vector<RunAction>& out) {
  rules_ = e.rules;
  state_ = kRunDescriptorFailed;
  ended_ = false;
  signaturePending_ = false;
  asked_ = Asked::kNothing;
  files_ = nullptr;
  slots_.clear();
  StartStep(kStepServerList, false, e.now, out);
}

void RunMachine::StartStep(RunStep step, bool retry, std::uint32_t now,
                           std::vector<RunAction>& out) {
  step_ = step;
  if (step == kStepFiles) {
    asked_ = Asked::kIndexNotice;
    out.push_back(Notice(kRunMessageIndex, 0));
    return;
  }
  RunAction a = Act(RunAction::kStartDescriptor);
  a.step = step;
  a.delayMs = retry ? RetryDelay(attemptStart_, now) : 0;
  attemptStart_ = now + a.delayMs;
  out.push_back(a);
}

void RunMachine::DescriptorEnded(const RunEvent& e, std::vector<RunAction>& out) {
  descriptorName_ = e.name;
  const std::string signatureName = e.name + std::string(kSignatureSuffix);
  const bool done = e.report.result == kTransferDone;
  if (done && rules_.signedDescriptors && !signaturePending_) {
    signaturePending_ = true;
    RunAction a = Act(RunAction::kStartDescriptor);
    a.step = step_;
    a.signature = true;
    out.push_back(a);
    return;
  }
  if (done && signaturePending_) {
    RunAction a = Act(RunAction::kCheckSignature);
    a.step = step_;
    out.push_back(a);
    return;
  }
  if (done) {
    DescriptorArrived(e.now, out);
    return;
  }
  if (e.report.verdict == TransferGuard::Verdict::kTooLarge && RefuseOversized(e, out)) {
    state_ = kRunIndexFailed;
    End(out);
    return;
  }
  if (signaturePending_) {
    signaturePending_ = false;
    Log(out, signatureName + " could not be downloaded");
  }
  state_ = kRunDescriptorFailed;
  if (e.report.failure.IsSet()) Log(out, e.report.failure.Text());
  if (!rules_.retryForever) {
    // "Process Index.dat Failed!" follows for every descriptor: this line names it.
    Log(out, e.name + " could not be downloaded");
    End(out);
    return;
  }
  RunAction proxy = Act(RunAction::kSelectProxy);
  proxy.slot = kEverySlot;
  out.push_back(proxy);
  StartStep(step_, true, e.now, out);
}

bool RunMachine::RefuseOversized(const RunEvent& e, std::vector<RunAction>& out) {
  if (signaturePending_) {
    signaturePending_ = false;
    Log(out, e.name + std::string(kSignatureSuffix) +
                 " refused: larger than a signature file may be (" +
                 std::to_string(kMaxSignatureFileSize) + " bytes)");
    return true;
  }
  if (e.listedSize != 0) {
    Log(out, e.name + " refused: larger than the " + std::to_string(e.listedSize) + " bytes " +
                 kServerDescriptionName + " gives for it");
    return true;
  }
  // Past its cap: a failed download, whose reason the failure's log line gives.
  return false;
}

void RunMachine::DescriptorArrived(std::uint32_t now, std::vector<RunAction>& out) {
  state_ = kStateDescriptorArrived;
  StartStep(static_cast<RunStep>(step_ + 1), false, now, out);
}

void RunMachine::StartRefused(std::vector<RunAction>& out) {
  if (signaturePending_) {
    signaturePending_ = false;
    Log(out, descriptorName_ + std::string(kSignatureSuffix) + ": address too long");
    state_ = kRunDescriptorFailed;
  } else if (step_ == kStepIndex) {
    // The list named no index folder the run could use (logged where it was read).
    state_ = kRunIndexFailed;
  } else {
    state_ = kRunDescriptorFailed;
  }
  End(out);
}

void RunMachine::IndexProcessed(int verdict, std::vector<RunAction>& out) {
  if (verdict == kIndexFailed) {
    state_ = kRunIndexFailed;
  } else if (verdict == kIndexClientTooOld || verdict == kIndexClientTooNew ||
             IsIndexVerdictKeptAsIs(verdict)) {
    state_ = verdict;
  } else {
    state_ = kStateFilesPending;
  }
  End(out);
}

// The file phase.

void RunMachine::FilesBegin(const RunEvent& e, std::vector<RunAction>& out) {
  step_ = kStepFiles;
  ended_ = false;
  asked_ = Asked::kNothing;
  files_ = e.files;
  cursor_ = nullptr;
  slots_.assign(std::max<std::size_t>(e.slots, 1), Slot{});
  slotLimit_ = slots_.size();
  servers_ = MirrorSet(e.servers);
  lastServer_ = 0;
  serverNamed_ = false;
  handoverReason_.clear();
  folder_ = e.folder;
  fileCount_ = 0;
  settled_ = 0;
  bool allDone = true;
  for (const FileRecord* f = files_; f; f = f->next.get()) {
    ++fileCount_;
    if (IsSettled(f->downloadState)) ++settled_;
    if (f->downloadState != kDownloadDone) allDone = false;
  }
  if (rules_.sourceRun || allDone) state_ = kStateFilesArrived;
  if (!PickFile(0, false, e.now, out)) ended_ = true;  // nothing to wait for
}

FileRecord* RunMachine::NextFile() const {
  // From the file after the last one taken to the end, then from the start: a file put back
  // to wait (a crowded server's) lies before it.
  FileRecord* start = cursor_ ? cursor_->next.get() : files_;
  for (FileRecord* r = start; r; r = r->next.get()) {
    if (r->downloadState == kDownloadWaiting) return r;
  }
  for (FileRecord* r = files_; r != start; r = r->next.get()) {
    if (r->downloadState == kDownloadWaiting) return r;
  }
  return nullptr;
}

int RunMachine::Percent() const {
  return static_cast<int>((std::uint64_t{settled_} + 1) * 100 / (std::uint64_t{fileCount_} + 1));
}

void RunMachine::SetFileState(FileRecord& r, std::int32_t state) {
  if (IsSettled(r.downloadState)) --settled_;
  if (IsSettled(state)) ++settled_;
  r.downloadState = state;
}

bool RunMachine::PickFile(std::size_t slot, bool retry, std::uint32_t now,
                          std::vector<RunAction>& out) {
  Slot& s = slots_[slot];
  FileRecord* r = retry ? s.file : NextFile();
  if (!r) return false;
  const bool paced = retry && rules_.retryForever;
  if (!retry) {
    s.freeHandovers = 0;
    cursor_ = r;
    r->attempts = 0;
  }
  s.file = r;
  s.busy = true;
  ++r->attempts;
  const std::uint32_t serverWait = ChooseServer(slot, *r, now, out);
  SetFileState(*r, kDownloading);
  // Every server is left out for a while: the file waits for the one free soonest.
  askedDelay_ = std::max(paced ? RetryDelay(s.attemptStart, now) : 0, serverWait);
  s.attemptStart = now + askedDelay_;
  asked_ = Asked::kFileNotice;
  askedSlot_ = slot;
  out.push_back(Notice(kRunMessageDownload, Percent()));
  return true;
}

std::uint32_t RunMachine::ChooseServer(std::size_t slot, const FileRecord& r, std::uint32_t now,
                                       std::vector<RunAction>& out) {
  Slot& s = slots_[slot];
  const MirrorSet::Pick pick = servers_.Choose(now);
  s.server = pick.server;
  if (servers_.Size() < 2) return pick.waitMs;
  const std::string name = WithoutPassword(servers_.Server(pick.server));
  if (!serverNamed_) {
    Log(out,
        "Files from " + name + " (" + std::to_string(servers_.Size() - 1) + " mirrors besides)");
  } else if (pick.server != lastServer_) {
    Log(out, "Files from " + name + " from " + std::string(TextOf(r.fileName)) + " on; " +
                 WithoutPassword(servers_.Server(lastServer_)) + " left: " + handoverReason_);
  }
  serverNamed_ = true;
  lastServer_ = pick.server;
  // Each server may want another proxy, as the launcher's server got its own.
  if (pick.server != s.proxyServer) {
    RunAction a = Act(RunAction::kSelectProxy);
    a.slot = slot;
    a.text = servers_.Server(pick.server);
    out.push_back(std::move(a));
    s.proxyServer = pick.server;
  }
  return pick.waitMs;
}

void RunMachine::LauncherAnswer(const RunEvent& e, std::vector<RunAction>& out) {
  const Asked asked = asked_;
  asked_ = Asked::kNothing;
  if (asked == Asked::kNothing) return;
  if (e.stop) {
    // The file asked about never starts; the others stop with the run.
    if (asked == Asked::kFileNotice) slots_[askedSlot_].busy = false;
    state_ = kRunStoppedByHost;
    End(out, AnySlotBusy());
    return;
  }
  if (asked == Asked::kIndexNotice) {
    out.push_back(Act(RunAction::kProcessIndex));
    return;
  }
  Slot& s = slots_[askedSlot_];
  RunAction a = Act(RunAction::kStartFile);
  a.slot = askedSlot_;
  a.record = s.file;
  a.text = servers_.Server(s.server);
  a.delayMs = askedDelay_;
  out.push_back(std::move(a));
  FillSlots(e.now, out);
}

void RunMachine::FillSlots(std::uint32_t now, std::vector<RunAction>& out, std::size_t preferred) {
  // One start at a time: each waits for the launcher's answer to its message 4.
  if (BusySlots() < slotLimit_) {
    // The slot that just came free first: its connection or FTP session is open, and a server
    // that caps connections per address counts an idle one too.
    std::size_t i = 0;
    if (preferred < slots_.size() && !slots_[preferred].busy) {
      i = preferred;
    } else {
      while (i < slots_.size() && slots_[i].busy) ++i;
    }
    if (i < slots_.size() && PickFile(i, false, now, out)) return;
  }
  if (!AnySlotBusy()) End(out);
}

void RunMachine::FileEnded(const RunEvent& e, std::vector<RunAction>& out) {
  Slot& s = slots_[e.slot];
  FileRecord& r = *s.file;
  const TransferReport& report = e.report;
  s.busy = false;
  if (IsForm(r.route)) {
    // Once decoded the form is of no more use; a failed one may be damaged.
    RunAction remove = Act(RunAction::kRemoveFile);
    remove.text = FormName(r, TextOf(r.downloadPath));
    out.push_back(std::move(remove));
    if (!FileArrived(report.result)) {
      // The whole file follows at once, in the same attempt.
      const std::string why =
          report.result == kTransferDecodeFailed ? report.decodeFault : "its download failed";
      Log(out, std::string(TextOf(r.fileName)) + ": the " + RouteName(r.route) + " " +
                   FormName(r, TextOf(r.fileName)) + " did not give the file (" + why +
                   "); downloading the whole file");
      r.route = TransferRoute::kWhole;
      --r.attempts;
      PickFile(e.slot, true, e.now, out);
      return;
    }
  }
  bool retry = false;
  if (FileArrived(report.result)) {
    servers_.Served(s.server);
    SetFileState(r, kDownloadDone);
    r.writtenCrc = report.writtenCrc;
    state_ = kStateFilesArrived;
    Log(out, FileLine(msg::kDownloadFileOk, r));
    RunAction hash = Act(RunAction::kHashArrived);
    hash.record = &r;
    out.push_back(hash);
  } else if (report.result == kTransferDiskFull && !rules_.retryForever) {
    // Neither another attempt nor the next file finds room: the phase ends here, and the
    // downloads that arrived stay for the next run.
    state_ = kRunDownloadFailed;
    SetFileState(r, kDownloadFailed);
    Log(out, FileLine(msg::kDownloadFileFailed, r, report.failure.Text()));
    Log(out, SpaceStillNeeded());
    End(out, AnySlotBusy());
    return;
  } else if (Crowded(report)) {
    // The file waits for a turn of the transfers the server still takes; it costs no attempt.
    slotLimit_ = BusySlots();
    SetFileState(r, kDownloadWaiting);
    Log(out, WithoutPassword(servers_.Server(s.server)) + " refused a further transfer (" +
                 (report.failure.IsSet() ? report.failure.reason : std::string("no answer")) +
                 "): " + std::to_string(slotLimit_) + " at once from now on");
  } else if (HandOver(s, report, e.now)) {
    --r.attempts;
    retry = true;
  } else {
    // Every other result (failed, but also an HTTP redirect to an FTP address) counts as a
    // failed attempt, so a file that keeps ending that way is retried a bounded number of
    // times instead of being picked again forever.
    if (r.attempts < rules_.maxAttempts) retry = true;
    if (rules_.retryForever) {
      r.attempts = 0;
      SetFileState(r, kDownloadWaiting);
      retry = true;
    } else {
      state_ = kRunDownloadFailed;
      SetFileState(r, kDownloadFailed);
      Log(out, FileLine(msg::kDownloadFileFailed, r, report.failure.Text()));
    }
  }
  if (retry) {
    PickFile(e.slot, true, e.now, out);
  } else {
    FillSlots(e.now, out, e.slot);
  }
}

bool RunMachine::Crowded(const TransferReport& report) const {
  if (report.result != kTransferFailed || servers_.Size() != 1 || BusySlots() == 0) return false;
  const TransferGuard::Verdict v = report.verdict;
  if (v == TransferGuard::Verdict::kTooSlow || v == TransferGuard::Verdict::kTooLarge) return false;
  return IsServerFault(report.ftp, report.failure.status, false, false);
}

bool RunMachine::HandOver(Slot& slot, const TransferReport& report, std::uint32_t now) {
  if (report.result != kTransferFailed) return false;
  const TransferFailure& failure = report.failure;
  if (!IsServerFault(report.ftp, failure.status, report.verdict == TransferGuard::Verdict::kTooSlow,
                     report.verdict == TransferGuard::Verdict::kTooLarge)) {
    return false;
  }
  handoverReason_ = failure.IsSet() ? failure.reason : std::string("no answer");
  const bool handed = servers_.Fail(slot.server, now, failure.retryAfterMs);
  if (!handed || slot.freeHandovers >= servers_.Size()) return false;
  ++slot.freeHandovers;
  return true;
}

std::string RunMachine::SpaceStillNeeded() const {
  std::uint64_t bytes = 0;
  for (const FileRecord* f = files_; f; f = f->next.get()) {
    if (f->downloadState != kDownloadDone) bytes += f->fileSize;
  }
  return "disk full: the files not yet downloaded need " + std::to_string(bytes) + " bytes in " +
         folder_ + "; free that much and try again";
}

const FileRecord* RunMachine::SlotFile(std::size_t slot) const {
  if (step_ != kStepFiles || slot >= slots_.size()) return nullptr;
  return slots_[slot].file;
}

bool RunMachine::AnySlotBusy() const { return BusySlots() != 0; }

std::size_t RunMachine::BusySlots() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; }));
}

std::string RunMachine::ServerSummary() const {
  if (servers_.Size() < 2) return {};
  std::string line = "Files by server:";
  for (std::size_t i = 0; i < servers_.Size(); ++i) {
    line += (i == 0 ? " " : ", ") + WithoutPassword(servers_.Server(i)) + " " +
            std::to_string(servers_.FilesServed(i));
  }
  return line;
}

}  // namespace upd
