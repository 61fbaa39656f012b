// A command-line launcher: loads the updater DLL as a game launcher does, runs one update and
// prints the phases and progress it reports, then the result with its meaning and what to do.
// Exit code: the run's result code (or 200 when the DLL could not be used, 201 for mistakes in
// the options).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher_options.h"
#include "report.h"
#include "update_api.h"
#include "updater_version.h"

namespace {

constexpr int kExitDllUnusable = 200;
constexpr int kExitBadOptions = 201;
// How often the rate is read: Update_GetCurSpeed counts the bytes of one second.
constexpr UINT kSpeedSampleMs = 1000;
// Progress messages come many times a second; the line is redrawn at most this often.
constexpr DWORD kRedrawMs = 100;

struct Exports {
  Update_InitFn init = nullptr;
  Update_UnInitFn uninit = nullptr;
  Update_StartFn start = nullptr;
  Update_CancelFn cancel = nullptr;
  Update_GetCurSpeedFn speed = nullptr;
};

Exports g_exports;
bool g_quiet = false;

// The transfer the progress line shows, and the rate last read for it.
struct Progress {
  bool shown = false;  // a progress line is on screen, not yet ended by a line break
  std::size_t drawn = 0;
  DWORD lastDraw = 0;
  std::string name;
  std::uint32_t total = 0;
  std::uint32_t received = 0;
  std::uint32_t rate = 0;
};
Progress g_progress;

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

void DrawProgress() {
  const std::string line = upd::launcher::ProgressLine(g_progress.name, g_progress.total,
                                                       g_progress.received, g_progress.rate);
  std::fputs(upd::launcher::Redraw(line, g_progress.drawn).c_str(), stdout);
  std::fflush(stdout);
  g_progress.shown = true;
  g_progress.lastDraw = ::GetTickCount();
}

void EndProgressLine() {
  if (!g_progress.shown) return;
  std::printf("\n");
  g_progress.shown = false;
  g_progress.drawn = 0;
}

// The rate on its own clock: read once a second, whatever the progress messages do.
VOID CALLBACK OnSpeedTimer(HWND, UINT, UINT_PTR, DWORD) {
  if (!g_exports.speed) return;
  g_progress.rate = static_cast<std::uint32_t>(g_exports.speed());
  if (g_progress.shown) DrawProgress();
}

int UPDATE_CALL OnNotify(unsigned int message, int param) {
  if (g_quiet) return 0;
  if (message == UPDATE_MSG_TRANSFER_PROGRESS) {
    const auto* info = reinterpret_cast<const DownloadProgressInfo*>(param);
    const bool newFile = g_progress.name != info->fileName;
    g_progress.name = info->fileName;
    g_progress.total = info->totalSize;
    g_progress.received = info->received;
    if (newFile || ::GetTickCount() - g_progress.lastDraw >= kRedrawMs ||
        info->received == info->totalSize) {
      DrawProgress();
    }
    return 0;
  }
  EndProgressLine();
  if (message == UPDATE_MSG_RUN_BEFORE || message == UPDATE_MSG_RUN_AFTER ||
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
  std::fflush(stdout);
  return 0;
}

BOOL WINAPI OnConsoleCtrl(DWORD) {
  if (g_exports.cancel) g_exports.cancel();
  return TRUE;
}

std::string ExeFolder() {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, path, sizeof path);
  std::string folder(path);
  return folder.substr(0, folder.rfind('\\') + 1);
}

std::string LogPath(const UpdateInitParams& p) {
  return (p.programFolder[0] ? std::string(p.programFolder) : ExeFolder()) + "log\\update.log";
}

long long FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string ReadFrom(const std::string& path, long long offset) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string bytes;
  // A log that rolled over during the run holds only the run's lines.
  if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) >= offset)
    std::fseek(f, offset, SEEK_SET);
  else
    std::fseek(f, 0, SEEK_SET);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
    bytes.append(buffer, got);
  std::fclose(f);
  return bytes;
}

void PrintMistakes(const std::vector<std::string>& mistakes) {
  for (const std::string& m : mistakes) std::fprintf(stderr, "update_launcher: %s\n", m.c_str());
  std::fputs(upd::launcher::kUsageHint, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  upd::launcher::Options options;
  std::vector<std::string> mistakes;
  const bool parsed = upd::launcher::ParseOptions(std::vector<std::string>(argv + 1, argv + argc),
                                                  options, mistakes);
  if (parsed && options.showHelp) {
    std::fputs(upd::launcher::kUsage, stdout);
    return 0;
  }
  if (parsed && options.showVersion) {
    std::printf("update_launcher %s\n", UPDATER_VERSION);
    return 0;
  }
  // Every mistake at once: the folder checks too when an option was wrong.
  const bool onDisk = upd::launcher::CheckOnDisk(options, ExeFolder(), mistakes);
  if (!parsed || !onDisk) {
    PrintMistakes(mistakes);
    return kExitBadOptions;
  }
  if (options.dryRun) {
    std::fputs(upd::launcher::DescribeSettings(options).c_str(), stdout);
    std::printf("dry run: the options are usable; nothing was run\n");
    return 0;
  }
  g_quiet = options.quiet;
  options.params.notify = &OnNotify;

  HMODULE dll = ::LoadLibraryA(options.dllPath.c_str());
  if (!dll) {
    std::fprintf(stderr, "update_launcher: cannot load %s (error %lu)\n", options.dllPath.c_str(),
                 ::GetLastError());
    return kExitDllUnusable;
  }
  if (!Bind(dll, "Update_Init", g_exports.init) || !Bind(dll, "Update_UnInit", g_exports.uninit) ||
      !Bind(dll, "Update_Start", g_exports.start) ||
      !Bind(dll, "Update_Cancel", g_exports.cancel) ||
      !Bind(dll, "Update_GetCurSpeed", g_exports.speed)) {
    std::fprintf(stderr, "update_launcher: %s lacks the updater exports\n",
                 options.dllPath.c_str());
    ::FreeLibrary(dll);
    return kExitDllUnusable;
  }
  ::SetConsoleCtrlHandler(&OnConsoleCtrl, TRUE);
  if (!g_quiet) std::printf("%s\n", upd::launcher::LimitInEffect(options.params).c_str());

  const std::string logPath = LogPath(options.params);
  const long long logStart = FileSize(logPath);
  int result = UPDATE_RESULT_NOT_INITIALISED;
  if (g_exports.init(options.params)) {
    // A thread timer: Update_Start's message loop dispatches it on this thread.
    const UINT_PTR timer = g_quiet ? 0 : ::SetTimer(nullptr, 0, kSpeedSampleMs, &OnSpeedTimer);
    result = g_exports.start();
    if (timer) ::KillTimer(nullptr, timer);
    EndProgressLine();
  } else {
    std::fprintf(stderr, "update_launcher: Update_Init failed\n");
  }
  g_exports.uninit();
  const bool logOn = options.params.logEnabled != 0;
  const std::string reason =
      logOn && result != UPDATE_RESULT_DONE
          ? upd::launcher::ReasonFromLog(ReadFrom(logPath, logStart), options.params.serverUrl)
          : std::string();
  std::printf("%s\n",
              upd::launcher::ResultLine(result, reason, logOn, options.params.packageMode).c_str());
  ::SetConsoleCtrlHandler(&OnConsoleCtrl, FALSE);
  g_exports.cancel = nullptr;
  ::FreeLibrary(dll);
  return result;
}
