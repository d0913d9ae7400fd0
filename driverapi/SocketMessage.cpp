/*
 * Sends one message with sendmsg and, when a descriptor is given, attaches it as SCM_RIGHTS
 * control data. Interrupted calls are retried and MSG_NOSIGNAL keeps a closed peer from raising
 * SIGPIPE.
 */
#include "driverapi/SocketMessage.h"

#include <sys/socket.h>

#include <cstring>

#include "platform/Interrupted.h"

namespace driverapi {

bool SendMessage(int socket, std::span<const std::uint8_t> message, int descriptor) {
  iovec part{const_cast<std::uint8_t*>(message.data()), message.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // Sized and aligned for one int's control message, but tied to the header only when a descriptor
  // is passed, so a plain send carries no control data.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (descriptor >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* item = CMSG_FIRSTHDR(&header);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    item->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(item), &descriptor, sizeof descriptor);
  }
  const ssize_t sent = platform::RetryInterrupted([&] { return ::sendmsg(socket, &header, MSG_NOSIGNAL); });
  // A failed sendmsg (-1) and a short send both give false.
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace driverapi
