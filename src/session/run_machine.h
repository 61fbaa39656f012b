// The update run's two download phases as a state machine: the descriptor steps (each
// descriptor and, for signed releases, its signature), the index processing, and the files
// in up to N transfer slots with their attempts, mirrors and forms. Each event goes to
// Handle, which assigns the run's state and returns what the session does next, in order.
// Some actions have an answer (a start the session could not make, a signature checked, the
// index processed, the launcher's answer to a message): the session hands it back as the
// next event before it performs the rest. Platform-free: time comes in with each event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/file_record.h"
#include "net/mirror_set.h"
#include "net/transfer_failure.h"
#include "net/transfer_guard.h"
#include "net/transfer_result.h"

namespace upd {

// The result codes and callback messages of update_api.h the machine deals in; that header
// is the launcher's (__stdcall, a packed block) and stays out of the platform-free build.
// The session checks that the numbers agree.
constexpr int kRunHeld = 1;
constexpr int kRunDescriptorFailed = 2;
constexpr int kRunIndexFailed = 4;
constexpr int kRunDownloadFailed = 7;
constexpr int kRunStoppedByHost = 20;
constexpr unsigned kRunMessageIndex = 3;     // 0: the index is processed next (stop)
constexpr unsigned kRunMessageDownload = 4;  // the percent before a file's start (stop)
// States of a run besides the result codes.
constexpr int kStateReady = 14;
constexpr int kStateDescriptorArrived = 3;
constexpr int kStateFilesPending = 5;
constexpr int kStateFilesArrived = 8;
// With retryForever, an attempt that failed sooner than this after its start waits out the
// rest before the next one, so a failure that comes back at once does not spin.
constexpr std::uint32_t kRetryForeverPause = 1000;

// The step a run is in: the three descriptor downloads, then the index processing and the
// file downloads.
enum RunStep : int {
  kStepNone = 0,
  kStepServerList = 1,  // update2.ini
  kStepIndex = 2,       // <base>/index.dat
  kStepIncrement = 3,   // <base>/increment.txt
  kStepFiles = 4,
};

// What the launcher's settings make of a run.
struct RunRules {
  int maxAttempts = 1;
  bool retryForever = false;
  // Every descriptor is followed by its detached signature, checked before it is read.
  bool signedDescriptors = false;
  // The files lie in a source folder already: nothing is downloaded.
  bool sourceRun = false;
};

// How a transfer ended, as its slot of the transfer pool reports it.
struct TransferReport {
  int result = kTransferFailed;  // TransferResult
  TransferFailure failure;
  TransferGuard::Verdict verdict = TransferGuard::Verdict::kGo;
  bool ftp = false;
  std::string decodeFault;  // kTransferDecodeFailed: why the form gave no file
  // The CRC-32 of the bytes the transfer wrote, when it wrote the whole file.
  std::optional<std::uint32_t> writtenCrc;
};

struct RunEvent {
  enum Kind {
    kRunBegins,         // Update_Start: `hold` is the launcher's holdRun
    kDescriptorsBegin,  // the descriptor phase starts under `rules`
    kDescriptorEnded,   // the step's download (or its signature's) ended: `report`, `name`
    kSignatureChecked,  // answer to kCheckSignature: `ok`
    kStartRefused,      // answer to kStartDescriptor: the session could not start it
    kIndexProcessed,    // answer to kProcessIndex: `verdict` (IndexVerdict)
    kFilesBegin,        // the file phase starts: `files`, `servers`, `folder`
    kFileEnded,         // the transfer in `slot` ended: `report`
    kLauncherAnswer,    // answer to kNotify: `stop`
    kCancel,            // the run was cancelled; `stop`: by the thread message (result 20)
  };
  Kind kind = kCancel;
  std::uint32_t now = 0;  // millisecond tick, wrapping
  bool hold = false;
  RunRules rules;
  TransferReport report;
  // kDescriptorEnded: the descriptor's name as the log gives it ("update2.ini",
  // "<base>/index.dat"), and the size the list gives for it (0: none).
  std::string name;
  std::uint32_t listedSize = 0;
  bool ok = false;
  bool stop = false;
  int verdict = 0;
  FileRecord* files = nullptr;
  std::vector<std::string> servers;  // address prefixes, the launcher's first
  std::string folder;                // the download folder, for the log
  std::size_t slot = 0;
  std::size_t slots = 1;  // transfers in flight at once, at least 1
};

struct RunAction {
  enum Kind {
    kStartDescriptor,  // `step`'s descriptor (or its signature, `signature`) after `delayMs`
    kCheckSignature,   // of `step`'s descriptor: answered with kSignatureChecked
    kProcessIndex,     // answered with kIndexProcessed
    kNotify,           // callback `message` with `param`: answered with kLauncherAnswer
    kSelectProxy,      // for `slot`'s transfers from server `text` (kEverySlot: all slots,
                       // empty: the launcher's server)
    kStartFile,        // `record` in `slot` from server `text`, after `delayMs`
    kRemoveFile,       // the download at `text` (a form's, once of no more use)
    kHashArrived,      // `record` arrived: its digest check may begin
    kLog,              // the line `text`
    kStopTransfers,    // every slot's transfer
    kFinish,           // the phase's wait ends
    kSetSpeedLimit,    // `param` bytes per second for every transfer
    kCancelRun,
  };
  Kind kind = kLog;
  RunStep step = kStepNone;
  bool signature = false;
  std::uint32_t delayMs = 0;
  unsigned message = 0;
  int param = 0;
  std::size_t slot = 0;
  FileRecord* record = nullptr;
  std::string text;
};

constexpr std::size_t kEverySlot = static_cast<std::size_t>(-1);

// The name a patch or compressed form of `r` (by its route) has, made from `name` (its file
// name on the server, or its download path).
std::string FormName(const FileRecord& r, std::string_view name);

class RunMachine {
 public:
  std::vector<RunAction> Handle(const RunEvent& e);
  // A speed change: a limit for every transfer; 0 cancels the run.
  static RunAction SpeedChange(int bytesPerSecond);

  // The run's state: a result code, or one of the kState values while it runs.
  int State() const { return state_; }
  RunStep Step() const { return step_; }
  // The phase's wait is over (or none began).
  bool Ended() const { return ended_; }
  bool InDescriptors() const { return step_ >= kStepServerList && step_ <= kStepIncrement; }
  // The file `slot` transfers, or last transferred in this file phase; null outside it.
  const FileRecord* SlotFile(std::size_t slot) const;
  bool AnySlotBusy() const;
  // "Files by server: ..." when the phase had mirrors; empty otherwise.
  std::string ServerSummary() const;

 private:
  static constexpr std::size_t kAnySlot = static_cast<std::size_t>(-1);
  struct Slot {
    FileRecord* file = nullptr;
    bool busy = false;
    std::size_t server = 0;
    std::size_t proxyServer = 0;  // the server its proxy was chosen for
    // Hand-overs of its file that cost no attempt; bounded by the servers, so servers that
    // keep failing in turn still use up the file's attempts.
    std::size_t freeHandovers = 0;
    std::uint32_t attemptStart = 0;
  };
  // What a kNotify waits for.
  enum class Asked { kNothing, kIndexNotice, kFileNotice };

  void DescriptorsBegin(const RunEvent& e, std::vector<RunAction>& out);
  void DescriptorEnded(const RunEvent& e, std::vector<RunAction>& out);
  // The step's descriptor is in place (and its signature, when asked for, checked).
  void DescriptorArrived(std::uint32_t now, std::vector<RunAction>& out);
  void StartStep(RunStep step, bool retry, std::uint32_t now, std::vector<RunAction>& out);
  // True (logged) when the size guard's end refuses the run rather than failing the download.
  bool RefuseOversized(const RunEvent& e, std::vector<RunAction>& out);
  void StartRefused(std::vector<RunAction>& out);
  void IndexProcessed(int verdict, std::vector<RunAction>& out);
  void FilesBegin(const RunEvent& e, std::vector<RunAction>& out);
  void FileEnded(const RunEvent& e, std::vector<RunAction>& out);
  // After a failed file: true when the run's one server failed it while other transfers of
  // the run are under way on it. A server that caps connections per address (an FTP server's
  // 421, a web server's 503 under load) refuses the transfer past its cap, so the run keeps
  // to the transfers it still takes instead of spending the file's attempts on the refusals.
  // A server that died fails the others too; the last of them is judged as a lone transfer.
  bool Crowded(const TransferReport& report) const;
  std::size_t BusySlots() const;
  // After a failed file: true when its server was at fault and another takes it at once.
  bool HandOver(Slot& slot, const TransferReport& report, std::uint32_t now);
  // Picks the next file for `slot` (its own again on `retry`) and asks message 4 before its
  // start; false when there is none.
  bool PickFile(std::size_t slot, bool retry, std::uint32_t now, std::vector<RunAction>& out);
  FileRecord* NextFile() const;
  // The server for `slot`'s file, logged when it is another than the last pick's; the wait
  // until it may be asked.
  std::uint32_t ChooseServer(std::size_t slot, const FileRecord& r, std::uint32_t now,
                             std::vector<RunAction>& out);
  void LauncherAnswer(const RunEvent& e, std::vector<RunAction>& out);
  // Fills the free slots in turn; ends the phase when none is busy and none can start.
  void FillSlots(std::uint32_t now, std::vector<RunAction>& out, std::size_t preferred = kAnySlot);
  std::string SpaceStillNeeded() const;
  // Message 4's percent for a file about to start: the files completed and that one, of the
  // files listed and one more.
  int Percent() const;
  // The one place a file's download state changes in the phase, so the count of completed
  // files stays true.
  void SetFileState(FileRecord& r, std::int32_t state);
  // The start delay of a retry under retryForever, for an attempt that began at `start`.
  static std::uint32_t RetryDelay(std::uint32_t start, std::uint32_t now);
  void End(std::vector<RunAction>& out, bool stopTransfers = false);
  void Log(std::vector<RunAction>& out, std::string text) const;

  RunRules rules_;
  int state_ = kRunHeld;
  RunStep step_ = kStepNone;
  bool ended_ = true;
  bool signaturePending_ = false;
  std::string descriptorName_;
  std::uint32_t attemptStart_ = 0;
  Asked asked_ = Asked::kNothing;
  std::size_t askedSlot_ = 0;
  std::uint32_t askedDelay_ = 0;

  FileRecord* files_ = nullptr;
  FileRecord* cursor_ = nullptr;  // the last file a slot took fresh
  std::size_t fileCount_ = 0;
  std::size_t settled_ = 0;  // files arrived or failed for good
  std::vector<Slot> slots_;
  std::size_t slotLimit_ = 1;  // how many of the slots may be busy at once
  MirrorSet servers_;
  std::size_t lastServer_ = 0;  // the server of the last pick
  bool serverNamed_ = false;    // the phase's first server was logged
  std::string handoverReason_;  // why the last server was left
  std::string folder_;
};

}  // namespace upd
