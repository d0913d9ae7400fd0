// Round trips over UDP with microsecond resolution, for bench/latency.sh: ping prints an RTT of
// 10 ms and more with one decimal and of 100 ms and more in whole milliseconds, too coarse for the
// error of a fixed latency.
//
// Usage: echo_probe serve ADDR PORT [--max-seconds N]
//          echoes every datagram to its sender until SIGTERM or SIGINT, or N seconds (900).
//        echo_probe probe ADDR PORT --count N --interval-ms MS [--timeout-ms MS] [--size BYTES]
//          sends N datagrams MS apart (each carries its sequence number and CLOCK_MONOTONIC send
//          time) and prints each echo's round trip in whole microseconds, one a line, in the order
//          they arrive. A round trip runs from CLOCK_REALTIME read just before the send to the
//          kernel's receive stamp (SO_TIMESTAMPNS, on that clock), which keeps the probe's own
//          wake-up out of it; the server's wake-up stays in, as the same in every run. The payload's
//          CLOCK_MONOTONIC stamp only identifies the echo. Echoes later than the timeout (2000 ms),
//          duplicates and unknown datagrams are only counted, on stderr. Runs at most
//          (N - 1) x interval + timeout; fails when no echo came back at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t kNsPerMs = 1000000;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int SystemCall(const char* call, int result) {
  if (result < 0) throw std::runtime_error(std::string(call) + ": " + std::strerror(errno));
  return result;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::int64_t Ns(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

std::int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec now{};
  clock_gettime(clock, &now);
  return Ns(now);
}

std::int64_t ParseNumber(std::string_view name, std::string_view text, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    throw UsageError(std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + std::string(text) + "\"");
  return value;
}

sockaddr_in ParseAddress(std::string_view address, std::string_view port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<std::uint16_t>(ParseNumber("PORT", port, 1, 65535)));
  if (inet_pton(AF_INET, std::string(address).c_str(), &result.sin_addr) != 1)
    throw UsageError("not an IPv4 address: \"" + std::string(address) + "\"");
  return result;
}

// The options after ADDR PORT, as name/value pairs; every one takes a value.
std::vector<std::pair<std::string_view, std::string_view>> Options(int argc, char** argv) {
  std::vector<std::pair<std::string_view, std::string_view>> options;
  for (int i = 4; i < argc; i += 2) {
    if (i + 1 >= argc) throw UsageError(std::string(argv[i]) + " needs a value");
    options.emplace_back(argv[i], argv[i + 1]);
  }
  return options;
}

int Serve(const sockaddr_in& address, std::int64_t maxSeconds) {
  // The shell starts us in the background with SIGINT ignored, and an ignored signal never reaches
  // a signalfd: take both back to their defaults before blocking them.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  SystemCall("sigprocmask", sigprocmask(SIG_BLOCK, &stops, nullptr));
  const FileDescriptor signals(SystemCall("signalfd", signalfd(-1, &stops, SFD_CLOEXEC)));
  const FileDescriptor socket(SystemCall("socket", ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  SystemCall("bind", bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));

  const std::int64_t end = NowNs() + maxSeconds * 1000000000;
  std::vector<char> buffer(65536);
  for (;;) {
    const std::int64_t left = end - NowNs();
    if (left <= 0) {
      std::fprintf(stderr, "echo_probe: serve stopped after %lld s\n", static_cast<long long>(maxSeconds));
      return 0;
    }
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left / kNsPerMs + 1, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    SystemCall("poll", ready);
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    sockaddr_in sender{};
    socklen_t senderSize = sizeof sender;
    const auto size = recvfrom(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sender), &senderSize);
    if (size < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    SystemCall("recvfrom", static_cast<int>(size));
    // A full send buffer loses this echo as the wire would; the prober counts it as lost.
    if (sendto(socket.get(), buffer.data(), static_cast<std::size_t>(size), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&sender), senderSize) < 0 &&
        errno != EAGAIN && errno != ENOBUFS)
      SystemCall("sendto", -1);
  }
}

struct Stamp {
  std::uint64_t Sequence;
  std::int64_t SentNs;
};
constexpr std::int64_t kStampBytes = sizeof(Stamp);

// The kernel's receive stamp of the datagram in buffer (CLOCK_REALTIME), or -1 when recv fails.
std::int64_t Receive(int socket, std::vector<char>& buffer, std::size_t& size) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  iovec data{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const auto got = recvmsg(socket, &message, MSG_DONTWAIT);
  if (got < 0) return -1;
  size = static_cast<std::size_t>(got);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      return Ns(stamp);
    }
  }
  return NowNs(CLOCK_REALTIME);
}

int Probe(const sockaddr_in& address, std::int64_t count, std::int64_t intervalMs, std::int64_t timeoutMs,
          std::int64_t size) {
  const FileDescriptor socket(SystemCall("socket", ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  // Connected, so that only the server's datagrams arrive and its absence shows as ECONNREFUSED.
  SystemCall("connect", connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  const int on = 1;
  SystemCall("setsockopt SO_TIMESTAMPNS",
             setsockopt(socket.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on));

  std::vector<std::int64_t> sentNs(static_cast<std::size_t>(count), -1);
  std::vector<std::int64_t> sentRealNs(static_cast<std::size_t>(count), 0);
  std::vector<bool> answered(static_cast<std::size_t>(count), false);
  std::vector<char> buffer(static_cast<std::size_t>(std::max<std::int64_t>(size, 65536)));
  long long received = 0, late = 0, duplicates = 0, unknown = 0, refused = 0;
  const std::int64_t intervalNs = intervalMs * kNsPerMs;
  const std::int64_t timeoutNs = timeoutMs * kNsPerMs;
  const std::int64_t start = NowNs();
  const std::int64_t end = start + (count - 1) * intervalNs + timeoutNs;
  std::int64_t next = 0;  // the next sequence number to send

  while (received < count) {
    std::int64_t now = NowNs();
    // Sends keep to start + i x interval, so a late wake does not push every later one back.
    while (next < count && now >= start + next * intervalNs) {
      const Stamp stamp{static_cast<std::uint64_t>(next), now};
      std::memcpy(buffer.data(), &stamp, sizeof stamp);
      sentNs[static_cast<std::size_t>(next)] = now;
      sentRealNs[static_cast<std::size_t>(next)] = NowNs(CLOCK_REALTIME);
      if (send(socket.get(), buffer.data(), static_cast<std::size_t>(size), 0) < 0) {
        if (errno != ECONNREFUSED && errno != ENOBUFS) SystemCall("send", -1);
        ++refused;
      }
      ++next;
      now = NowNs();
    }
    if (now >= end) break;
    const std::int64_t wake = next < count ? std::min(start + next * intervalNs, end) : end;
    const std::int64_t waitNs = std::max<std::int64_t>(wake - now, 0);
    const timespec wait{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    pollfd fd{socket.get(), POLLIN, 0};
    const int ready = ppoll(&fd, 1, &wait, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    SystemCall("ppoll", ready);
    if (ready == 0) continue;
    for (;;) {
      std::size_t got = 0;
      const std::int64_t arrived = Receive(socket.get(), buffer, got);
      if (arrived < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        if (errno == ECONNREFUSED) {
          ++refused;
          continue;
        }
        SystemCall("recvmsg", -1);
      }
      Stamp stamp{};
      if (got < sizeof stamp) {
        ++unknown;
        continue;
      }
      std::memcpy(&stamp, buffer.data(), sizeof stamp);
      if (stamp.Sequence >= static_cast<std::uint64_t>(next) || sentNs[stamp.Sequence] != stamp.SentNs) {
        ++unknown;
      } else if (answered[stamp.Sequence]) {
        ++duplicates;
      } else if (arrived - sentRealNs[stamp.Sequence] > timeoutNs) {
        answered[stamp.Sequence] = true;
        ++late;
      } else {
        answered[stamp.Sequence] = true;
        ++received;
        std::printf("%lld\n", static_cast<long long>((arrived - sentRealNs[stamp.Sequence] + 500) / 1000));
      }
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr,
               "echo_probe: %lld sent, %lld echoed, %lld late, %lld duplicate, %lld unknown, %lld refused\n",
               static_cast<long long>(next), received, late, duplicates, unknown, refused);
  if (received == 0) {
    std::fprintf(stderr, "echo_probe: no echo from the server\n");
    return 1;
  }
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 4) throw UsageError("needs a mode, an address and a port");
  const std::string_view mode = argv[1];
  const sockaddr_in address = ParseAddress(argv[2], argv[3]);
  if (mode == "serve") {
    std::int64_t maxSeconds = 900;
    for (const auto& [name, value] : Options(argc, argv)) {
      if (name != "--max-seconds") throw UsageError("serve does not know " + std::string(name));
      maxSeconds = ParseNumber(name, value, 1, 86400);
    }
    return Serve(address, maxSeconds);
  }
  if (mode == "probe") {
    std::int64_t count = 0, intervalMs = -1, timeoutMs = 2000, size = 64;
    for (const auto& [name, value] : Options(argc, argv)) {
      if (name == "--count") count = ParseNumber(name, value, 1, 1000000);
      else if (name == "--interval-ms") intervalMs = ParseNumber(name, value, 1, 60000);
      else if (name == "--timeout-ms") timeoutMs = ParseNumber(name, value, 1, 60000);
      else if (name == "--size") size = ParseNumber(name, value, kStampBytes, 65507);
      else throw UsageError("probe does not know " + std::string(name));
    }
    if (count == 0 || intervalMs < 0) throw UsageError("probe needs --count and --interval-ms");
    return Probe(address, count, intervalMs, timeoutMs, size);
  }
  throw UsageError("unknown mode \"" + std::string(mode) + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr,
                 "echo_probe: %s\n"
                 "usage: echo_probe serve ADDR PORT [--max-seconds N]\n"
                 "       echo_probe probe ADDR PORT --count N --interval-ms MS [--timeout-ms MS]"
                 " [--size BYTES]\n",
                 error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "echo_probe: %s\n", error.what());
    return 1;
  }
}
