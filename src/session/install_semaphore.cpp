/*
 * Makes an install visible to other processes through the mere existence of a named kernel
 * semaphore, whose count is not waited on here. The handle in held_ keeps the name alive until it
 * is closed.
 */
#include "session/install_semaphore.h"

#include <cstdio>

#include "common/limits.h"
#include "common/text.h"

namespace upd {

const char kUpdaterSemaphore[] = "UPDATE{566818A6-DC54-4068-AD2B-3F0E0D9776EF}";
const char kClientSemaphore[] = "CLIENT{35244801-0821-424f-ABCE-0936120869F5}";

namespace {

bool GlobalName(const char* name, char (&out)[kMaxPath]) {
  int n = std::snprintf(out, sizeof out, "Global\\%s", name);
  // snprintf returns the length the whole name needs, so a value of sizeof out or more means it
  // was cut, and a cut name would address another semaphore.
  return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

}  // namespace

bool SemaphoreExists(const char* name) {
  char full[kMaxPath];
  if (!GlobalName(name, full)) return false;
  UniqueHandle h(::OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, full));
  return h.IsValid();
}

InstallSemaphore::InstallSemaphore(const char* name, const char* clientName) {
  CopyText(name_, name);
  CopyText(clientName_, clientName);
}

bool InstallSemaphore::IsInstallAllowed() const {
  return !SemaphoreExists(clientName_) && !SemaphoreExists(name_);
}

bool InstallSemaphore::Acquire() {
  if (held_.IsValid() || SemaphoreExists(name_)) return false;
  char full[kMaxPath];
  if (!GlobalName(name_, full)) return false;
  held_.Reset(::CreateSemaphoreA(nullptr, 1, 1, full));
  return held_.IsValid();
}

}  // namespace upd
