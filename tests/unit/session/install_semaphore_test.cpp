#include "session/install_semaphore.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace upd {
namespace {

// Names of this process only, so parallel tests and a real client on the machine do not meet.
std::string Unique(const char* base) {
  return std::string(base) + "-test-" + std::to_string(::GetCurrentProcessId());
}

TEST(InstallSemaphore, HeldByOneUpdaterAtATime) {
  std::string name = Unique("UPDATE");
  InstallSemaphore first(name.c_str());
  InstallSemaphore second(name.c_str());
  EXPECT_TRUE(first.IsInstallAllowed());
  ASSERT_TRUE(first.Acquire());
  EXPECT_FALSE(first.Acquire()) << "already held";
  EXPECT_TRUE(SemaphoreExists(name.c_str()));
  EXPECT_FALSE(second.IsInstallAllowed());
  EXPECT_FALSE(second.Acquire());
  first.Release();
  EXPECT_FALSE(SemaphoreExists(name.c_str()));
  EXPECT_TRUE(second.Acquire());
}

TEST(InstallSemaphore, RunningClientForbidsInstalling) {
  UniqueHandle client(
      ::CreateSemaphoreA(nullptr, 1, 1, "Global\\CLIENT{35244801-0821-424f-ABCE-0936120869F5}"));
  ASSERT_TRUE(client.IsValid());
  InstallSemaphore updater(Unique("UPDATE").c_str());
  EXPECT_FALSE(updater.IsInstallAllowed());
  client.Reset();
  EXPECT_TRUE(updater.IsInstallAllowed());
}

}  // namespace
}  // namespace upd
