/*
 * A minimal game launcher: brings the client up to date with UpdateDLL.dll, then acts on the
 * result as docs/integration.md describes. It uses only the package: include/update_api.h and
 * the import library (CMake: find_package(UpdateDLL), target UpdateDLL::UpdateDLL).
 *
 *   minimal_launcher SERVER_URL PROGRAM_FOLDER\ DOWNLOAD_FOLDER\
 *
 * Exit code: the result of Update_Start.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "update_api.h"

/* Message 22 hands over the address of a full client before Update_Start returns 100. */
static char g_fullClientAddress[260];

/* Runs on the thread that called Update_Start. Answering nonzero to a "stop" message ends
 * the run with 20: a launcher's Cancel button would do that here. */
static int UPDATE_CALL OnNotify(unsigned int message, int param) {
  switch (message) {
    case UPDATE_MSG_INDEX:
      if (param == UPDATE_PHASE_END) printf("checking the client: done\n");
      break;
    case UPDATE_MSG_RECORD_COUNT:
      printf("the index lists %d files\n", param);
      break;
    case UPDATE_MSG_DOWNLOAD:
      if (param > UPDATE_PHASE_BEGIN && param < UPDATE_PHASE_END)
        printf("downloading: %d%%\n", param);
      break;
    case UPDATE_MSG_TRANSFER_PROGRESS: {
      /* Valid only during this call: copy what the window shows. */
      const DownloadProgressInfo* info = (const DownloadProgressInfo*)(INT_PTR)param;
      printf("  %s: %u of %u bytes\n", info->fileName, info->received, info->totalSize);
      break;
    }
    case UPDATE_MSG_INSTALL:
      printf(param == UPDATE_PHASE_BEGIN ? "installing\n" : "installed\n");
      break;
    case UPDATE_MSG_RUN_BEFORE:
    case UPDATE_MSG_RUN_AFTER:
      /* The studio's own instruction from the index (a program to run, a notice to show). */
      printf("the index asks: %s\n", (const char*)(INT_PTR)param);
      break;
    case UPDATE_MSG_FULL_CLIENT_NEEDED:
      lstrcpynA(g_fullClientAddress, (const char*)(INT_PTR)param, sizeof g_fullClientAddress);
      break;
    default:
      break;
  }
  fflush(stdout);
  return 0;
}

/* Ctrl+C comes on a thread of its own; Update_Cancel may be called from any thread. */
static BOOL WINAPI OnConsoleCtrl(DWORD type) {
  (void)type;
  Update_Cancel();
  return TRUE;
}

static int CopyField(char* field, size_t size, const char* value) {
  if (strlen(value) >= size) return 0;
  memcpy(field, value, strlen(value) + 1);
  return 1;
}

/* After result 21 the restart script finishes the update and starts the launcher again with
 * "/CONTINUE": start it and quit at once, so that it can replace the launcher's files. */
static int RunRestartScript(const char* downloadFolder) {
  char command[MAX_PATH * 2];
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  if (_snprintf(command, sizeof command, "cmd.exe /c \"\"%supdateself.bat\"\"", downloadFolder) < 0)
    return 0;
  command[sizeof command - 1] = '\0';
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi))
    return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 1;
}

int main(int argc, char** argv) {
  UpdateInitParams params;
  int result;
  if (argc != 4) {
    fprintf(stderr, "usage: minimal_launcher SERVER_URL PROGRAM_FOLDER\\ DOWNLOAD_FOLDER\\\n");
    return 2;
  }
  /* Every field the launcher does not set must be zero. */
  memset(&params, 0, sizeof params);
  if (!CopyField(params.serverUrl, sizeof params.serverUrl, argv[1]) ||
      !CopyField(params.programFolder, sizeof params.programFolder, argv[2]) ||
      !CopyField(params.downloadFolder, sizeof params.downloadFolder, argv[3])) {
    fprintf(stderr, "minimal_launcher: an argument is too long\n");
    return 2;
  }
  CopyField(params.versionSection, sizeof params.versionSection, "Client");
  CopyField(params.launcherName, sizeof params.launcherName, "minimal_launcher.exe");
  params.clientProtocol = -1; /* no protocol lookup: update to the newest version */
  params.packageMode = 3;     /* this client keeps no resource packages */
  params.maxAttempts = 3;
  params.logEnabled = 1; /* PROGRAM_FOLDER\log\update.log, when that folder exists */
  params.notify = OnNotify;

  if (!Update_Init(params)) {
    fprintf(stderr, "minimal_launcher: Update_Init failed\n");
    Update_UnInit();
    return UPDATE_RESULT_NOT_INITIALISED;
  }
  SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
  result = Update_Start(); /* same thread as Update_Init: it serves the updater's window */
  SetConsoleCtrlHandler(OnConsoleCtrl, FALSE);
  Update_UnInit();

  switch (result) {
    case UPDATE_RESULT_DONE:
      printf("result 10: the client is up to date; start the game\n");
      break;
    case UPDATE_RESULT_DONE_AFTER_REBOOT:
      printf("result 11: files in use are replaced at the next restart; ask for a reboot\n");
      break;
    case UPDATE_RESULT_DONE_BY_SCRIPT:
      printf("result 21: running the restart script and quitting\n");
      if (!RunRestartScript(params.downloadFolder)) fprintf(stderr, "cannot start the script\n");
      break;
    case UPDATE_RESULT_CLIENT_TOO_OLD:
      printf("result 100: this client is too old; offer the full client: %s\n",
             g_fullClientAddress);
      break;
    case UPDATE_RESULT_INSTALL_REFUSED:
      printf("result 25: the game (or another updater) is running; close it and try again\n");
      break;
    case UPDATE_RESULT_STOPPED_BY_HOST:
      printf("result 20: cancelled\n");
      break;
    default:
      printf("result %d: the update failed; try again later (see log\\update.log)\n", result);
      break;
  }
  return result;
}
