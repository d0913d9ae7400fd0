/*
 * Builds the traffic the bridge tests send and time, inside network namespaces. OpenUdp and
 * OpenPacketSocket create their sockets on a thread inside the named namespace through
 * RunInNamespace and hand back the descriptor. SendProbe and OneWayDelays then poll those
 * descriptors on the caller's thread. SendProbe stamps a UDP payload with a process-wide counter,
 * so datagrams left over from earlier probes never count. Ping wraps the ping command and parses
 * its text. TaggedFrame, SendFrame and ReceiveFrame handle raw 802.1Q frames, where a VLAN tag may
 * arrive in the kernel's auxiliary data or still in the frame.
 */
#include "tests/bridge_e2e/Probes.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/SystemError.h"

namespace bridge_e2e_test {
namespace {

using Clock = std::chrono::steady_clock;

// The destination and source MACs, 6 bytes each; the first type field starts at this offset.
constexpr std::size_t kMacHeaderBytes = 12;
// TaggedFrame pads up to this size: an 18-byte tagged header with a 10-byte payload is 28 bytes,
// so 32 zero bytes are appended.
constexpr std::size_t kMinimumFrame = 60;  // without the frame check sequence
constexpr std::uint16_t kVlanType = ETH_P_8021Q;

// Numbers each probe's payload; it is atomic so probes sent at the same time from different
// threads still get distinct payloads.
std::atomic<int> nextProbe{0};

// Clamped at 0 because poll treats a negative timeout as waiting for ever; a remainder below 1 ms
// truncates to 0, which ends the callers' loops.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Done in doubles, so a negative nanosecond difference borrows on its own: from {1 s, 900000000
// ns} to {2 s, 100000000 ns} gives 1000 - 800 = 200 ms.
double Milliseconds(const timespec& from, const timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) * 1e3 + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e6;
}

// Every option set here takes an int; the result goes to platform::SystemCall with `what` naming
// the option.
void SetOption(int fd, int level, int name, int value, const char* what) {
  platform::SystemCall(what, ::setsockopt(fd, level, name, &value, sizeof value));
}

// The port is given in host order and converted with htons; text that inet_pton does not take as a
// dotted IPv4 address throws.
sockaddr_in Ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  return result;
}

// Network byte order: the bytes 0x81 0x00 give 0x8100.
std::uint16_t ReadBigEndian16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// Both the 802.1Q and the 802.1ad type count as a tag, so stacked tags of either kind are skipped.
bool IsVlanType(std::uint16_t type) { return type == ETH_P_8021Q || type == ETH_P_8021AD; }

// The payload of one datagram, and the receiving kernel's stamp (the local clock when it gave none).
struct Datagram {
  std::string Payload;
  timespec Stamp{};
};

// Never blocks (MSG_DONTWAIT): nothing queued, or any receive error, gives nullopt. Longer
// datagrams are cut to the 256-byte buffer, which the short probe payloads never reach.
std::optional<Datagram> ReadDatagram(int fd) {
  char payload[256];
  iovec vector{payload, sizeof payload};
  // The union gives the control buffer cmsghdr alignment, which CMSG_FIRSTHDR and CMSG_DATA rely
  // on.
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(timespec))];
  } control;
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  Datagram datagram;
  datagram.Payload.assign(payload, static_cast<std::size_t>(n));
  ::clock_gettime(CLOCK_REALTIME, &datagram.Stamp);
  // The kernel's SCM_TIMESTAMPNS stamp replaces the local fallback. Both are realtime-clock
  // values, so either one can be subtracted from SendProbe's `sent`.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&datagram.Stamp, CMSG_DATA(c), sizeof(timespec));
  }
  return datagram;
}

}  // namespace

// Creating the socket inside the namespace ties it to that namespace's network stack. It is
// non-blocking so ReadDatagram's reads never wait, and SO_TIMESTAMPNS makes the kernel attach the
// arrival stamp ReadDatagram reads.
platform::FileDescriptor OpenUdp(const std::string& ns, const std::string& address, std::uint16_t port) {
  platform::FileDescriptor socket;
  RunInNamespace(ns, [&] {
    socket = platform::FileDescriptor(
        platform::SystemCall("socket", ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    SetOption(socket.get(), SOL_SOCKET, SO_BROADCAST, 1, "SO_BROADCAST");
    SetOption(socket.get(), SOL_SOCKET, SO_TIMESTAMPNS, 1, "SO_TIMESTAMPNS");
    const sockaddr_in local = Ipv4(address, port);
    platform::SystemCall("bind", ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local));
  });
  return socket;
}

std::vector<std::optional<double>> SendProbe(int sender, const std::string& address, std::uint16_t port,
                                             std::span<const int> receivers, std::chrono::milliseconds bound) {
  // A payload unique to this call is how stale datagrams from earlier probes are told apart.
  const std::string payload = "linkwarp-probe-" + std::to_string(nextProbe++);
  const sockaddr_in target = Ipv4(address, port);
  std::vector<std::optional<double>> delays(receivers.size());
  // Taken just before sendto, on the same realtime clock as the receiving kernel's stamp.
  timespec sent{};
  ::clock_gettime(CLOCK_REALTIME, &sent);
  platform::SystemCall("sendto", ::sendto(sender, payload.data(), payload.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&target), sizeof target));
  const auto deadline = Clock::now() + bound;
  std::vector<pollfd> fds(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) fds[i] = {receivers[i], POLLIN, 0};
  // The 1000-pass cap bounds the loop even when poll keeps waking for datagrams that are not this
  // probe.
  for (int reads = 0; reads < 1000 && RemainingMs(deadline) > 0; ++reads) {
    if (std::all_of(delays.begin(), delays.end(), [](const auto& delay) { return delay.has_value(); })) break;
    // A receiver that already has its probe gets fd -1, which poll ignores, so later traffic to it
    // cannot wake the loop.
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i].fd = delays[i] ? -1 : receivers[i];
    // A timeout or an interrupted poll just loops back; the deadline check in the loop condition
    // then decides.
    if (::poll(fds.data(), fds.size(), RemainingMs(deadline)) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const auto datagram = ReadDatagram(receivers[i]);
      // Each wake reads one datagram per ready receiver; one that carries another payload is
      // dropped and the receiver stays pending.
      if (datagram && datagram->Payload == payload) delays[i] = Milliseconds(sent, datagram->Stamp);
    }
  }
  return delays;
}

// Lost probes are left out, so the result can be shorter than `count`: 10 probes with 2 lost give
// 8 delays.
std::vector<double> OneWayDelays(int sender, const std::string& address, std::uint16_t port, int receiver,
                                 int count) {
  std::vector<double> delays;
  for (int i = 0; i < count; ++i) {
    const auto delay = SendProbe(sender, address, port, std::span(&receiver, 1), std::chrono::seconds(1));
    if (delay[0]) delays.push_back(*delay[0]);
  }
  return delays;
}

// Sorts a copy. For an even count it takes the upper middle: {1, 2, 3, 4} gives values[2] = 3. An
// empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Three decimals each: {100.12345, 101.5} becomes "[100.123, 101.500] ms".
std::string Describe(const std::vector<double>& values) {
  std::ostringstream text;
  text.precision(3);
  text << std::fixed << "[";
  for (std::size_t i = 0; i < values.size(); ++i) text << (i == 0 ? "" : ", ") << values[i];
  text << "] ms";
  return text.str();
}

// `command -v` exits 0 only when the shell finds ping on the PATH.
bool HavePing() { return RunCommand({"sh", "-c", "command -v ping"}).ExitCode == 0; }

// The deadline is 5 + 2·count seconds (15 s for 5 echoes), which covers 0.2 s spacing plus up to 1
// s of waiting per echo. When the summary line is missing, Transmitted and Received stay 0.
PingResult Ping(const std::string& ns, const std::string& address, int count) {
  PingResult result;
  result.Output = RunCommand({"ip", "netns", "exec", ns, "ping", "-n", "-c", std::to_string(count), "-i", "0.2", "-W",
                              "1", address},
                             std::chrono::seconds(5 + 2 * count))
                      .Output;
  std::smatch match;
  // Reads ping's summary line, such as "5 packets transmitted, 5 received".
  if (std::regex_search(result.Output, match, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) {
    result.Transmitted = std::stoi(match[1]);
    result.Received = std::stoi(match[2]);
  }
  // One match per reply line, in printed order, so TimesMs follows the echo order; lost echoes add
  // nothing.
  const std::regex time(R"(time=([\d.]+) ms)");
  for (auto it = std::sregex_iterator(result.Output.begin(), result.Output.end(), time); it != std::sregex_iterator();
       ++it)
    result.TimesMs.push_back(std::stod((*it)[1]));
  return result;
}

// The name is resolved inside the namespace because interface indexes belong to it; index 0 means
// no such device and throws. ETH_P_ALL sees both directions, and PACKET_AUXDATA makes the kernel
// report a VLAN tag it stripped.
platform::FileDescriptor OpenPacketSocket(const std::string& ns, const char* device) {
  platform::FileDescriptor socket;
  RunInNamespace(ns, [&] {
    const unsigned index = ::if_nametoindex(device);
    if (index == 0) platform::ThrowSystemError(std::string("if_nametoindex ") + device);
    socket = platform::FileDescriptor(platform::SystemCall(
        "socket", ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL))));
    SetOption(socket.get(), SOL_PACKET, PACKET_AUXDATA, 1, "PACKET_AUXDATA");
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_ALL);
    local.sll_ifindex = static_cast<int>(index);
    platform::SystemCall("bind", ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local));
  });
  return socket;
}

// Layout: 6 destination bytes, 6 source bytes, 0x8100, the TCI, the inner type, then the payload.
// For example, TCI 0x0064 is VLAN 100 at priority 0.
std::vector<std::uint8_t> TaggedFrame(const Mac& destination, const Mac& source, std::uint16_t tci,
                                      std::uint16_t innerType, const std::string& payload) {
  std::vector<std::uint8_t> frame(destination.begin(), destination.end());
  frame.insert(frame.end(), source.begin(), source.end());
  // Each 16-bit field goes high byte first, as the wire order needs.
  for (const std::uint16_t field : {kVlanType, tci, innerType}) {
    frame.push_back(static_cast<std::uint8_t>(field >> 8));
    frame.push_back(static_cast<std::uint8_t>(field));
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (frame.size() < kMinimumFrame) frame.resize(kMinimumFrame, 0);
  return frame;
}

// True only when the kernel took the whole frame; a failed or short send gives false.
bool SendFrame(int packetSocket, std::span<const std::uint8_t> frame) {
  return ::send(packetSocket, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

std::optional<ReceivedFrame> ReceiveFrame(int packetSocket, const std::string& payload,
                                          std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (int reads = 0; reads < 1000 && RemainingMs(deadline) > 0; ++reads) {
    pollfd fd{packetSocket, POLLIN, 0};
    if (::poll(&fd, 1, RemainingMs(deadline)) <= 0) continue;
    std::uint8_t frame[2048];
    iovec vector{frame, sizeof frame};
    union {
      cmsghdr align;
      char bytes[CMSG_SPACE(sizeof(tpacket_auxdata))];
    } control;
    sockaddr_ll from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    const ssize_t n = ::recvmsg(packetSocket, &message, MSG_DONTWAIT);
    // Frames this socket's interface sent appear with PACKET_OUTGOING and are skipped, so only
    // frames the interface received count.
    if (n < 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    const auto length = static_cast<std::size_t>(n);

    ReceivedFrame received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      // The kernel took the outer tag out of the frame and kept it here, so it counts as the first
      // tag.
      if ((aux.tp_status & TP_STATUS_VLAN_VALID) != 0) {
        received.Tags = 1;
        received.Tci = aux.tp_vlan_tci;
      }
    }
    // Tags left in the frame follow the one the kernel took out, if it took one.
    std::size_t typeAt = kMacHeaderBytes;
    // Walks the tags left in the frame, 4 bytes each. An aux tag followed by one frame tag gives
    // Tags 2, the Tci from aux, and TagInFrame false. No aux tag but one 0x8100 in the frame gives
    // Tags 1, the Tci from bytes 14–15, and TagInFrame true.
    while (length >= typeAt + 4 && IsVlanType(ReadBigEndian16(frame + typeAt))) {
      if (received.Tags++ == 0) {
        received.Tci = ReadBigEndian16(frame + typeAt + 2);
        received.TagInFrame = true;
      }
      typeAt += 4;
    }
    // The payload must sit right after the last type field; trailing padding is allowed. Frames
    // too short for it are skipped.
    if (length < typeAt + 2 + payload.size()) continue;
    if (std::memcmp(frame + typeAt + 2, payload.data(), payload.size()) != 0) continue;
    received.InnerType = ReadBigEndian16(frame + typeAt);
    return received;
  }
  // Reached after the deadline or 1000 passes without a matching frame.
  return std::nullopt;
}

}  // namespace bridge_e2e_test
