/*
 * Helpers that move and inspect frames for the interception tests. Relay runs a thread that polls
 * both capture directions of an Interceptor plus a stop event, counts each frame in a Seen and
 * hands it back the way it was going until Stop is called. Drain reads one direction and gives
 * nothing back. TransferTcp pushes a byte pattern over TCP between two namespaces and counts what
 * arrives intact, while TaggedFrame and SendRawFrame make and emit single frames. EtherType skips
 * one 802.1Q tag so that ICMP is recognised whether tagged or not.
 */
#include "tests/driver_linux/Traffic.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "platform/FileDescriptor.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"
#include "tests/driver_linux/Namespaces.h"

namespace driver_linux_test {
namespace {

std::uint16_t EtherType(std::span<const std::uint8_t> frame, std::size_t& offset) {
  // On return, offset is where the network header starts: 14 untagged, 18 with one tag; a tag is
  // skipped only when the inner type's bytes are present, and only the first tag is.
  offset = 12;
  if (frame.size() < offset + 2) return 0;
  auto type = static_cast<std::uint16_t>(frame[offset] << 8 | frame[offset + 1]);
  if (type == 0x8100 && frame.size() >= offset + 6) {
    offset += 4;
    type = static_cast<std::uint16_t>(frame[offset] << 8 | frame[offset + 1]);
  }
  offset += 2;
  return type;
}

}  // namespace

bool IsIcmp(std::span<const std::uint8_t> frame) {
  std::size_t ip = 0;
  // The size test makes sure the protocol byte at ip + 9 exists before it is read.
  return EtherType(frame, ip) == 0x0800 && frame.size() > ip + 9 && frame[ip + 9] == IPPROTO_ICMP;
}

// direction indexes the per-direction arrays, so it must be kOut or kIn; a tag value is kept only
// for ICMP frames, in arrival order.
void Seen::Count(int direction, std::span<const std::uint8_t> frame, std::uint32_t dot1q) {
  ++Frames[direction];
  Largest[direction] = std::max(Largest[direction], frame.size());
  if (IsIcmp(frame)) {
    ++Icmp[direction];
    IcmpDot1q.push_back(dot1q);
  }
}

Relay::Relay(Interceptor& interceptor) : interceptor_(interceptor), thread_([this] { Run(); }) {}

Relay::~Relay() { Stop(); }

Seen Relay::Stop() {
  // The joinable check makes a second Stop, or the destructor after Stop, do nothing; after the
  // join no thread writes seen_, so the returned copy is stable.
  if (thread_.joinable()) {
    stop_.Set();
    thread_.join();
  }
  return seen_;
}

void Relay::Run() {
  // Larger than any frame, so that a frame over the Ethernet limit shows its real size.
  std::vector<std::uint8_t> buffer(65536 + 4);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const Direction directions[2] = {Direction::Outgoing, Direction::Incoming};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{interceptor_.ReadFd(Direction::Outgoing), POLLIN, 0},
                     {interceptor_.ReadFd(Direction::Incoming), POLLIN, 0},
                     {stop_.fd(), POLLIN, 0}};
    // The 200 ms timeout lets the deadline be checked while idle; a failed poll, e.g. an
    // interrupted one, just retries.
    if (::poll(fds, 3, 200) < 0) continue;
    // The stop event wins over frames still waiting.
    if (fds[2].revents != 0) return;
    for (int d = 0; d < 2; ++d) {
      // Up to 256 reads per wake-up, and more while the interceptor still reports pending frames;
      // a read of zero or less ends that direction early.
      for (int i = 0; fds[d].revents != 0 && (i < 256 || interceptor_.HasPending(directions[d])); ++i) {
        std::uint32_t dot1q = 0;
        const int length = interceptor_.ReadFrame(directions[d], buffer, dot1q);
        if (length <= 0) break;
        const auto size = std::min(static_cast<std::size_t>(length), buffer.size());
        const std::span<const std::uint8_t> frame(buffer.data(), size);
        seen_.Count(d, frame, dot1q);
        // Outgoing frames go to the wire and incoming ones up the stack, so traffic flows as if
        // not intercepted; a refusal is counted, not retried.
        const bool sent = d == kOut ? interceptor_.SendToWire(frame) : interceptor_.SendUpTheStack(frame);
        if (!sent) ++seen_.RefusedSends;
      }
    }
  }
}

Seen Drain(Interceptor& interceptor, Direction direction) {
  Seen seen;
  // With a 2048-byte buffer a larger frame is clamped, so Largest from a drain never exceeds 2048.
  std::vector<std::uint8_t> buffer(2048);
  for (int i = 0; i < 1000; ++i) {
    std::uint32_t dot1q = 0;
    const int length = interceptor.ReadFrame(direction, buffer, dot1q);
    if (length <= 0) break;
    const auto size = std::min(static_cast<std::size_t>(length), buffer.size());
    seen.Count(direction == Direction::Outgoing ? kOut : kIn, std::span<const std::uint8_t>(buffer.data(), size),
               dot1q);
  }
  return seen;
}

std::size_t TransferTcp(const std::string& senderNs, const std::string& receiverNs, const std::string& receiverAddress,
                        std::size_t size) {
  // The pattern depends on each byte's position in the whole stream, so a dropped, repeated or
  // reordered byte fails the receiver's check.
  const auto byteAt = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); };
  const timeval silence{10, 0};
  platform::FileDescriptor listener;
  sockaddr_in address{};
  RunInNamespace(receiverNs, [&] {
    listener.reset(platform::SystemCall("socket", ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, receiverAddress.c_str(), &address.sin_addr);
    // Port zero lets the kernel pick a free port; getsockname then writes it into address, which
    // the sender connects to.
    platform::SystemCall("bind", ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    platform::SystemCall("getsockname", ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length));
    platform::SystemCall("listen", ::listen(listener.get(), 1));
  });

  std::size_t received = 0;
  std::thread receiver([&] {
    pollfd fd{listener.get(), POLLIN, 0};
    // If no connection comes within 10 s, the receiver quits and the result is 0.
    if (::poll(&fd, 1, 10000) <= 0) return;
    platform::FileDescriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        // Stops at the first wrong byte, so received counts only the intact prefix.
        if (buffer[static_cast<std::size_t>(i)] != byteAt(received)) return;
        ++received;
      }
    }
  });
  try {
    RunInNamespace(senderNs, [&] {
      platform::FileDescriptor socket(
          platform::SystemCall("socket", ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &silence, sizeof silence);
      ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
      // A refused connection or a failed send returns without throwing; the short count shows in
      // the result.
      if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) return;
      std::vector<std::uint8_t> chunk(256 * 1024);
      for (std::size_t sent = 0; sent < size;) {
        const std::size_t part = std::min(chunk.size(), size - sent);
        for (std::size_t i = 0; i < part; ++i) chunk[i] = byteAt(sent + i);
        for (std::size_t done = 0; done < part;) {
          const ssize_t n = ::send(socket.get(), chunk.data() + done, part - done, MSG_NOSIGNAL);
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
        sent += part;
      }
      ::shutdown(socket.get(), SHUT_WR);
      // Waits for the receiver to close after reading everything, so no byte is reset away.
      char byte;
      (void)::recv(socket.get(), &byte, 1, 0);
    });
  } catch (...) {
    // The receiver must be joined before the exception leaves, since destroying a joinable
    // std::thread terminates the program.
    receiver.join();
    throw;
  }
  receiver.join();
  // The join orders the receiver's last write of received before this read.
  return received;
}

std::vector<std::uint8_t> TaggedFrame(const std::array<std::uint8_t, 6>& to, const std::array<std::uint8_t, 6>& from,
                                      std::uint16_t tci) {
  std::vector<std::uint8_t> frame(to.begin(), to.end());
  frame.insert(frame.end(), from.begin(), from.end());
  const std::uint8_t tag[] = {0x81, 0x00, static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci),
                              0x88, 0xb5};
  frame.insert(frame.end(), std::begin(tag), std::end(tag));
  // 12 address bytes, 4 tag bytes, 2 type bytes and 100 payload bytes make 118 in all.
  for (int i = 0; i < 100; ++i) frame.push_back(static_cast<std::uint8_t>(i * 3));
  return frame;
}

void SendRawFrame(const std::string& interface, std::span<const std::uint8_t> frame) {
  platform::FileDescriptor socket(platform::SystemCall("socket", ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0)));
  platform::NetlinkSocket netlink;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  // value() throws when no interface of that name exists in this thread's namespace.
  address.sll_ifindex = platform::FindLink(netlink, interface).value().Index;
  address.sll_halen = 6;
  platform::SystemCall("sendto", ::sendto(socket.get(), frame.data(), frame.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

}  // namespace driver_linux_test
