#include "driver/linux/PacketSockets.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Interrupted.h"
#include "platform/SystemError.h"

namespace driver::linux_binding {
namespace {

constexpr std::size_t kMacHeaderBytes = 12;  // destination and source addresses
constexpr std::size_t kVlanTagBytes = 4;

// Protocol 0 at creation: the socket sees nothing until bind, by which time its filter is in place.
platform::FileDescriptor OpenPacketSocket() {
  return platform::FileDescriptor(
      platform::SystemCall("socket", ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
}

void SetOption(int fd, int level, int name, int value, const char* what) {
  platform::SystemCall(what, ::setsockopt(fd, level, name, &value, sizeof value));
}

void Bind(int fd, int ifindex, std::uint16_t protocol) {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(protocol);
  address.sll_ifindex = ifindex;
  platform::SystemCall("bind", ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

// Accepts a whole frame whose mark is `mark`, drops everything else.
void AttachMarkFilter(int fd, std::uint32_t mark) {
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_MARK)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, mark},
      {BPF_RET | BPF_K, 0, 0, 0x40000},
      {BPF_RET | BPF_K, 0, 0, 0},
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  platform::SystemCall("SO_ATTACH_FILTER",
                       ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program));
}

std::uint16_t ReadBigEndian16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

void WriteBigEndian16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

bool IsVlanType(std::uint16_t type) { return type == ETH_P_8021Q || type == ETH_P_8021AD; }

}  // namespace

CaptureSocket::CaptureSocket(int ifindex, std::uint32_t mark, int receiveBufferBytes) : socket_(OpenPacketSocket()) {
  const int fd = socket_.get();
  AttachMarkFilter(fd, mark);
  SetOption(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1, "PACKET_IGNORE_OUTGOING");
  SetOption(fd, SOL_PACKET, PACKET_AUXDATA, 1, "PACKET_AUXDATA");
  // The forced size passes the system's limit; without the privilege, take what is allowed.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes, sizeof receiveBufferBytes) < 0) {
    SetOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBufferBytes, "SO_RCVBUF");
  }
  Bind(fd, ifindex, ETH_P_ALL);
}

namespace {

struct AuxControl {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(tpacket_auxdata))];
};

// Puts back the VLAN tag the kernel stripped into the auxdata, and reads the frame's tag control
// information. Returns the frame's length with the tag.
int FinishFrame(std::span<std::uint8_t> buffer, std::size_t received, msghdr& message, std::uint32_t& dot1q) noexcept {
  dot1q = 0;
  std::size_t length = received;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
        c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata))) {
      continue;
    }
    tpacket_auxdata aux;
    std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
    if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || length < kMacHeaderBytes) continue;
    const std::uint16_t tpid =
        (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : std::uint16_t{ETH_P_8021Q};
    length += kVlanTagBytes;
    if (length > buffer.size()) break;
    std::memmove(buffer.data() + kMacHeaderBytes + kVlanTagBytes, buffer.data() + kMacHeaderBytes,
                 length - kVlanTagBytes - kMacHeaderBytes);
    WriteBigEndian16(buffer.data() + kMacHeaderBytes, tpid);
    WriteBigEndian16(buffer.data() + kMacHeaderBytes + 2, aux.tp_vlan_tci);
  }
  if (length <= buffer.size() && length >= kMacHeaderBytes + kVlanTagBytes &&
      IsVlanType(ReadBigEndian16(buffer.data() + kMacHeaderBytes))) {
    dot1q = ReadBigEndian16(buffer.data() + kMacHeaderBytes + 2);
  }
  return static_cast<int>(length);
}

}  // namespace

int CaptureSocket::ReadFrame(std::span<std::uint8_t> buffer, std::uint32_t& dot1q) noexcept {
  Frame frame{buffer};
  const int taken = ReadFrames(std::span(&frame, 1));
  dot1q = taken > 0 ? frame.Dot1q : 0;
  return taken > 0 ? frame.Length : taken;
}

int CaptureSocket::ReadFrames(std::span<Frame> frames) noexcept {
  const std::size_t count = std::min(frames.size(), kMaxFramesPerRead);
  if (count == 0) return 0;
  mmsghdr messages[kMaxFramesPerRead]{};
  iovec vectors[kMaxFramesPerRead];
  AuxControl controls[kMaxFramesPerRead];
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {frames[i].Buffer.data(), frames[i].Buffer.size()};
    msghdr& header = messages[i].msg_hdr;
    header.msg_iov = &vectors[i];
    header.msg_iovlen = 1;
    header.msg_control = controls[i].bytes;
    header.msg_controllen = sizeof controls[i].bytes;
  }
  const int received = platform::RetryInterrupted(
      [&] { return ::recvmmsg(socket_.get(), messages, static_cast<unsigned>(count), MSG_TRUNC | MSG_DONTWAIT, nullptr); });
  if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  for (int i = 0; i < received; ++i) {
    // With MSG_TRUNC each message's length is the frame's whole length, as for ReadFrame.
    frames[i].Length = FinishFrame(frames[i].Buffer, messages[i].msg_len, messages[i].msg_hdr, frames[i].Dot1q);
  }
  return received;
}

SendSocket::SendSocket(int ifindex, std::uint32_t mark) : socket_(OpenPacketSocket()), ifindex_(ifindex) {
  SetOption(socket_.get(), SOL_SOCKET, SO_MARK, static_cast<int>(mark), "SO_MARK");
  // Bound with protocol 0: the socket sends on the interface but is handed no frame.
  Bind(socket_.get(), ifindex, 0);
}

bool SendSocket::Send(std::span<const std::uint8_t> frame) noexcept {
  const ssize_t sent =
      platform::RetryInterrupted([&] { return ::send(socket_.get(), frame.data(), frame.size(), MSG_DONTWAIT); });
  return sent == static_cast<ssize_t>(frame.size());
}

std::size_t SendSocket::SendMany(std::span<const std::span<const std::uint8_t>> frames) noexcept {
  constexpr std::size_t kPerCall = 64;
  std::size_t sent = 0;
  std::size_t next = 0;
  while (next < frames.size()) {
    const std::size_t count = std::min(kPerCall, frames.size() - next);
    mmsghdr messages[kPerCall]{};
    iovec vectors[kPerCall];
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = {const_cast<std::uint8_t*>(frames[next + i].data()), frames[next + i].size()};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int result = platform::RetryInterrupted(
        [&] { return ::sendmmsg(socket_.get(), messages, static_cast<unsigned>(count), MSG_DONTWAIT); });
    if (result <= 0) {
      // The first frame was refused: skip it, as a single send would lose it.
      ++next;
      continue;
    }
    sent += static_cast<std::size_t>(result);
    next += static_cast<std::size_t>(result);
  }
  return sent;
}

bool SendSocket::SetPromiscuous(bool on) noexcept {
  if (on == promiscuous_) return true;
  packet_mreq request{};
  request.mr_ifindex = ifindex_;
  request.mr_type = PACKET_MR_PROMISC;
  const int option = on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
  if (::setsockopt(socket_.get(), SOL_PACKET, option, &request, sizeof request) < 0) return false;
  promiscuous_ = on;
  return true;
}

}  // namespace driver::linux_binding
