// The run's steps for signed releases: each descriptor's detached signature, fetched and
// checked before the descriptor is read, and the SHA-256 check of the files.
#include <string>

#include "env/system_error.h"
#include "index/release_check.h"
#include "index/release_signature.h"
#include "net/url_scheme.h"
#include "session/update_app.h"

namespace upd {
namespace {

const char* DescriptorName(RunStep step) {
  switch (step) {
    case kStepServerList:
      return kServerDescriptionName;
    case kStepIndex:
      return kIndexName;
    default:
      return kIncrementName;
  }
}

}  // namespace

std::string CUpdateDLLApp::SignedName(RunStep step) const {
  return std::string(step == kStepServerList ? "" : subfolder_) + DescriptorName(step);
}

std::string CUpdateDLLApp::SignaturePath(RunStep step) const {
  return std::string(folders_.downloadFolder) + DescriptorName(step) +
         std::string(kSignatureSuffix);
}

void CUpdateDLLApp::BeginReleaseCheck() {
  hashes_.Clear();
  listRelease_ = 0;
  releaseVerified_ = false;
  if (verifier_.Enabled()) {
    acceptedRelease_ = ReadAcceptedRelease(folders_.exeFolder, settings_.versionSection);
  }
}

bool CUpdateDLLApp::StartSignatureDownload(RunStep step) {
  char url[kMaxPath];
  std::string name = SignedName(step) + std::string(kSignatureSuffix);
  std::string target = SignaturePath(step);
  ::DeleteFileA(target.c_str());
  if (!JoinAddress(url, {settings_.serverUrl, name.c_str()})) return false;
  // A signature is a few hundred bytes; a server that sends more is cut off there.
  return pool_.StartDownload(kDescriptorSlot, url, 0, target.c_str(), 0, kMaxSignatureFileSize) !=
         0;
}

bool CUpdateDLLApp::CheckDescriptorSignature(RunStep step) {
  const char* path = step == kStepIncrement ? incrementPath_ : descriptorPath_;
  std::string name = SignedName(step);
  const bool list = step == kStepServerList;
  DescriptorCheck check = verifier_.Check(path, SignaturePath(step).c_str(), name, TodayUtc(),
                                          acceptedRelease_, list ? kAnyRelease : listRelease_);
  if (!check.ok) {
    WriteLogLine(name + " refused: " + check.why);
    return false;
  }
  if (list) {
    // The list is the top of the tree: once it verified, its release is the floor for every
    // later run, whatever this one meets further on. No other descriptor raises it.
    listRelease_ = check.release;
    if (listRelease_ > acceptedRelease_ &&
        !WriteAcceptedRelease(folders_.exeFolder, settings_.versionSection, listRelease_)) {
      const std::string why = LastSystemErrorText();
      WriteLogLine(std::string(kAcceptedReleaseFile) + ": release " + std::to_string(listRelease_) +
                   " could not be recorded: " + why);
    }
  }
  if (step == kStepIncrement) {
    // Every descriptor of the run passed: its files must now match their "SHA256".
    releaseVerified_ = true;
    WriteLogLine("release " + std::to_string(listRelease_) + " verified");
  }
  return true;
}

void CUpdateDLLApp::QueueArrivedFile(FileRecord& record) {
  if (releaseVerified_) hashes_.Queue(record);
}

bool CUpdateDLLApp::CancelRequested() {
  MSG msg;
  // Only the cancel is taken off the thread's queue; the rest stays for the launcher.
  if (Cancellable() && ::PeekMessageA(&msg, reinterpret_cast<HWND>(-1), kCancelThreadMessage,
                                      kCancelThreadMessage, PM_REMOVE)) {
    Cancel();
  }
  return cancelled_.load();
}

int CUpdateDLLApp::CheckFileHashes(bool stopped) {
  if (!releaseVerified_) return kStateFilesArrived;
  // Files of a source folder are the user's: they stay, the run fails all the same.
  HashVerdict verdict = hashes_.CheckRest(work_.files.get(), !settings_.SourceRun(),
                                          [&] { return stopped || CancelRequested(); });
  return verdict == HashVerdict::kMatch ? kStateFilesArrived : UPDATE_RESULT_DOWNLOAD_FAILED;
}

}  // namespace upd
