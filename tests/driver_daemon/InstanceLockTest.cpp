/*
 * Tests the instance lock that allows one daemon per network namespace, taken in a directory owned
 * by root. Each test gets a fresh temporary directory and calls Take through TakeFailure. The
 * tests check the refusal message, that the holder's file is removed when the lock is released,
 * that another namespace takes a lock of its own, and that a directory others can write is
 * refused.
 */
#include "driver/daemon/InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/SystemError.h"
#include "tests/driver_linux/Namespaces.h"

namespace {

using driver::daemon::InstanceLock;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tsrdrv-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // The message Take threw, or "" when it took the lock (kept in `held`).
  std::string TakeFailure(std::optional<InstanceLock>& held) {
    try {
      // emplace builds the lock inside the caller's optional, so it stays held until that optional
      // is reset or destroyed.
      held.emplace(InstanceLock::Take(directory_));
    } catch (const platform::Error& error) {
      return error.what();
    }
    return "";
  }

  std::string directory_;
};

TEST_F(InstanceLockTest, OneHolderPerNamespaceUntilItGoes) {
  std::optional<InstanceLock> first, second;
  ASSERT_EQ(TakeFailure(first), "");
  // The refusal names the holder's pid, which is this test process, because `first` was taken
  // here.
  const std::string refused = TakeFailure(second);
  EXPECT_NE(refused.find("another tsrdrv (pid " + std::to_string(::getpid()) +
                         ") already runs in this network namespace; not starting"),
            std::string::npos)
      << refused;
  first.reset();
  EXPECT_TRUE(std::filesystem::is_empty(directory_)) << "the holder removes its file as it goes";
  EXPECT_EQ(TakeFailure(second), "");
}

TEST_F(InstanceLockTest, AnotherNamespaceHasALockOfItsOwn) {
  std::optional<InstanceLock> here, there;
  ASSERT_EQ(TakeFailure(here), "");
  std::string failure;
  driver_linux_test::RunInNamespace("", [&] { failure = TakeFailure(there); });
  EXPECT_EQ(failure, "");
}

TEST_F(InstanceLockTest, ADirectoryOthersCanWriteIsRefused) {
  // 0777 lets anyone write the directory, and the error Take throws must then name the directory.
  ASSERT_EQ(::chmod(directory_.c_str(), 0777), 0);
  std::optional<InstanceLock> lock;
  EXPECT_NE(TakeFailure(lock).find("lock directory " + directory_ + " must be owned by root"), std::string::npos);
}

}  // namespace
