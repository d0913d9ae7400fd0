// What reading the capture veth costs the reader, by read path: batched recvmmsg into per-frame
// buffers, as tsrdrv reads today, against a TPACKET_V3 ring mapped into the process. Both read
// super-frames with the virtio_net_hdr the kernel puts before each frame (PACKET_VNET_HDR), ignore
// the socket's own sends (PACKET_IGNORE_OUTGOING), and touch every byte of every frame once (a sum),
// standing in for the copy-out the daemon does after reading.
//
// Usage: read_path_bench --interface NAME --mode recvmmsg|tpacket_v3|none --seconds N
//                        [--no-vnet] [--delay] [--watch PID]...
//   none        opens no socket: the cost of the traffic without a reader (with --watch).
//   --no-vnet   leaves the virtio_net_hdr off (super-frames then cannot be cut correctly).
//   --delay     also measures how long frames wait between the kernel's time stamp and the reader
//               (median, p99, max in microseconds); leave it off for the cost figures.
//   --watch     a process whose CPU seconds over the same window are reported (the traffic's
//               sender and receiver: on a veth the kernel's side of a tap runs in their softirqs).
//
// Prints one "name value" pair a line: mode, vnet_hdr (1 when the headers are on and read),
// tpacket_v3_vnet_hdr (accepted / refused errno ...), frames, super_frames, bytes, max_frame_bytes,
// truncated, vnet_checked / vnet_mismatch (IPv4 TCP frames whose header offsets were checked against
// the frame itself), drops (the socket's own count), interface_rx_bytes, seconds, gbps,
// cpu_s, cpu_s_per_gb, watched_cpu_s, watched_cpu_s_per_gb, machine_cpu_s, machine_cpu_s_per_gb
// (every processor's busy time, whoever it served); with --delay, delay_frames, delay_median_us,
// delay_p99_us, delay_max_us.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The kernel's virtio_net_hdr (its header does not compile as C++): ten bytes, host byte order.
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr unsigned VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr unsigned VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr unsigned VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr unsigned VIRTIO_NET_HDR_GSO_ECN = 0x80;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 32;               // tsrdrv's frames per recvmmsg
constexpr std::size_t kSuperFrameRoom = 65792;   // tsrdrv's buffer per frame
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;
constexpr unsigned kBlockBytes = 1u << 20;       // room for any 64 KB super-frame and many small ones
constexpr unsigned kBlocks = 64;
constexpr unsigned kRingFrameBytes = 2048;       // only a bookkeeping unit in V3: frames vary in size
constexpr unsigned kRetireMs = 1;
constexpr int kPollMs = 100;

struct Options {
  std::string Interface;
  std::string Mode;
  double Seconds = 5;
  bool Vnet = true;
  bool Delay = false;
  std::vector<int> Watch;
};

struct Counts {
  std::uint64_t Frames = 0;
  std::uint64_t SuperFrames = 0;
  std::uint64_t Bytes = 0;
  std::uint64_t MaxFrame = 0;
  std::uint64_t Truncated = 0;
  std::uint64_t VnetChecked = 0;
  std::uint64_t VnetMismatch = 0;
  std::uint64_t Sum = 0;
  std::uint64_t GsoTcp4 = 0;
  std::uint64_t GsoSizeMin = UINT64_MAX;
  std::uint64_t GsoSizeMax = 0;
  // With --delay: how long each frame waited between the kernel's time stamp and the reader.
  bool MeasureDelay = false;
  std::vector<double> DelayUs;
};

constexpr std::size_t kMaxDelaySamples = 1'000'000;

// The kernel stamps frames on the wall clock.
std::int64_t RealtimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// SCM_TIMESTAMPNS's payload: seconds and nanoseconds, two longs.
struct StampNs {
  long Seconds;
  long Nanoseconds;
};

void NoteDelay(Counts& counts, std::int64_t nowNs, std::int64_t stampNs) {
  if (!counts.MeasureDelay || stampNs == 0 || counts.DelayUs.size() >= kMaxDelaySamples) return;
  counts.DelayUs.push_back(static_cast<double>(nowNs - stampNs) / 1000.0);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void SetOption(int fd, int level, int name, int value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) < 0) Fail(what);
}

void Bind(int fd, int ifindex) {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = ifindex;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) Fail("bind");
}

int OpenSocket() {
  // Protocol 0: nothing arrives before bind.
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  return fd;
}

// Eight bytes a turn in four independent sums, so the loop runs at memory speed, not at the speed
// of one chain of additions.
std::uint64_t Touch(const std::uint8_t* data, std::size_t length) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, data + i, sizeof w);
    a += w[0];
    b += w[1];
    c += w[2];
    d += w[3];
  }
  for (; i < length; ++i) a += data[i];
  return a + b + c + d;
}

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The header's offsets checked against the frame: on an IPv4 TCP frame the checksum starts at the
// TCP header, counted from the frame's first byte, and its field sits 16 bytes in. A header read
// from the wrong place fails this at once.
void Account(Counts& counts, const virtio_net_hdr* vnet, const std::uint8_t* frame, std::size_t length,
             std::size_t captured) {
  ++counts.Frames;
  counts.Bytes += length;
  if (length > counts.MaxFrame) counts.MaxFrame = length;
  if (captured < length) ++counts.Truncated;
  counts.Sum += Touch(frame, captured);
  if (vnet == nullptr) return;
  virtio_net_hdr h;
  std::memcpy(&h, vnet, sizeof h);
  const unsigned gso = h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
  if (gso != VIRTIO_NET_HDR_GSO_NONE) {
    ++counts.SuperFrames;
    if (gso == VIRTIO_NET_HDR_GSO_TCPV4) ++counts.GsoTcp4;
    if (h.gso_size < counts.GsoSizeMin) counts.GsoSizeMin = h.gso_size;
    if (h.gso_size > counts.GsoSizeMax) counts.GsoSizeMax = h.gso_size;
  }
  if (captured < 14 + 20 || Read16(frame + 12) != ETH_P_IP || frame[14 + 9] != IPPROTO_TCP) return;
  const std::size_t tcpStart = 14 + static_cast<std::size_t>(frame[14] & 0x0f) * 4;
  ++counts.VnetChecked;
  const bool partial = (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0;
  const bool offsets = !partial || (h.csum_start == tcpStart && h.csum_offset == 16);
  // A TCP super-frame must carry the IPv4 TCP type, a plausible segment size and be longer than one.
  const bool superOk = gso == VIRTIO_NET_HDR_GSO_NONE ||
                       (gso == VIRTIO_NET_HDR_GSO_TCPV4 && partial && h.gso_size >= 500 && h.gso_size <= 9000 &&
                        length > tcpStart + h.gso_size);
  if (!offsets || !superOk) ++counts.VnetMismatch;
}

bool Stopped(Clock::time_point deadline) { return Clock::now() >= deadline; }

struct Result {
  std::uint64_t Drops = 0;
};

std::uint64_t SocketDrops(int fd, bool v3) {
  if (v3) {
    tpacket_stats_v3 stats{};
    socklen_t size = sizeof stats;
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &size) < 0) return 0;
    return stats.tp_drops;
  }
  tpacket_stats stats{};
  socklen_t size = sizeof stats;
  if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &size) < 0) return 0;
  return stats.tp_drops;
}

// tsrdrv's read: wake in poll, then batches of 32 until the socket is empty.
Result ReadBatched(int fd, bool vnet, Clock::time_point deadline, Counts& counts) {
  std::vector<std::uint8_t> room(kBatch * kSuperFrameRoom);
  struct AuxControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(tpacket_auxdata)) + CMSG_SPACE(sizeof(StampNs))];
  };
  std::vector<mmsghdr> messages(kBatch);
  std::vector<virtio_net_hdr> headers(kBatch);
  std::vector<AuxControl> controls(kBatch);
  std::vector<iovec> vectors(kBatch * 2);
  std::uint64_t rounds = 0;
  while (!Stopped(deadline) && rounds++ < 100'000'000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) < 0 && errno != EINTR) Fail("poll");
    for (int reads = 0; reads < 1'000'000; ++reads) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iovec* v = &vectors[i * 2];
        std::size_t n = 0;
        if (vnet) v[n++] = {&headers[i], sizeof headers[i]};
        v[n++] = {room.data() + i * kSuperFrameRoom, kSuperFrameRoom};
        msghdr& h = messages[i].msg_hdr;
        h = msghdr{};
        h.msg_iov = v;
        h.msg_iovlen = n;
        h.msg_control = controls[i].bytes;
        h.msg_controllen = sizeof controls[i].bytes;
      }
      const int received = recvmmsg(fd, messages.data(), kBatch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
      const std::int64_t nowNs = counts.MeasureDelay ? RealtimeNs() : 0;
      if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        Fail("recvmmsg");
      }
      const std::size_t headerBytes = vnet ? sizeof(virtio_net_hdr) : 0;
      for (int i = 0; i < received; ++i) {
        const std::size_t total = messages[i].msg_len > headerBytes ? messages[i].msg_len - headerBytes : 0;
        const std::size_t captured = total < kSuperFrameRoom ? total : kSuperFrameRoom;
        Account(counts, vnet ? &headers[i] : nullptr, room.data() + i * kSuperFrameRoom, total, captured);
        if (!counts.MeasureDelay) continue;
        msghdr& h = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
          StampNs stamp;
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          NoteDelay(counts, nowNs, static_cast<std::int64_t>(stamp.Seconds) * 1'000'000'000 + stamp.Nanoseconds);
        }
      }
      if (received == 0 || Stopped(deadline)) break;
    }
  }
  return {SocketDrops(fd, false)};
}

// The mapped ring: blocks the kernel fills and hands over whole (or after the retire timeout),
// read in place and given back.
Result ReadRing(int fd, std::uint8_t* ring, bool vnet, Clock::time_point deadline, Counts& counts) {
  unsigned block = 0;
  std::uint64_t rounds = 0;
  while (!Stopped(deadline) && rounds++ < 100'000'000) {
    auto* desc = reinterpret_cast<tpacket_block_desc*>(ring + static_cast<std::size_t>(block) * kBlockBytes);
    if ((__atomic_load_n(&desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
      pollfd p{fd, POLLIN | POLLERR, 0};
      if (poll(&p, 1, kPollMs) < 0 && errno != EINTR) Fail("poll");
      continue;
    }
    const std::int64_t nowNs = counts.MeasureDelay ? RealtimeNs() : 0;
    const std::uint32_t packets = desc->hdr.bh1.num_pkts;
    auto* frame = reinterpret_cast<std::uint8_t*>(desc) + desc->hdr.bh1.offset_to_first_pkt;
    for (std::uint32_t i = 0; i < packets; ++i) {
      const auto* h = reinterpret_cast<const tpacket3_hdr*>(frame);
      const std::uint8_t* mac = frame + h->tp_mac;
      // The kernel leaves the virtio_net_hdr right before the frame's first byte.
      const auto* header = vnet ? reinterpret_cast<const virtio_net_hdr*>(mac - sizeof(virtio_net_hdr)) : nullptr;
      Account(counts, header, mac, h->tp_len, h->tp_snaplen);
      NoteDelay(counts, nowNs, static_cast<std::int64_t>(h->tp_sec) * 1'000'000'000 + h->tp_nsec);
      frame += h->tp_next_offset;
    }
    __atomic_store_n(&desc->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    block = (block + 1) % kBlocks;
  }
  return {SocketDrops(fd, true)};
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process from /proc, in seconds; 0 when it is gone.
double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double WatchedCpuSeconds(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) total += ProcessCpuSeconds(pid);
  return total;
}

// Busy seconds of all processors (user, nice, system, irq, softirq, steal) from /proc/stat: softirq
// work may be accounted to no process at all. Counts other work on the machine too.
double MachineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string name;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint64_t InterfaceRxBytes(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/statistics/rx_bytes");
  std::uint64_t value = 0;
  in >> value;
  return value;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--interface" && hasValue) {
      o.Interface = argv[++i];
    } else if (a == "--mode" && hasValue) {
      o.Mode = argv[++i];
    } else if (a == "--seconds" && hasValue) {
      o.Seconds = std::atof(argv[++i]);
    } else if (a == "--watch" && hasValue) {
      o.Watch.push_back(std::atoi(argv[++i]));
    } else if (a == "--delay") {
      o.Delay = true;
    } else if (a == "--no-vnet") {
      o.Vnet = false;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  if (o.Interface.empty() || (o.Mode != "recvmmsg" && o.Mode != "tpacket_v3" && o.Mode != "none") ||
      !(o.Seconds > 0 && o.Seconds <= 600)) {
    std::fprintf(stderr,
                 "usage: read_path_bench --interface NAME --mode recvmmsg|tpacket_v3|none --seconds N "
                 "[--no-vnet] [--delay] [--watch PID]...\n");
    std::exit(2);
  }
  return o;
}

// A ring socket, with the virtio_net_hdr if asked and the kernel takes it. The header option has to
// come before the ring exists; a kernel that refuses the pair refuses one of the two calls.
int OpenRing(const Options& o, bool& vnet, std::uint8_t*& ring) {
  const int ifindex = static_cast<int>(if_nametoindex(o.Interface.c_str()));
  if (ifindex == 0) Fail("if_nametoindex");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = OpenSocket();
    SetOption(fd, SOL_PACKET, PACKET_VERSION, TPACKET_V3, "PACKET_VERSION");
    SetOption(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1, "PACKET_IGNORE_OUTGOING");
    const char* refusedBy = nullptr;
    int refusedErrno = 0;
    if (vnet) {
      const int on = 1;
      if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) < 0) {
        refusedBy = "PACKET_VNET_HDR";
        refusedErrno = errno;
      }
    }
    tpacket_req3 request{};
    request.tp_block_size = kBlockBytes;
    request.tp_block_nr = kBlocks;
    request.tp_frame_size = kRingFrameBytes;
    request.tp_frame_nr = kBlockBytes / kRingFrameBytes * kBlocks;
    request.tp_retire_blk_tov = kRetireMs;
    if (refusedBy == nullptr && setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) < 0) {
      if (!vnet) Fail("PACKET_RX_RING");
      refusedBy = "PACKET_RX_RING";
      refusedErrno = errno;
    }
    if (refusedBy != nullptr) {
      std::printf("tpacket_v3_vnet_hdr refused %s errno=%d (%s)\n", refusedBy, refusedErrno,
                  std::strerror(refusedErrno));
      close(fd);
      vnet = false;
      continue;
    }
    if (vnet) std::printf("tpacket_v3_vnet_hdr accepted\n");
    void* map = mmap(nullptr, static_cast<std::size_t>(kBlockBytes) * kBlocks, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) Fail("mmap");
    ring = static_cast<std::uint8_t*>(map);
    Bind(fd, ifindex);
    return fd;
  }
  std::fprintf(stderr, "no ring socket\n");
  std::exit(1);
}

int OpenBatched(const Options& o) {
  const int ifindex = static_cast<int>(if_nametoindex(o.Interface.c_str()));
  if (ifindex == 0) Fail("if_nametoindex");
  const int fd = OpenSocket();
  SetOption(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1, "PACKET_IGNORE_OUTGOING");
  SetOption(fd, SOL_PACKET, PACKET_AUXDATA, 1, "PACKET_AUXDATA");
  if (o.Vnet) SetOption(fd, SOL_PACKET, PACKET_VNET_HDR, 1, "PACKET_VNET_HDR");
  if (o.Delay) SetOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1, "SO_TIMESTAMPNS");
  const int size = kReceiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
    SetOption(fd, SOL_SOCKET, SO_RCVBUF, size, "SO_RCVBUF");
  }
  Bind(fd, ifindex);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  bool vnet = o.Vnet && o.Mode != "none";
  int fd = -1;
  std::uint8_t* ring = nullptr;
  if (o.Mode == "recvmmsg") fd = OpenBatched(o);
  if (o.Mode == "tpacket_v3") fd = OpenRing(o, vnet, ring);

  const double cpu0 = CpuSeconds();
  const double watched0 = WatchedCpuSeconds(o.Watch);
  const double machine0 = MachineBusySeconds();
  const std::uint64_t rx0 = InterfaceRxBytes(o.Interface);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.Seconds));
  Counts counts;
  counts.MeasureDelay = o.Delay;
  if (o.Delay) counts.DelayUs.reserve(kMaxDelaySamples);
  Result result;
  if (o.Mode == "recvmmsg") result = ReadBatched(fd, vnet, deadline, counts);
  if (o.Mode == "tpacket_v3") result = ReadRing(fd, ring, vnet, deadline, counts);
  if (o.Mode == "none") {
    while (!Stopped(deadline)) poll(nullptr, 0, kPollMs);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  const double watched = WatchedCpuSeconds(o.Watch) - watched0;
  const double machine = MachineBusySeconds() - machine0;
  const std::uint64_t rx = InterfaceRxBytes(o.Interface) - rx0;
  if (ring != nullptr) munmap(ring, static_cast<std::size_t>(kBlockBytes) * kBlocks);
  if (fd >= 0) close(fd);

  // Per GB of what the reader saw; without a reader, of what the interface received.
  const double gigabytes = static_cast<double>(o.Mode == "none" ? rx : counts.Bytes) / 1e9;
  std::printf("mode %s\n", o.Mode.c_str());
  std::printf("vnet_hdr %d\n", vnet ? 1 : 0);
  std::printf("frames %llu\n", static_cast<unsigned long long>(counts.Frames));
  std::printf("super_frames %llu\n", static_cast<unsigned long long>(counts.SuperFrames));
  std::printf("super_frames_tcpv4 %llu\n", static_cast<unsigned long long>(counts.GsoTcp4));
  std::printf("gso_size_min %llu\n",
              static_cast<unsigned long long>(counts.SuperFrames != 0 ? counts.GsoSizeMin : 0));
  std::printf("gso_size_max %llu\n", static_cast<unsigned long long>(counts.GsoSizeMax));
  std::printf("bytes %llu\n", static_cast<unsigned long long>(counts.Bytes));
  std::printf("max_frame_bytes %llu\n", static_cast<unsigned long long>(counts.MaxFrame));
  std::printf("truncated %llu\n", static_cast<unsigned long long>(counts.Truncated));
  std::printf("vnet_checked %llu\n", static_cast<unsigned long long>(vnet ? counts.VnetChecked : 0));
  std::printf("vnet_mismatch %llu\n", static_cast<unsigned long long>(vnet ? counts.VnetMismatch : 0));
  std::printf("drops %llu\n", static_cast<unsigned long long>(result.Drops));
  if (o.Delay) {
    std::printf("delay_frames %zu\n", counts.DelayUs.size());
    std::printf("delay_median_us %.1f\n", Percentile(counts.DelayUs, 50));
    std::printf("delay_p99_us %.1f\n", Percentile(counts.DelayUs, 99));
    std::printf("delay_max_us %.1f\n", Percentile(counts.DelayUs, 100));
  }
  std::printf("interface_rx_bytes %llu\n", static_cast<unsigned long long>(rx));
  std::printf("byte_sum %llu\n", static_cast<unsigned long long>(counts.Sum));
  std::printf("seconds %.3f\n", seconds);
  std::printf("gbps %.3f\n", gigabytes * 8 / seconds);
  std::printf("cpu_s %.3f\n", cpu);
  std::printf("cpu_s_per_gb %.4f\n", gigabytes > 0 ? cpu / gigabytes : 0.0);
  std::printf("watched_cpu_s %.3f\n", watched);
  std::printf("watched_cpu_s_per_gb %.4f\n", gigabytes > 0 ? watched / gigabytes : 0.0);
  std::printf("machine_cpu_s %.3f\n", machine);
  std::printf("machine_cpu_s_per_gb %.4f\n", gigabytes > 0 ? machine / gigabytes : 0.0);
  return 0;
}
