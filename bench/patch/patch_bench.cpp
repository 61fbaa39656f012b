// patch_bench apply BASE FORM OUT SIZE CRC [ROUNDS]   the DLL's decoder (DecodeForm): MB/s of
//                                                      the result, peak memory (BASE "-": a
//                                                      compressed form)
// patch_bench update DLL URL CLIENT DOWNLOAD           one update run of CLIENT; wall time
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/form_decode.h"
#include "index/file_crc.h"
#include "update_api.h"

namespace {

using ProcessMemoryInfoFn = BOOL(WINAPI*)(HANDLE, void*, DWORD);

// PROCESS_MEMORY_COUNTERS without psapi.h: the fields the figures need, in their order.
struct MemoryCounters {
  // The system call fills this struct by position, so the order and width of the fields must stay
  // as they are, including those never read here.
  DWORD cb;
  DWORD pageFaultCount;
  SIZE_T peakWorkingSetSize;
  SIZE_T workingSetSize;
  SIZE_T quotaPeakPagedPoolUsage;
  SIZE_T quotaPagedPoolUsage;
  SIZE_T quotaPeakNonPagedPoolUsage;
  SIZE_T quotaNonPagedPoolUsage;
  SIZE_T pagefileUsage;
  SIZE_T peakPagefileUsage;
};

void PrintMemory() {
  auto query = reinterpret_cast<ProcessMemoryInfoFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
  MemoryCounters m = {};
  // The caller states the struct's size here as well as in the call's last argument.
  m.cb = sizeof m;
  if (query && query(::GetCurrentProcess(), &m, sizeof m)) {
    std::printf("peak private memory %.1f MB, peak working set %.1f MB (mapped files included)\n",
                m.peakPagefileUsage / 1048576.0, m.peakWorkingSetSize / 1048576.0);
  }
}

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
  LARGE_INTEGER f;
  ::QueryPerformanceFrequency(&f);
  return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

// Decodes the same form into the same output `rounds` times and reports the fastest. Returns 2
// when an input cannot be read and 1 as soon as a round fails.
int Apply(int argc, char** argv) {
  upd::DecodeJob job;
  job.input = argv[3];
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  // Size and CRC are measured from the form itself, outside the timed rounds, so the job describes
  // exactly the file given.
  if (!upd::FileSizeAndCrc(job.input.c_str(), &size, &crc)) return 2;
  job.listed = {static_cast<std::uint32_t>(size), crc, ""};
  // With "-" the job keeps its default `reference` and `base`. Otherwise `size` and `crc` are
  // reused for the base, which is possible because the form's values are already in `job.listed`.
  if (std::strcmp(argv[2], "-") != 0) {
    job.reference = argv[2];
    if (!upd::FileSizeAndCrc(job.reference.c_str(), &size, &crc)) return 2;
    job.base = {static_cast<std::uint32_t>(size), crc, ""};
  }
  job.output = argv[4];
  // Both numbers are read as decimal; a CRC written as 0x1f would parse as 0.
  job.size = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
  job.crc = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
  const int rounds = argc > 7 ? std::atoi(argv[7]) : 3;
  double best = 0;
  for (int i = 0; i < rounds; ++i) {
    LARGE_INTEGER a, b;
    ::QueryPerformanceCounter(&a);
    upd::DecodeOutcome outcome = upd::DecodeForm(job, [] { return false; });
    ::QueryPerformanceCounter(&b);
    if (outcome.result != upd::DecodeResult::kDone) {
      std::printf("failed: %s\n", outcome.why.c_str());
      return 1;
    }
    // The rate counts bytes of the result, not of the form: 100 MB decoded in 0.5 s gives 200 MB/s
    // however small the form is.
    const double mbs = job.size / 1048576.0 / Seconds(a, b);
    std::printf("round %d: %.0f MB of result in %.3f s, %.0f MB/s\n", i + 1, job.size / 1048576.0,
                Seconds(a, b), mbs);
    if (mbs > best) best = mbs;
  }
  std::printf("best %.0f MB/s\n", best);
  PrintMemory();
  return 0;
}

int UPDATE_CALL Quiet(unsigned int, int) { return 0; }

// Copies the address bit by bit into the typed pointer, which avoids a cast between unlike
// function types. A missing export leaves `fn` untouched and returns false, which ends the
// caller's chain of checks.
template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn& fn) {
  FARPROC proc = ::GetProcAddress(module, name);
  if (proc) std::memcpy(&fn, &proc, sizeof fn);
  return proc != nullptr;
}

int Update(char** argv) {
  HMODULE dll = ::LoadLibraryA(argv[2]);
  Update_InitFn init = nullptr;
  Update_StartFn start = nullptr;
  Update_UnInitFn uninit = nullptr;
  if (!dll || !Bind(dll, "Update_Init", init) || !Bind(dll, "Update_Start", start) ||
      !Bind(dll, "Update_UnInit", uninit)) {
    return 2;
  }
  UpdateInitParams p;
  // Fields not set below stay zero.
  std::memset(&p, 0, sizeof p);
  std::snprintf(p.versionSection, sizeof p.versionSection, "Client");
  p.clientProtocol = -1;
  p.packageMode = 3;
  p.maxAttempts = 2;
  p.notify = &Quiet;
  // The text goes through "%s" so that a percent sign in the URL is not taken as a format;
  // snprintf cuts what does not fit and still ends the string.
  std::snprintf(p.serverUrl, sizeof p.serverUrl, "%s", argv[3]);
  // The backslash is added here and for the download folder, so both arguments are given without
  // one.
  std::snprintf(p.programFolder, sizeof p.programFolder, "%s\\", argv[4]);
  std::snprintf(p.downloadFolder, sizeof p.downloadFolder, "%s\\", argv[5]);
  std::snprintf(p.launcherName, sizeof p.launcherName, "launcher.exe");
  LARGE_INTEGER a, b;
  ::QueryPerformanceCounter(&a);
  // Start runs only if init returned UPDATE_RESULT_HELD; otherwise the result is -1 and the time
  // covers init alone. Loading the DLL is not timed, nor is the uninit below, which runs in both
  // cases.
  const int result = init(p) == UPDATE_RESULT_HELD ? start() : -1;
  ::QueryPerformanceCounter(&b);
  uninit();
  std::printf("result %d in %.3f s\n", result, Seconds(a, b));
  PrintMemory();
  return result == UPDATE_RESULT_DONE ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // CRC is argv[6], so at least 7 arguments are needed; ROUNDS may follow.
  if (argc >= 7 && std::strcmp(argv[1], "apply") == 0) return Apply(argc, argv);
  if (argc == 6 && std::strcmp(argv[1], "update") == 0) return Update(argv);
  std::fprintf(stderr,
               "usage: patch_bench apply BASE FORM OUT SIZE CRC [ROUNDS]\n"
               "       patch_bench update DLL URL CLIENT DOWNLOAD\n");
  return 2;
}
