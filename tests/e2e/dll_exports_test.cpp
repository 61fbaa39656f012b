// Loads the real DLL the way a launcher does and calls every export through __stdcall
// pointers bound by undecorated name.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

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

TEST(ApiHeader, CompilesAsCWithThePinnedSize) {
  EXPECT_EQ(UpdateApiHeaderCompilesAsC(), 1928 + 1 + 10 + 1);
  EXPECT_EQ(sizeof(UpdateInitParams), 1928u);
}

}  // namespace
