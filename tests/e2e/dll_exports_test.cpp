// Loads the real DLL the way a launcher does and calls every export through __stdcall
// pointers bound by undecorated name.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_env.h"
#include "update_api.h"

extern "C" int UpdateApiHeaderCompilesAsC(void);

namespace {

// The address of a local in a fresh frame: it moves if a call leaves the stack unbalanced.
__declspec(noinline) std::uintptr_t StackProbe() {
  volatile char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here);
}

class DllExports : public ::testing::Test {
 protected:
  void SetUp() override {
    dll = ::LoadLibraryA("UpdateDLL.dll");
    ASSERT_NE(dll, nullptr) << "LoadLibraryA failed: " << ::GetLastError();
  }
  void TearDown() override {
    if (dll) ::FreeLibrary(dll);
  }
  template <typename Fn>
  Fn Bind(const char* name) {
    FARPROC proc = ::GetProcAddress(dll, name);
    EXPECT_NE(proc, nullptr) << name;
    Fn fn;
    std::memcpy(&fn, &proc, sizeof fn);
    return fn;
  }
  HMODULE dll = nullptr;
};

TEST_F(DllExports, AllSevenAreBoundAndKeepTheStackBalanced) {
  auto init = Bind<Update_InitFn>("Update_Init");
  auto uninit = Bind<Update_UnInitFn>("Update_UnInit");
  auto start = Bind<Update_StartFn>("Update_Start");
  auto recover = Bind<Update_RecoverFn>("Update_Recover");
  auto cancel = Bind<Update_CancelFn>("Update_Cancel");
  auto speed = Bind<Update_SpeedLimitFn>("Update_SpeedLimit");
  auto current = Bind<Update_GetCurSpeedFn>("Update_GetCurSpeed");
  ASSERT_TRUE(init && uninit && start && recover && cancel && speed && current);
  EXPECT_EQ(::GetProcAddress(dll, "_Update_Init@1928"), nullptr) << "no decorated aliases";

  UpdateInitParams params;
  std::memset(&params, 0, sizeof params);
  std::strcpy(params.serverUrl, "http://127.0.0.1/");
  params.holdRun = 1;  // Update_Start answers with the session's state and runs nothing

  std::uintptr_t before = StackProbe();
  // A callee that removed the wrong number of bytes would move the stack by that much on
  // every round and soon overflow it.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(init(params), 1);
    EXPECT_EQ(start(), UPDATE_RESULT_HELD);
    EXPECT_EQ(recover(1, 2, 3, 4), UPDATE_RESULT_HELD);
    EXPECT_EQ(cancel(), 0);
    EXPECT_EQ(speed(1000), 1);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(uninit(), 1);
    EXPECT_EQ(start(), UPDATE_RESULT_NOT_INITIALISED);
    if (HasFailure()) break;
  }
  EXPECT_EQ(StackProbe(), before);
}

std::vector<std::string> g_seen;

int UPDATE_CALL Remember(unsigned int message, int param) {
  g_seen.push_back(std::to_string(message) + "/" + std::to_string(param));
  return 0;
}

TEST_F(DllExports, NoCallbackReachesTheLauncherAfterUnInit) {
  auto init = Bind<Update_InitFn>("Update_Init");
  auto uninit = Bind<Update_UnInitFn>("Update_UnInit");
  auto start = Bind<Update_StartFn>("Update_Start");
  ASSERT_TRUE(init && uninit && start);
  UpdateInitParams params;
  std::memset(&params, 0, sizeof params);
  params.holdRun = 1;
  params.notify = &Remember;
  g_seen.clear();
  ASSERT_EQ(init(params), 1);
  EXPECT_EQ(start(), UPDATE_RESULT_HELD);
  EXPECT_EQ(uninit(), 1);
  const std::vector<std::string> beforeUnInit = g_seen;
  EXPECT_EQ(start(), UPDATE_RESULT_NOT_INITIALISED);
  EXPECT_EQ(g_seen, beforeUnInit) << "a callback the launcher may have unloaded was called";
}

TEST_F(DllExports, InitRefusesValuesOutOfRangeWithALogLineEach) {
  auto init = Bind<Update_InitFn>("Update_Init");
  auto uninit = Bind<Update_UnInitFn>("Update_UnInit");
  auto start = Bind<Update_StartFn>("Update_Start");
  ASSERT_TRUE(init && uninit && start);
  upd::test::TempFolder dir;
  upd::test::MakeFolders(dir / "log");
  UpdateInitParams params;
  std::memset(&params, 0, sizeof params);
  std::strcpy(params.programFolder, dir.Path().c_str());
  std::strcpy(params.serverUrl, "htp://127.0.0.1/up");
  params.logEnabled = 1;
  params.notify = &Remember;
  params.packageMode = 7;
  params.speedLimit = -5;
  params.sourceMode = 2;
  g_seen.clear();
  EXPECT_EQ(init(params), 0);
  EXPECT_EQ(g_seen, std::vector<std::string>{"1/0"}) << "no 1/100 after a refusal";
  const std::string log = upd::test::ReadFileBytes(dir / "log\\update.log");
  for (const char* line : {"Update_Init refused: speedLimit -5 is out of range",
                           "Update_Init refused: packageMode 7 is out of range",
                           "Update_Init refused: sourceMode 2 is out of range",
                           // An address every run would fail on is named up front.
                           "serverUrl htp://127.0.0.1/up: unknown scheme \"htp\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  EXPECT_EQ(start(), UPDATE_RESULT_NOT_INITIALISED);
  // The session is usable again once UnInit has cleared the refused block.
  uninit();
  params.packageMode = 3;
  params.speedLimit = 0;
  params.sourceMode = 0;
  params.holdRun = 1;
  EXPECT_EQ(init(params), 1);
  uninit();
}

TEST(ApiHeader, CompilesAsCWithThePinnedSize) {
  EXPECT_EQ(UpdateApiHeaderCompilesAsC(), 1928 + 1 + 10 + 1);
  EXPECT_EQ(sizeof(UpdateInitParams), 1928u);
}

}  // namespace
