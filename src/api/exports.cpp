// The seven exports. Each one is exception-proof: nothing thrown inside may cross into the
// launcher, so every body turns any outcome into its documented return value.
#include <windows.h>

#include "api/run_settings.h"
#include "env/local_folders.h"
#include "update_api.h"

namespace {

// The session behind the exports does not exist yet: the block is taken, the session stays
// uninitialised, and every call answers as the contract says for that state.
int InitSession(const UpdateInitParams& params) {
  upd::RunSettings().Reset();
  upd::DetermineFolders(upd::Folders());
  upd::RunSettings().CopyFrom(params, upd::Folders());
  return 0;
}

}  // namespace

extern "C" {

int UPDATE_CALL Update_Init(UpdateInitParams params) {
  try {
    return InitSession(params);
  } catch (...) {
    return 0;
  }
}

int UPDATE_CALL Update_UnInit(void) { return 1; }

int UPDATE_CALL Update_Start(void) { return UPDATE_RESULT_NOT_INITIALISED; }

int UPDATE_CALL Update_Recover(int, int, int, int) { return Update_Start(); }

int UPDATE_CALL Update_Cancel(void) { return 0; }

int UPDATE_CALL Update_SpeedLimit(int bytesPerSecond) { return bytesPerSecond != 0 ? 1 : 0; }

int UPDATE_CALL Update_GetCurSpeed(void) { return 0; }

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
