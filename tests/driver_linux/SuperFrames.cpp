/*
 * Builds frames that mimic what a sending stack hands a segmentation-offload device, and checks
 * Internet checksums word by word. BuildSuperFrame lays Ethernet (optionally tagged), IPv4 or
 * IPv6, and UDP or TCP headers over a zeroed buffer. It fills the payload with PayloadByte's
 * pattern and leaves only the pseudo-header sum in the transport checksum, with an offload record
 * that describes it. PlainSum is the shared one's-complement adder: PseudoSum feeds it the
 * pseudo-header, and PlainChecksumsValid uses both to check a finished segment.
 */
#include "tests/driver_linux/SuperFrames.h"

#include <algorithm>
#include <iterator>

namespace driver_linux_test {
namespace {

void Put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value) {
  v[at] = static_cast<std::uint8_t>(value >> 8);
  v[at + 1] = static_cast<std::uint8_t>(value);
}

void Put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value) {
  Put16(v, at, value >> 16);
  Put16(v, at + 2, value & 0xffff);
}

// Pseudo-header sum, left unfolded for PlainSum to fold: both addresses where the IP header holds
// them (IPv4 at offset 12, 8 bytes; IPv6 at offset 8, 32 bytes), plus protocol and the length
// split into 16-bit halves so lengths past 65535 still count.
std::uint32_t PseudoSum(std::span<const std::uint8_t> frame, std::size_t network, bool ipv6, std::uint8_t protocol,
                        std::size_t transportLength) {
  const std::size_t addresses = ipv6 ? 32 : 8;
  const std::size_t at = network + (ipv6 ? 8 : 12);
  std::uint32_t sum = PlainSum(frame.subspan(at, addresses));
  return sum + protocol + static_cast<std::uint32_t>(transportLength >> 16) +
         static_cast<std::uint32_t>(transportLength & 0xffff);
}

}  // namespace

// Depends on the offset, so a byte that is moved, lost or duplicated shows; e.g. offset 300 gives
// (3900 + 1) mod 256 = 61.
std::uint8_t PayloadByte(std::size_t offset) { return static_cast<std::uint8_t>(offset * 13 + offset / 256); }

std::uint16_t PlainSum(std::span<const std::uint8_t> bytes, std::uint32_t start) {
  std::uint32_t sum = start;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t high = bytes[i];
    // An odd last byte is padded with zero as the low half: {0x12, 0x34, 0x56} sums 0x1234 +
    // 0x5600 = 0x6834.
    const std::uint32_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    sum += high << 8 | low;
    // Folding at each step keeps sum small enough that it never overflows; e.g. 0xffff + 0x0001 =
    // 0x10000 folds to 0x0001.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool PlainChecksumsValid(std::span<const std::uint8_t> frame, std::size_t network, std::size_t transport, bool ipv6,
                         std::uint8_t protocol) {
  // A correct checksum makes its covered bytes sum to 0xffff; the IPv4 header runs from network to
  // transport, options included.
  if (!ipv6 && PlainSum(frame.subspan(network, transport - network)) != 0xffff) return false;
  const std::size_t transportLength = frame.size() - transport;
  return PlainSum(frame.subspan(transport), PseudoSum(frame, network, ipv6, protocol, transportLength)) == 0xffff;
}

BuiltSuperFrame BuildSuperFrame(const SuperFrameShape& shape) {
  BuiltSuperFrame built;
  std::vector<std::uint8_t>& f = built.Bytes;
  const std::size_t l2 = shape.Vlan ? 18 : 14;
  const std::size_t l3 = shape.Ipv6 ? 40 : 20;
  const std::size_t l4 = shape.Udp ? 8 : 32;
  built.Network = l2;
  built.Transport = l2 + l3;
  built.Payload = l2 + l3 + l4;
  // Zero-filled, so every field not set below, the checksum fields included, starts at zero.
  f.assign(built.Payload + shape.PayloadBytes, 0);
  const std::uint8_t to[6] = {0x02, 0, 0, 0, 0, 0x02};
  const std::uint8_t from[6] = {0x02, 0, 0, 0, 0, 0x01};
  std::copy(std::begin(to), std::end(to), f.begin());
  std::copy(std::begin(from), std::end(from), f.begin() + 6);
  std::size_t at = 12;
  if (shape.Vlan) {
    Put16(f, at, 0x8100);
    Put16(f, at + 2, 3 << 13 | 77);
    at += 4;
  }
  Put16(f, at, shape.Ipv6 ? 0x86dd : 0x0800);
  const std::uint8_t protocol = shape.Udp ? 17 : 6;
  const std::size_t n = built.Network;
  if (shape.Ipv6) {
    f[n] = 0x60;
    Put16(f, n + 4, static_cast<std::uint32_t>(f.size() - n - 40));
    f[n + 6] = protocol;
    f[n + 7] = 64;
    // fd00::1 to fd00::2
    f[n + 8] = 0xfd;
    f[n + 24] = 0xfd;
    f[n + 8 + 15] = 1;
    f[n + 24 + 15] = 2;
  } else {
    f[n] = 0x45;
    Put16(f, n + 2, static_cast<std::uint32_t>(f.size() - n));
    Put16(f, n + 4, shape.IpId);
    Put16(f, n + 6, 0x4000);  // don't fragment
    f[n + 8] = 64;
    f[n + 9] = protocol;
    const std::uint8_t addresses[8] = {10, 77, 9, 1, 10, 77, 9, 2};
    std::copy(std::begin(addresses), std::end(addresses), f.begin() + static_cast<std::ptrdiff_t>(n + 12));
    // Computed after the addresses are in place, over the header with its checksum field still
    // zero, then complemented.
    Put16(f, n + 10, static_cast<std::uint16_t>(~PlainSum(std::span(f).subspan(n, 20))));
  }
  const std::size_t t = built.Transport;
  Put16(f, t, shape.SourcePort);
  Put16(f, t + 2, 5201);
  if (shape.Udp) {
    Put16(f, t + 4, static_cast<std::uint32_t>(f.size() - t));
  } else {
    Put32(f, t + 4, shape.Sequence);
    Put32(f, t + 8, 0x01020304);
    // A data offset of 8 words matches l4's 32 bytes: a 20-byte header and 12 bytes of options.
    f[t + 12] = 8 << 4;
    f[t + 13] = shape.TcpFlags;
    Put16(f, t + 14, 502);
    // NOP, NOP, timestamps.
    f[t + 20] = 1;
    f[t + 21] = 1;
    f[t + 22] = 8;
    f[t + 23] = 10;
    Put32(f, t + 24, 123456);
    Put32(f, t + 28, 654321);
  }
  for (std::size_t i = 0; i < shape.PayloadBytes; ++i) f[built.Payload + i] = PayloadByte(i);
  const std::size_t checksumField = t + (shape.Udp ? 6 : 16);
  // Stores the folded pseudo-header sum uncomplemented; an offload device finishes it by summing
  // from ChecksumStart and writing the complement at ChecksumOffset.
  Put16(f, checksumField, PlainSum({}, PseudoSum(f, n, shape.Ipv6, protocol, f.size() - t)));

  built.Offload.Flags = driver::linux_binding::kOffloadNeedsChecksum;
  built.Offload.GsoType = shape.Udp ? driver::linux_binding::kGsoUdpL4
                                   : (shape.Ipv6 ? driver::linux_binding::kGsoTcpV6 : driver::linux_binding::kGsoTcpV4);
  built.Offload.HeaderLength = static_cast<std::uint16_t>(built.Payload);
  built.Offload.GsoSize = shape.SegmentSize;
  built.Offload.ChecksumStart = static_cast<std::uint16_t>(t);
  built.Offload.ChecksumOffset = static_cast<std::uint16_t>(shape.Udp ? 6 : 16);
  return built;
}

}  // namespace driver_linux_test
