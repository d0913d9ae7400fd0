/*
 * Builds interception in member declaration order: netlink socket, ethtool socket, MTU and name
 * lookup, the veth pair sized to that MTU, the loaded programs, settings, capture sockets on U for
 * each mark, and send sockets. The constructor body then configures the programs and attaches the
 * tcx links. Read and send calls forward to the socket of the chosen direction, and destruction
 * removes the links in reverse order before any other member goes.
 */
#include "driver/linux/Interceptor.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/SystemError.h"

namespace driver::linux_binding {
namespace {

// K and U must carry any frame X can (a frame with its VLAN tag in the data included), and a
// whole Ethernet frame sent up the stack even when X's MTU is smaller.
constexpr std::uint32_t kMinimumCaptureMtu = 1500;

// Its descriptor is handed to CaptureVeth at construction.
platform::FileDescriptor OpenEthtoolSocket() {
  return platform::FileDescriptor(
      platform::SystemCall("socket", ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
}

}  // namespace

// Also returns the interface's name through `name`. Example: an MTU of 1280 gives 1500, while 9000
// stays 9000.
std::uint32_t Interceptor::CaptureMtu(platform::NetlinkSocket& netlink, int interfaceIndex, std::string& name) {
  const auto link = platform::FindLink(netlink, interfaceIndex);
  if (!link) throw platform::SystemError("RTM_GETLINK " + std::to_string(interfaceIndex), ENODEV);
  name = link->Name;
  return std::max(link->Mtu, kMinimumCaptureMtu);
}

// mtu_ relies on netlink_ and interfaceName_, and settings_ on veth_, all of which are declared
// and so initialised earlier. programs_ is default-constructed between veth_ and settings_, which
// loads the BPF object.
Interceptor::Interceptor(int interfaceIndex, bool captureOutgoing, bool captureIncoming)
    : ethtool_(OpenEthtoolSocket()),
      interfaceIndex_(interfaceIndex),
      mtu_(CaptureMtu(netlink_, interfaceIndex, interfaceName_)),
      veth_(netlink_, ethtool_.get(), interfaceIndex, mtu_),
      settings_{interfaceIndex,         veth_.KernelEnd(), kInjectionMark, kCapturedOutgoingMark,
                kCapturedIncomingMark, captureOutgoing,   captureIncoming},
      outgoing_(veth_.UserEnd(), kCapturedOutgoingMark, kReceiveBufferBytes),
      incoming_(veth_.UserEnd(), kCapturedIncomingMark, kReceiveBufferBytes),
      wire_(interfaceIndex, kInjectionMark),
      stack_(veth_.UserEnd(), kInjectionMark) {
  // The configuration is in the map before any program is attached, so no program ever runs with
  // an all-default configuration.
  programs_.Configure(settings_);
  // With room for all four, emplace_back never reallocates and never moves an attached link.
  links_.reserve(4);
  // The capture side first, X last: from X's first redirected frame on, everything is in place.
  links_.emplace_back(programs_.UserEndIngress(), veth_.UserEnd(), TcxDirection::Ingress);
  links_.emplace_back(programs_.KernelEndIngress(), veth_.KernelEnd(), TcxDirection::Ingress);
  links_.emplace_back(programs_.InterfaceIngress(), interfaceIndex_, TcxDirection::Ingress);
  links_.emplace_back(programs_.InterfaceEgress(), interfaceIndex_, TcxDirection::Egress);
}

// The loop fixes the order, which the vector's own destructor does not specify for its elements.
Interceptor::~Interceptor() {
  // X's links were attached last and go first.
  while (!links_.empty()) links_.pop_back();
}

void Interceptor::SetCapture(bool outgoing, bool incoming) {
  InterceptSettings next = settings_;
  next.CaptureOutgoing = outgoing;
  next.CaptureIncoming = incoming;
  // Configure runs before settings_ is updated, so a throw leaves the stored settings matching the
  // map.
  programs_.Configure(next);
  settings_ = next;
}

int Interceptor::ReadFrame(Direction direction, std::span<std::uint8_t> buffer, std::uint32_t& dot1q) noexcept {
  return (direction == Direction::Outgoing ? outgoing_ : incoming_).ReadFrame(buffer, dot1q);
}

int Interceptor::ReadFrames(Direction direction, std::span<CaptureSocket::Frame> frames) noexcept {
  return (direction == Direction::Outgoing ? outgoing_ : incoming_).ReadFrames(frames);
}

int Interceptor::ReadFd(Direction direction) const noexcept {
  return (direction == Direction::Outgoing ? outgoing_ : incoming_).fd();
}

bool Interceptor::HasPending(Direction direction) const noexcept {
  return (direction == Direction::Outgoing ? outgoing_ : incoming_).HasPending();
}

bool Interceptor::SendToWire(std::span<const std::uint8_t> frame) noexcept { return wire_.Send(frame); }

bool Interceptor::SendUpTheStack(std::span<const std::uint8_t> frame) noexcept { return stack_.Send(frame); }

// Returns the count SendMany reports.
std::size_t Interceptor::SendToWire(std::span<const std::span<const std::uint8_t>> frames) noexcept {
  return wire_.SendMany(frames);
}

std::size_t Interceptor::SendUpTheStack(std::span<const std::span<const std::uint8_t>> frames) noexcept {
  return stack_.SendMany(frames);
}

bool Interceptor::SetPromiscuous(bool on) noexcept { return wire_.SetPromiscuous(on); }

// The function is static, so it opens a netlink socket of its own.
int Interceptor::RemoveStaleCaptureLinks() {
  platform::NetlinkSocket netlink;
  return RemoveCaptureLinks(netlink);
}

}  // namespace driver::linux_binding
