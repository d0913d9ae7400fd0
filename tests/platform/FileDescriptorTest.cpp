/*
 * Tests platform::FileDescriptor, which owns one raw descriptor, closes it on destruction or reset
 * and hands it on through a move or release. It also tests SystemCall, which returns a successful
 * result and otherwise throws SystemError with the call's name, the system text and the errno
 * code. IsOpen relies on F_GETFD failing for a closed descriptor.
 */
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "platform/SystemError.h"

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesOnceOnDestructionAndFollowsMoves) {
  int raw = platform::SystemCall("open", ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  {
    platform::FileDescriptor a(raw);
    platform::FileDescriptor b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    platform::FileDescriptor c;
    c = std::move(b);
    // After two moves only c owns raw, and it is still open because neither moved-from object
    // closed it. It closes when c leaves the block.
    EXPECT_TRUE(IsOpen(raw));
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(FileDescriptor, ResetAndRelease) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  platform::FileDescriptor fd(first);
  fd.reset(second);
  EXPECT_FALSE(IsOpen(first));
  // release hands back the number without closing it and leaves fd empty, so the test closes it
  // itself.
  int released = fd.release();
  EXPECT_EQ(released, second);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(IsOpen(second));
  ::close(second);
}

TEST(SystemError, NamesTheCallAndTheSystemText) {
  try {
    platform::SystemCall("open", ::open("/no/such/file", O_RDONLY));
    FAIL() << "open succeeded";
  } catch (const platform::SystemError& e) {
    EXPECT_STREQ(e.what(), "open: No such file or directory");
    EXPECT_EQ(e.code(), ENOENT);
  }
}

}  // namespace
