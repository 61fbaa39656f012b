// A command-line launcher: loads the updater DLL as a game launcher does, runs one update and
// prints the phases and progress it reports. Exit code: the run's result code (or 200 when
// the DLL could not be used, 201 for bad options).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher_options.h"
#include "update_api.h"
#include "updater_version.h"

namespace {

// The DLL's entry points, null until Bind fills them. They are kept in a global because the notify
// and console callbacks receive no context pointer through which they could reach them.
struct Exports {
  Update_InitFn init = nullptr;
  Update_UnInitFn uninit = nullptr;
  Update_StartFn start = nullptr;
  Update_CancelFn cancel = nullptr;
  Update_GetCurSpeedFn speed = nullptr;
};

Exports g_exports;
bool g_quiet = false;

// Looks up one export and stores it in a typed pointer. Copying the bytes avoids a cast between
// unrelated function pointer types, and the assertion stops the build if the sizes ever differ.
// When the name is missing, fn keeps its old value.
template <typename Fn>
bool Bind(HMODULE dll, const char* name, Fn& fn) {
  FARPROC proc = ::GetProcAddress(dll, name);
  if (!proc) return false;
  static_assert(sizeof fn == sizeof proc, "function pointers of one size");
  std::memcpy(&fn, &proc, sizeof fn);
  return true;
}

// Names the messages whose parameter is printed as a plain number. Null makes OnNotify fall back
// to printing the message number, so a message without a name still appears.
const char* PhaseName(unsigned message) {
  switch (message) {
    case UPDATE_MSG_INIT:
      return "init";
    case UPDATE_MSG_START:
      return "start";
    case UPDATE_MSG_INDEX:
      return "index";
    case UPDATE_MSG_DOWNLOAD:
      return "download";
    case UPDATE_MSG_INSTALL:
      return "install";
    case UPDATE_MSG_RECORD_COUNT:
      return "files in index";
    case UPDATE_MSG_CLIENT_NEWER:
      return "client is newer than the server";
    default:
      return nullptr;
  }
}

const char* ResultMeaning(int result) {
  switch (result) {
    case UPDATE_RESULT_NOT_INITIALISED:
      return "the session is not initialised";
    case UPDATE_RESULT_HELD:
      return "held: nothing happened";
    case UPDATE_RESULT_DESCRIPTOR_FAILED:
      return "the server's descriptions could not be fetched";
    case UPDATE_RESULT_CANCELLED_BEFORE_INDEX:
      return "cancelled before the index was processed";
    case UPDATE_RESULT_INDEX_FAILED:
      return "update2.ini or the index could not be read";
    case UPDATE_RESULT_CANCELLED_IN_DOWNLOAD:
      return "cancelled during the downloads";
    case UPDATE_RESULT_DOWNLOAD_FAILED:
      return "a file failed to download or failed its check";
    case UPDATE_RESULT_INSTALL_FAILED:
      return "installation failed; repeat the update";
    case UPDATE_RESULT_DONE:
      return "update finished";
    case UPDATE_RESULT_DONE_AFTER_REBOOT:
      return "update finished; restart the computer";
    case UPDATE_RESULT_STOPPED_BY_HOST:
      return "stopped by the launcher";
    case UPDATE_RESULT_DONE_BY_SCRIPT:
      return "update finished by the restart script";
    case UPDATE_RESULT_INSTALL_REFUSED:
      return "installation refused (client running) or package step failed";
    case UPDATE_RESULT_PACKAGE_OTHER:
      return "package step ended otherwise";
    case UPDATE_RESULT_NO_VERSION_FOR_PROTOCOL:
      return "no server version for the client's protocol";
    case UPDATE_RESULT_CLIENT_TOO_OLD:
      return "the client is too old: install a full client";
    case UPDATE_RESULT_CLIENT_NEWER:
      return "the client is newer than the server's";
    default:
      return "unknown result";
  }
}

// Modes 2 and 3 end with "update finished" without installing packages: what was left.
const char* PackageModeNote(int result, int packageMode) {
  if (result != UPDATE_RESULT_DONE) return "";
  if (packageMode == 2) return "; packages downloaded, not installed";
  if (packageMode == 3) return "; packages left to the launcher";
  return "";
}

bool g_progressLine = false;  // the last output was a progress line ended by \r

// Called by the DLL during a run. What param means depends on the message: the address of a
// progress record, the address of a text, or a number, so the message must be tested before param
// is used.
int UPDATE_CALL OnNotify(unsigned int message, int param) {
  if (g_quiet) return 0;
  // A progress line ends in \r and leaves the cursor on it. The first other message moves to a new
  // line, or it would overwrite the bar.
  if (g_progressLine && message != UPDATE_MSG_TRANSFER_PROGRESS) {
    std::printf("\n");
    g_progressLine = false;
  }
  if (message == UPDATE_MSG_TRANSFER_PROGRESS) {
    g_progressLine = true;
    const auto* info = reinterpret_cast<const DownloadProgressInfo*>(param);
    // A total of 0 gives 0 percent instead of a division by zero. The 64-bit factor matters from
    // about 43 MB on, where 100 * received no longer fits 32 bits.
    unsigned percent =
        info->totalSize ? static_cast<unsigned>(100ull * info->received / info->totalSize) : 0;
    const int width = 30;
    char bar[width + 1];
    // Scales percent to 30 cells, rounding down: 1000 of 3000 bytes is 33 percent, and 33 * 30 /
    // 100 gives 9 '#' and 21 dots. The loop bound keeps the bar at 30 cells even if percent
    // exceeds 100.
    for (int i = 0; i < width; ++i)
      bar[i] = i < static_cast<int>(percent * width / 100) ? '#' : '.';
    bar[width] = '\0';
    int speed = g_exports.speed ? g_exports.speed() : 0;
    std::printf("  [%s] %3u%% %s %u/%u bytes, %d KB/s\r", bar, percent, info->fileName,
                info->received, info->totalSize, speed / 1024);
  } else if (message == UPDATE_MSG_RUN_BEFORE || message == UPDATE_MSG_RUN_AFTER ||
             message == UPDATE_MSG_FULL_CLIENT_NEEDED) {
    const char* text = reinterpret_cast<const char*>(param);
    std::printf("[%s] %s\n",
                message == UPDATE_MSG_RUN_BEFORE  ? "run before"
                : message == UPDATE_MSG_RUN_AFTER ? "run after"
                                                  : "full client needed",
                text ? text : "");
  } else if (const char* name = PhaseName(message)) {
    std::printf("[%s] %d\n", name, param);
  } else {
    std::printf("[message %u] %d\n", message, param);
  }
  // Progress lines carry no newline, so a buffered stdout could hold them back and the bar would
  // not move.
  std::fflush(stdout);
  return 0;
}

// Windows calls this on a separate thread while main waits in Update_Start. TRUE marks the event
// as handled, so Ctrl+C asks the updater to cancel instead of ending the process, and main can
// still clean up and print the result.
BOOL WINAPI OnConsoleCtrl(DWORD) {
  if (g_exports.cancel) g_exports.cancel();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  upd::launcher::Options options;
  std::string error;
  if (!upd::launcher::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options,
                                   error)) {
    std::fprintf(stderr, "update_launcher: %s\n\n%s", error.c_str(), upd::launcher::kUsage);
    return 201;
  }
  if (options.showVersion) {
    std::printf("update_launcher %s\n", UPDATER_VERSION);
    return 0;
  }
  g_quiet = options.quiet;
  options.params.notify = &OnNotify;

  HMODULE dll = ::LoadLibraryA(options.dllPath.c_str());
  if (!dll) {
    std::fprintf(stderr, "update_launcher: cannot load %s (error %lu)\n", options.dllPath.c_str(),
                 ::GetLastError());
    return 200;
  }
  if (!Bind(dll, "Update_Init", g_exports.init) || !Bind(dll, "Update_UnInit", g_exports.uninit) ||
      !Bind(dll, "Update_Start", g_exports.start) ||
      !Bind(dll, "Update_Cancel", g_exports.cancel) ||
      !Bind(dll, "Update_GetCurSpeed", g_exports.speed)) {
    std::fprintf(stderr, "update_launcher: %s lacks the updater exports\n",
                 options.dllPath.c_str());
    ::FreeLibrary(dll);
    return 200;
  }
  ::SetConsoleCtrlHandler(&OnConsoleCtrl, TRUE);
  if (!g_quiet) std::printf("%s\n", upd::launcher::LimitInEffect(options.params).c_str());

  int result = UPDATE_RESULT_NOT_INITIALISED;
  if (g_exports.init(options.params)) {
    result = g_exports.start();
  } else {
    std::fprintf(stderr, "update_launcher: Update_Init failed\n");
  }
  g_exports.uninit();
  std::printf("result %d: %s%s\n", result, ResultMeaning(result),
              PackageModeNote(result, options.params.packageMode));
  ::SetConsoleCtrlHandler(&OnConsoleCtrl, FALSE);
  g_exports.cancel = nullptr;
  ::FreeLibrary(dll);
  return result;
}
