#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/linux/Interceptor.h"
#include "platform/Event.h"

// Traffic for the interception tests: what the daemon would do with captured frames, a TCP
// transfer between two namespaces, and hand-made frames.
namespace driver_linux_test {

using driver::linux_binding::Direction;
using driver::linux_binding::Interceptor;

inline constexpr std::size_t kEthernetFrameLimit = 1514;
inline constexpr int kOut = 0;
inline constexpr int kIn = 1;

// An IPv4 ICMP frame, tagged or not.
bool IsIcmp(std::span<const std::uint8_t> frame);

// What a relay or a drain saw, per direction (kOut, kIn).
struct Seen {
  std::array<int, 2> Frames{};
  std::array<int, 2> Icmp{};
  std::array<std::size_t, 2> Largest{};
  std::vector<std::uint32_t> IcmpDot1q;
  int RefusedSends = 0;

  void Count(int direction, std::span<const std::uint8_t> frame, std::uint32_t dot1q);
};

// The daemon's part reduced to its core: every captured frame goes back the way it was going.
// Stops by itself after a minute if nobody stops it.
class Relay {
 public:
  explicit Relay(Interceptor& interceptor);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Seen Stop();

 private:
  void Run();

  Interceptor& interceptor_;
  platform::Event stop_;
  Seen seen_;
  std::thread thread_;  // last: starts after everything it uses exists
};

// Takes every frame waiting in one direction, without giving any back.
Seen Drain(Interceptor& interceptor, Direction direction);

// A TCP sender in one namespace and a receiver in the other move `size` bytes of a known
// pattern. Returns how many bytes the receiver got intact, in order. Bounded by 10 s of silence.
std::size_t TransferTcp(const std::string& senderNs, const std::string& receiverNs, const std::string& receiverAddress,
                        std::size_t size);

// A frame of an experimental EtherType inside an 802.1Q tag.
std::vector<std::uint8_t> TaggedFrame(const std::array<std::uint8_t, 6>& to, const std::array<std::uint8_t, 6>& from,
                                      std::uint16_t tci);

// Sends one frame, unmarked, on an interface of the calling thread's namespace, as any program
// with a packet socket would.
void SendRawFrame(const std::string& interface, std::span<const std::uint8_t> frame);

}  // namespace driver_linux_test
