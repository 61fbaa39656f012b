// What the index processing concluded, as the run's result codes.
#pragma once

namespace upd {

// Verdicts of ProcessIndex, as the run's result codes.
enum IndexVerdict : int {
  kIndexFailed = 0,
  kIndexOk = 1,
  kIndexPackagesCurrent = 10,
  kIndexRestartScript = 21,
  kIndexPackageFailed = 25,
  kIndexPackageOther = 26,
  kIndexUnknownProtocol = 27,
  kIndexClientTooOld = 100,
  kIndexClientTooNew = 102,
};

// The verdicts that end the run with their own code and no log line of the run's.
constexpr bool IsIndexVerdictKeptAsIs(int v) {
  return v == kIndexPackagesCurrent || v == kIndexRestartScript || v == kIndexPackageFailed ||
         v == kIndexPackageOther || v == kIndexUnknownProtocol;
}

}  // namespace upd
