// A TCP client for the connection-table tests, run as a process of its own so that its name can
// be looked up: connects to ADDRESS PORT, then waits for the connection to end and tells how by
// its exit code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "tests/netinfo_ns/TcpClient.h"

namespace {

using namespace netinfo_ns_test;

// Long enough for any test step, short enough that a forgotten client does not linger.
constexpr int kWaitMs = 60000;
constexpr int kInterruptions = 100;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return kClientCannotConnect;
  const auto port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* target = nullptr;
  socklen_t size = 0;
  if (::inet_pton(AF_INET, argv[1], &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = port;
    target = reinterpret_cast<const sockaddr*>(&v4);
    size = sizeof v4;
  } else if (::inet_pton(AF_INET6, argv[1], &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = port;
    target = reinterpret_cast<const sockaddr*>(&v6);
    size = sizeof v6;
  } else {
    return kClientCannotConnect;
  }
  const int fd = ::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, target, size) != 0) return kClientCannotConnect;

  pollfd ready{fd, POLLIN, 0};
  int polled = -1;
  for (int i = 0; i < kInterruptions && polled < 0; ++i) {
    polled = ::poll(&ready, 1, kWaitMs);
    if (polled < 0 && errno != EINTR) return kClientOtherError;
  }
  if (polled <= 0) return kClientNothingHappened;
  char byte = 0;
  const ssize_t n = ::read(fd, &byte, 1);
  if (n == 0) return kClientClosed;
  if (n > 0) return kClientUnexpectedData;
  if (errno == ECONNRESET) return kClientReset;
  if (errno == ECONNABORTED) return kClientAborted;
  return kClientOtherError;
}
