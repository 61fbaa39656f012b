// The seven exports. Each one is exception-proof: nothing thrown inside may cross into the
// launcher, so every body turns any outcome into its documented return value.
#include <windows.h>

#include "session/update_app.h"
#include "update_api.h"

namespace {

// Runs `body` on the session; `failure` when anything was thrown.
template <typename Body>
int Guarded(int failure, Body body) noexcept {
  try {
    return body(upd::App());
  } catch (...) {
    return failure;
  }
}

}  // namespace

extern "C" {

int UPDATE_CALL Update_Init(UpdateInitParams params) {
  return Guarded(0, [&](upd::CUpdateDLLApp& app) { return app.Init(params); });
}

int UPDATE_CALL Update_UnInit(void) {
  return Guarded(1, [](upd::CUpdateDLLApp& app) { return app.UnInit(); });
}

int UPDATE_CALL Update_Start(void) {
  return Guarded(UPDATE_RESULT_NOT_INITIALISED,
                 [](upd::CUpdateDLLApp& app) { return app.Start(); });
}

int UPDATE_CALL Update_Recover(int, int, int, int) { return Update_Start(); }

int UPDATE_CALL Update_Cancel(void) {
  return Guarded(0, [](upd::CUpdateDLLApp& app) { return app.Cancel(); });
}

int UPDATE_CALL Update_SpeedLimit(int bytesPerSecond) {
  return Guarded(0, [&](upd::CUpdateDLLApp& app) { return app.SetSpeedLimit(bytesPerSecond); });
}

int UPDATE_CALL Update_GetCurSpeed(void) {
  return Guarded(0, [](upd::CUpdateDLLApp& app) { return app.GetCurrentSpeed(); });
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
