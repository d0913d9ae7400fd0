#include "driver/linux/TcxLink.h"

#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/SystemError.h"

namespace driver::linux_binding {
namespace {

// The tcx attach types, missing from the system's headers and libbpf (they predate tcx).
constexpr std::uint32_t kBpfTcxIngress = 46;
constexpr std::uint32_t kBpfTcxEgress = 47;

std::uint32_t AttachType(TcxDirection direction) {
  return direction == TcxDirection::Ingress ? kBpfTcxIngress : kBpfTcxEgress;
}

std::string Describe(const char* command, int ifindex, TcxDirection direction) {
  return std::string(command) + (direction == TcxDirection::Ingress ? " tcx ingress " : " tcx egress ") +
         std::to_string(ifindex);
}

// BPF_LINK_CREATE's part of union bpf_attr as the kernel reads it for tcx.
struct LinkCreateAttr {
  std::uint32_t progFd;
  std::uint32_t targetIfindex;
  std::uint32_t attachType;
  std::uint32_t flags;
  std::uint32_t relativeFdOrId;
  std::uint32_t pad;
  std::uint64_t expectedRevision;
};

// BPF_PROG_QUERY's part of union bpf_attr. The kernel writes the revision field even when the
// caller's headers are older, so the whole current layout must be ours to write into.
struct ProgQueryAttr {
  std::uint32_t targetIfindex;
  std::uint32_t attachType;
  std::uint32_t queryFlags;
  std::uint32_t attachFlags;
  std::uint64_t progIds;
  std::uint32_t progCount;
  std::uint32_t pad;
  std::uint64_t progAttachFlags;
  std::uint64_t linkIds;
  std::uint64_t linkAttachFlags;
  std::uint64_t revision;
};

template <typename Attr>
long BpfCall(int command, Attr& attr) {
  // Room for the fields the kernel knows beyond ours; they must be zero.
  alignas(8) unsigned char buffer[128] = {};
  static_assert(sizeof(Attr) <= sizeof buffer);
  std::memcpy(buffer, &attr, sizeof attr);
  const long result = ::syscall(__NR_bpf, command, buffer, sizeof buffer);
  std::memcpy(&attr, buffer, sizeof attr);
  return result;
}

}  // namespace

TcxLink::TcxLink(int programFd, int ifindex, TcxDirection direction) {
  LinkCreateAttr attr{};
  attr.progFd = static_cast<std::uint32_t>(programFd);
  attr.targetIfindex = static_cast<std::uint32_t>(ifindex);
  attr.attachType = AttachType(direction);
  // BPF descriptors are close-on-exec from the kernel.
  const long fd = BpfCall(BPF_LINK_CREATE, attr);
  if (fd < 0) platform::ThrowSystemError(Describe("BPF_LINK_CREATE", ifindex, direction));
  link_.reset(static_cast<int>(fd));
}

int CountTcxPrograms(int ifindex, TcxDirection direction) {
  ProgQueryAttr attr{};
  attr.targetIfindex = static_cast<std::uint32_t>(ifindex);
  attr.attachType = AttachType(direction);
  if (BpfCall(BPF_PROG_QUERY, attr) < 0) {
    platform::ThrowSystemError(Describe("BPF_PROG_QUERY", ifindex, direction));
  }
  return static_cast<int>(attr.progCount);
}

}  // namespace driver::linux_binding
