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

// The real client name would stop the installations of tests running beside this one.
TEST(InstallSemaphore, RunningClientForbidsInstalling) {
  std::string clientName = Unique("CLIENT");
  UniqueHandle client(::CreateSemaphoreA(nullptr, 1, 1, ("Global\\" + clientName).c_str()));
  ASSERT_TRUE(client.IsValid());
  InstallSemaphore updater(Unique("UPDATE").c_str(), clientName.c_str());
  EXPECT_FALSE(updater.IsInstallAllowed());
  client.Reset();
  EXPECT_TRUE(updater.IsInstallAllowed());
}

}  // namespace
}  // namespace upd
