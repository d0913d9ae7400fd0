#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "tests/bridge_e2e/BridgeRig.h"

// The traffic the bridge tests send and time: UDP datagrams whose arrival the receiving kernel
// stamps, raw 802.1Q frames, and ping. Sockets are made inside a namespace and used from the
// test's own thread.
namespace bridge_e2e_test {

// A UDP socket in `ns` bound to address:port ("0.0.0.0" for any, port 0 for any). Broadcasts may
// be sent from it, and the kernel stamps every datagram it receives.
platform::FileDescriptor OpenUdp(const std::string& ns, const std::string& address, std::uint16_t port);

// Sends one datagram from `sender` to address:port and waits up to `bound` for it at each
// receiver. Per receiver: the milliseconds from just before the send to the receiving kernel's
// stamp, or nothing when it did not arrive. Datagrams left over from earlier probes are skipped.
std::vector<std::optional<double>> SendProbe(int sender, const std::string& address, std::uint16_t port,
                                             std::span<const int> receivers, std::chrono::milliseconds bound);

// `count` probes one after the other, each waited for; the delays of those that arrived.
std::vector<double> OneWayDelays(int sender, const std::string& address, std::uint16_t port, int receiver,
                                 int count);

double Median(std::vector<double> values);
std::string Describe(const std::vector<double>& values);

struct PingResult {
  int Transmitted = 0;
  int Received = 0;
  std::vector<double> TimesMs;  // each echo's round trip, in order
  std::string Output;
};
// ping run in `ns` towards address: `count` echoes 0.2 s apart, each waiting up to a second.
PingResult Ping(const std::string& ns, const std::string& address, int count);
bool HavePing();

// A packet socket on one interface of a namespace: sends whole frames, and receives every frame
// the interface receives with the kernel's auxiliary data (where a stripped VLAN tag is kept).
platform::FileDescriptor OpenPacketSocket(const std::string& ns, const char* device);

// An 802.1Q-tagged frame: destination, source, 0x8100, the tag control information, then the
// inner type and the payload, padded to the Ethernet minimum.
std::vector<std::uint8_t> TaggedFrame(const Mac& destination, const Mac& source, std::uint16_t tci,
                                      std::uint16_t innerType, const std::string& payload);
bool SendFrame(int packetSocket, std::span<const std::uint8_t> frame);

struct ReceivedFrame {
  int Tags = 0;  // VLAN tags, in the auxiliary data and in the frame together
  std::uint16_t Tci = 0;  // the outer tag's control information
  bool TagInFrame = false;  // the outer tag was still in the frame, not in the auxiliary data
  std::uint16_t InnerType = 0;
};
// Reads frames until one received (not sent) carries `payload` right after its type field, within
// the bound; nothing when none came.
std::optional<ReceivedFrame> ReceiveFrame(int packetSocket, const std::string& payload,
                                          std::chrono::milliseconds bound);

}  // namespace bridge_e2e_test
