/*
 * Receives one message with any descriptors passed beside it, and takes ownership of each
 * descriptor so that none is left open.
 */
#include "driver/server/ReceiveMessage.h"

#include <sys/socket.h>

#include <cstring>

#include "platform/Interrupted.h"

namespace driver::server {
namespace {

constexpr int kMaxDescriptors = 4;  // more than one is refused, but must still be received to be closed

}  // namespace

RawMessage ReceiveMessage(int fd, std::span<std::uint8_t> buffer, int flags) {
  // Room for four descriptors; when more arrive, the kernel drops the rest and sets MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  iovec part{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  RawMessage message;
  message.Length = platform::RetryInterrupted([&] { return ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC | flags); });
  if (message.Length < 0) return message;
  message.Flags = header.msg_flags & (MSG_TRUNC | MSG_CTRUNC);
  for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
    // The payload after the header holds whole ints, so two passed descriptors give a count of 2.
    const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int descriptor;
      // CMSG_DATA need not be aligned for int, hence the copy.
      std::memcpy(&descriptor, CMSG_DATA(item) + i * sizeof descriptor, sizeof descriptor);
      message.Descriptors.emplace_back(descriptor);
    }
  }
  return message;
}

}  // namespace driver::server
