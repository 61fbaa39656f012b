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

namespace {

struct Exports {
  Update_InitFn init = nullptr;
  Update_UnInitFn uninit = nullptr;
  Update_StartFn start = nullptr;
  Update_CancelFn cancel = nullptr;
};

Exports g_exports;
bool g_quiet = false;

template <typename Fn>
bool Bind(HMODULE dll, const char* name, Fn& fn) {
  FARPROC proc = ::GetProcAddress(dll, name);
  if (!proc) return false;
  static_assert(sizeof fn == sizeof proc, "function pointers of one size");
  std::memcpy(&fn, &proc, sizeof fn);
  return true;
}

const char* PhaseName(unsigned message) {
  switch (message) {
    case UPDATE_MSG_INIT: return "init";
    case UPDATE_MSG_START: return "start";
    case UPDATE_MSG_INDEX: return "index";
    case UPDATE_MSG_DOWNLOAD: return "download";
    case UPDATE_MSG_INSTALL: return "install";
    case UPDATE_MSG_RECORD_COUNT: return "files in index";
    case UPDATE_MSG_CLIENT_NEWER: return "client is newer than the server";
    default: return nullptr;
  }
}

int UPDATE_CALL OnNotify(unsigned int message, int param) {
  if (g_quiet) return 0;
  if (message == UPDATE_MSG_TRANSFER_PROGRESS) {
    const auto* info = reinterpret_cast<const DownloadProgressInfo*>(param);
    std::printf("  %s %u/%u\r", info->fileName, info->received, info->totalSize);
  } else if (message == UPDATE_MSG_RUN_BEFORE || message == UPDATE_MSG_RUN_AFTER ||
             message == UPDATE_MSG_FULL_CLIENT_NEEDED) {
    const char* text = reinterpret_cast<const char*>(param);
    std::printf("[%s] %s\n", message == UPDATE_MSG_RUN_BEFORE  ? "run before"
                             : message == UPDATE_MSG_RUN_AFTER ? "run after"
                                                               : "full client needed",
                text ? text : "");
  } else if (const char* name = PhaseName(message)) {
    std::printf("[%s] %d\n", name, param);
  } else {
    std::printf("[message %u] %d\n", message, param);
  }
  std::fflush(stdout);
  return 0;
}

BOOL WINAPI OnConsoleCtrl(DWORD) {
  if (g_exports.cancel) g_exports.cancel();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  upd::launcher::Options options;
  std::string error;
  if (!upd::launcher::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::fprintf(stderr, "update_launcher: %s\n\n%s", error.c_str(), upd::launcher::kUsage);
    return 201;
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
      !Bind(dll, "Update_Start", g_exports.start) || !Bind(dll, "Update_Cancel", g_exports.cancel)) {
    std::fprintf(stderr, "update_launcher: %s lacks the updater exports\n", options.dllPath.c_str());
    ::FreeLibrary(dll);
    return 200;
  }
  ::SetConsoleCtrlHandler(&OnConsoleCtrl, TRUE);

  int result = UPDATE_RESULT_NOT_INITIALISED;
  if (g_exports.init(options.params)) {
    result = g_exports.start();
  } else {
    std::fprintf(stderr, "update_launcher: Update_Init failed\n");
  }
  g_exports.uninit();
  std::printf("result %d\n", result);
  ::SetConsoleCtrlHandler(&OnConsoleCtrl, FALSE);
  g_exports.cancel = nullptr;
  ::FreeLibrary(dll);
  return result;
}
