#include "driver/linux/PacketSockets.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/linux/Glue.h"
#include "wire/CaptureStamp.h"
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

// The packet socket's virtio_net_hdr (PACKET_VNET_HDR): ten bytes before each frame.
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);

// The packet socket's virtio_net_hdr is in host order (the legacy little-endian rule on this
// kind of host, host order on the other).
Offload OffloadOf(const VnetHeader& header) noexcept {
  return Offload{header.flags,    header.gso_type,   header.hdr_len,
                 header.gso_size, header.csum_start, header.csum_offset};
}

VnetHeader HeaderOf(const Offload& offload) noexcept {
  VnetHeader header{};
  header.flags = offload.Flags;
  header.gso_type = offload.GsoType;
  header.hdr_len = offload.HeaderLength;
  header.gso_size = offload.GsoSize;
  header.csum_start = offload.ChecksumStart;
  header.csum_offset = offload.ChecksumOffset;
  return header;
}

}  // namespace

CaptureSocket::CaptureSocket(int ifindex, std::uint32_t mark, int receiveBufferBytes)
    : socket_(OpenPacketSocket()), room_(kMaxFramesPerRead * kSuperFrameRoom), received_(kMaxFramesPerRead) {
  const int fd = socket_.get();
  AttachMarkFilter(fd, mark);
  SetOption(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1, "PACKET_IGNORE_OUTGOING");
  SetOption(fd, SOL_PACKET, PACKET_AUXDATA, 1, "PACKET_AUXDATA");
  SetOption(fd, SOL_PACKET, PACKET_VNET_HDR, 1, "PACKET_VNET_HDR");
  // The kernel's time of each frame's arrival, so that a frame's delay counts from its capture and
  // not from when this loop woke up to read it.
  SetOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1, "SO_TIMESTAMPNS");
  // The forced size passes the system's limit; without the privilege, take what is allowed.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes, sizeof receiveBufferBytes) < 0) {
    SetOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBufferBytes, "SO_RCVBUF");
  }
  Bind(fd, ifindex, ETH_P_ALL);
}

namespace {

struct AuxControl {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(tpacket_auxdata)) + CMSG_SPACE(sizeof(timespec))];
};

// The kernel stamps frames on the wall clock; the engine's delays run on the monotonic one. The two
// are read together right after the frames, and a stamp is moved by their difference then. A stamp
// the difference cannot make sense of (the wall clock stepped while the frame waited: it lies in
// the future, or a minute back) gives way to the time of the read.
std::uint64_t MonotonicStamp(msghdr& message, std::int64_t wallNowNs, std::uint64_t monotonicNowNs) noexcept {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || c->cmsg_len < CMSG_LEN(sizeof(timespec)))
      continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const std::int64_t stampNs = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    const std::int64_t waited = wallNowNs - stampNs;
    if (waited < 0 || waited > 60'000'000'000 || static_cast<std::uint64_t>(waited) > monotonicNowNs) break;
    return monotonicNowNs - static_cast<std::uint64_t>(waited);
  }
  return monotonicNowNs;
}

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
  if (frames.empty()) return 0;
  if (!HasPending()) {
    const int received = Receive();
    if (received <= 0) return received;
  }
  std::size_t taken = 0;
  while (taken < frames.size() && HasPending()) TakePending(frames[taken++]);
  return static_cast<int>(taken);
}

int CaptureSocket::Receive() noexcept {
  mmsghdr messages[kMaxFramesPerRead]{};
  iovec vectors[kMaxFramesPerRead][2];
  VnetHeader headers[kMaxFramesPerRead];
  AuxControl controls[kMaxFramesPerRead];
  for (std::size_t i = 0; i < kMaxFramesPerRead; ++i) {
    vectors[i][0] = {&headers[i], sizeof headers[i]};
    vectors[i][1] = {room_.data() + i * kSuperFrameRoom, kSuperFrameRoom};
    msghdr& header = messages[i].msg_hdr;
    header.msg_iov = vectors[i];
    header.msg_iovlen = 2;
    header.msg_control = controls[i].bytes;
    header.msg_controllen = sizeof controls[i].bytes;
  }
  const int received = platform::RetryInterrupted([&] {
    return ::recvmmsg(socket_.get(), messages, static_cast<unsigned>(kMaxFramesPerRead), MSG_TRUNC | MSG_DONTWAIT,
                      nullptr);
  });
  if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  // Both clocks once for the whole batch, as the read returns.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const std::uint64_t monotonicNow = wire::MonotonicNowNs();
  const std::int64_t wallNow = static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
  for (int i = 0; i < received; ++i) {
    Received& r = received_[static_cast<std::size_t>(i)];
    const std::span<std::uint8_t> room(room_.data() + static_cast<std::size_t>(i) * kSuperFrameRoom, kSuperFrameRoom);
    // With MSG_TRUNC each message's length is the frame's whole length, after the offload header.
    const std::size_t bytes = messages[i].msg_len > sizeof(VnetHeader) ? messages[i].msg_len - sizeof(VnetHeader) : 0;
    r = Received{};
    r.CapturedNs = MonotonicStamp(messages[i].msg_hdr, wallNow, monotonicNow);
    r.Length = static_cast<std::size_t>(FinishFrame(room, bytes, messages[i].msg_hdr, r.Dot1q));
    r.Hints = OffloadOf(headers[i]);
    // The kernel counts its offsets in the frame as it had it, without the tag put back.
    if (r.Length == bytes + kVlanTagBytes) r.Hints.ChecksumStart = static_cast<std::uint16_t>(r.Hints.ChecksumStart + kVlanTagBytes);
    if (r.Length > room.size()) continue;
    const std::span<std::uint8_t> frame = room.first(r.Length);
    if (r.Hints.IsSuperFrame()) {
      if (const auto plan = PlanSegments(frame, r.Hints)) {
        r.Plan = *plan;
        r.Segmented = true;
      }
    } else if (r.Hints.NeedsChecksum()) {
      CompleteChecksum(frame, r.Hints);
    }
  }
  pendingAt_ = 0;
  pendingCount_ = static_cast<std::size_t>(received);
  return received;
}

void CaptureSocket::TakePending(Frame& frame) noexcept {
  Received& r = received_[pendingAt_];
  const std::uint8_t* room = room_.data() + pendingAt_ * kSuperFrameRoom;
  frame.Dot1q = r.Dot1q;
  frame.CapturedNs = r.CapturedNs;
  if (r.Segmented) {
    const std::size_t length = WriteSegment(r.Plan, {room, r.Length}, r.Next, frame.Buffer);
    // A segment larger than the caller's room is refused like any over-size frame.
    frame.Length = static_cast<int>(length != 0 ? length : frame.Buffer.size() + 1);
    if (++r.Next < r.Plan.Count) return;
  } else {
    frame.Length = static_cast<int>(r.Length);
    if (r.Length <= frame.Buffer.size() && r.Length <= kSuperFrameRoom) std::memcpy(frame.Buffer.data(), room, r.Length);
  }
  ++pendingAt_;
}

SendSocket::SendSocket(int ifindex, std::uint32_t mark) : socket_(OpenPacketSocket()), ifindex_(ifindex) {
  const int fd = socket_.get();
  SetOption(fd, SOL_SOCKET, SO_MARK, static_cast<int>(mark), "SO_MARK");
  SetOption(fd, SOL_PACKET, PACKET_VNET_HDR, 1, "PACKET_VNET_HDR");
  // Room for a few batches of super-frames in flight; without the privilege, the default.
  int sendBuffer = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer);
  // Bound with protocol 0: the socket sends on the interface but is handed no frame.
  Bind(fd, ifindex, 0);
}

namespace {

// One frame in a system call of its own, behind the offload header the kernel is to act on. True
// when the kernel took it.
bool SendOne(int fd, VnetHeader header, std::span<const std::uint8_t> frame) noexcept {
  iovec v[2] = {{&header, sizeof header}, {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
  msghdr message{};
  message.msg_iov = v;
  message.msg_iovlen = 2;
  return platform::RetryInterrupted([&] { return ::sendmsg(fd, &message, MSG_DONTWAIT); }) > 0;
}

// The messages of one or more sendmmsg calls: each a frame as it is, or a glued super-frame
// (its headers written here, the payloads left where the caller has them). Everything is copied
// by the kernel before sendmmsg returns, so this lives on the sender's stack.
class MessageBatch {
 public:
  explicit MessageBatch(int fd) : fd_(fd) {}

  bool Full(std::size_t vectorsNeeded) const noexcept {
    return count_ == kMessages || vectorsUsed_ + vectorsNeeded > kVectors;
  }

  void AddFrame(std::span<const std::uint8_t> frame) noexcept {
    headers_[count_] = VnetHeader{};
    iovec* v = Vectors();
    v[0] = {&headers_[count_], sizeof(VnetHeader)};
    v[1] = {const_cast<std::uint8_t*>(frame.data()), frame.size()};
    Finish(v, 2, 1);
    runs_[count_ - 1] = {};
  }

  // False when the run's headers could not be written; nothing is added then.
  bool AddRun(std::span<const std::span<const std::uint8_t>> run) noexcept {
    Offload offload;
    const std::size_t headerLength = WriteGluedHeader(run, glued_[count_], offload);
    if (headerLength == 0) return false;
    headers_[count_] = HeaderOf(offload);
    iovec* v = Vectors();
    v[0] = {&headers_[count_], sizeof(VnetHeader)};
    v[1] = {glued_[count_], headerLength};
    for (std::size_t i = 0; i < run.size(); ++i)
      v[2 + i] = {const_cast<std::uint8_t*>(run[i].data() + headerLength), run[i].size() - headerLength};
    Finish(v, 2 + run.size(), run.size());
    runs_[count_ - 1] = run;
    return true;
  }

  // Sends everything added; returns how many frames the kernel took.
  std::size_t Flush() noexcept {
    std::size_t sent = 0;
    std::size_t next = 0;
    while (next < count_) {
      const int result = platform::RetryInterrupted([&] {
        return ::sendmmsg(fd_, messages_ + next, static_cast<unsigned>(count_ - next), MSG_DONTWAIT);
      });
      if (result <= 0) {
        // The first message was refused: a lone frame is lost, as a single send would lose it; a
        // super-frame the kernel would not take goes again as the frames it was glued from.
        sent += SendEach(runs_[next]);
        ++next;
        continue;
      }
      for (int i = 0; i < result; ++i) sent += frames_[next + static_cast<std::size_t>(i)];
      next += static_cast<std::size_t>(result);
    }
    count_ = 0;
    vectorsUsed_ = 0;
    return sent;
  }

  static constexpr std::size_t kMessages = 64;
  static constexpr std::size_t kVectors = 1024;

 private:
  iovec* Vectors() noexcept { return vectors_ + vectorsUsed_; }

  void Finish(iovec* v, std::size_t vectorCount, std::size_t frameCount) noexcept {
    messages_[count_] = mmsghdr{};
    messages_[count_].msg_hdr.msg_iov = v;
    messages_[count_].msg_hdr.msg_iovlen = vectorCount;
    frames_[count_] = frameCount;
    vectorsUsed_ += vectorCount;
    ++count_;
  }

  std::size_t SendEach(std::span<const std::span<const std::uint8_t>> frames) noexcept {
    std::size_t sent = 0;
    for (const auto& frame : frames) sent += SendOne(fd_, VnetHeader{}, frame) ? 1 : 0;
    return sent;
  }

  int fd_;
  std::size_t count_ = 0;
  std::size_t vectorsUsed_ = 0;
  mmsghdr messages_[kMessages];
  std::size_t frames_[kMessages];
  std::span<const std::span<const std::uint8_t>> runs_[kMessages];  // a glued message's frames
  VnetHeader headers_[kMessages];
  std::uint8_t glued_[kMessages][kMaxGluedHeader];
  iovec vectors_[kVectors];
};

}  // namespace

#ifdef TSRDRV_RELAY_INTACT
bool SendSocket::SendWithOffload(std::span<const std::uint8_t> frame, const Offload& offload) noexcept {
  return SendOne(socket_.get(), HeaderOf(offload), frame);
}
#endif

bool SendSocket::Send(std::span<const std::uint8_t> frame) noexcept {
  return SendEach(std::span<const std::span<const std::uint8_t>>(&frame, 1)) == 1;
}

std::size_t SendSocket::SendEach(std::span<const std::span<const std::uint8_t>> frames) noexcept {
  MessageBatch batch(socket_.get());
  std::size_t sent = 0;
  for (const auto& frame : frames) {
    if (batch.Full(2)) sent += batch.Flush();
    batch.AddFrame(frame);
  }
  return sent + batch.Flush();
}

std::size_t SendSocket::SendMany(std::span<const std::span<const std::uint8_t>> frames) noexcept {
  MessageBatch batch(socket_.get());
  std::size_t sent = 0;
  std::size_t at = 0;
  while (at < frames.size()) {
    const std::size_t run = GluableRun(frames, at);
    if (batch.Full(2 + run)) sent += batch.Flush();
    if (run < 2 || !batch.AddRun(frames.subspan(at, run))) {
      batch.AddFrame(frames[at]);
      at += 1;
    } else {
      at += run;
    }
  }
  return sent + batch.Flush();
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
