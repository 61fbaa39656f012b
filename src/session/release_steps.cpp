// The run's steps for signed releases: each descriptor's detached signature, fetched and
// checked before the descriptor is read, and the SHA-256 check of the files.
#include <string>

#include "net/url_scheme.h"
#include "index/release_check.h"
#include "index/release_signature.h"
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
  signaturePending_ = false;
  arrivedFiles_.clear();
  runRelease_ = 0;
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
  signaturePending_ = true;
  // A signature is a few hundred bytes; a server that sends more is cut off there.
  task_.StartDownload(url, 0, target.c_str(), 0, kMaxSignatureFileSize);
  return true;
}

bool CUpdateDLLApp::CheckDescriptorSignature(RunStep step) {
  signaturePending_ = false;
  const char* path = step == kStepIncrement ? incrementPath_ : descriptorPath_;
  std::string name = SignedName(step);
  DescriptorCheck check =
      verifier_.Check(path, SignaturePath(step).c_str(), name, TodayUtc(), acceptedRelease_);
  if (!check.ok) {
    WriteLogLine(name + " refused: " + check.why);
    return false;
  }
  if (check.release > runRelease_) runRelease_ = check.release;
  if (step == kStepIncrement) {
    // Every descriptor of the run passed: its files must now match their "SHA256".
    releaseVerified_ = true;
    if (runRelease_ > acceptedRelease_) {
      WriteAcceptedRelease(folders_.exeFolder, settings_.versionSection, runRelease_);
    }
    WriteLogLine("release " + std::to_string(runRelease_) + " verified");
  }
  return true;
}

namespace {

bool Sha256Refused(FileRecord& f, bool deleteIt) {
  if (FileMatchesSha256(f.sha256, f.downloadPath)) {
    f.sha256Checked = 1;
    return false;
  }
  WriteLogLine(std::string(f.downloadPath) + " differs from the SHA-256 of the signed index");
  if (deleteIt) ::DeleteFileA(f.downloadPath);
  return true;
}

}  // namespace

void CUpdateDLLApp::QueueArrivedFile(FileRecord& record) {
  if (releaseVerified_) arrivedFiles_.push_back(&record);
}

bool CUpdateDLLApp::CheckNextArrivedFile() {
  if (arrivedFiles_.empty()) return false;
  FileRecord* f = arrivedFiles_.back();
  arrivedFiles_.pop_back();
  Sha256Refused(*f, true);
  return true;
}

int CUpdateDLLApp::CheckFileHashes() {
  // The list's records outlive the queue only within this run.
  arrivedFiles_.clear();
  if (!releaseVerified_) return kStateFilesArrived;
  for (FileRecord* f = work_.files.get(); f; f = f->next.get()) {
    if (!f->needUpdate || f->downloadState == kDownloadFailed || f->sha256Checked) continue;
    // Files of a source folder are the user's: they stay, the run fails all the same.
    if (Sha256Refused(*f, settings_.sourceMode == 0)) return UPDATE_RESULT_DOWNLOAD_FAILED;
  }
  return kStateFilesArrived;
}

}  // namespace upd
