/*
 * Checks end to end that segments given to SendSocket::SendMany in one call reach the other
 * namespace whole and in order, in fewer frames than were sent. Cut splits a built super-frame
 * into segments as the glue tests do. Each case repeats one segment to break the run and sends
 * every frame from namespace A on the inside interface. A receiver in B then collects the payload
 * of the matching TCP flow until it has all the expected bytes or three seconds pass.
 */
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "driver/linux/Checksum.h"
#include "driver/linux/FrameLayout.h"
#include "driver/linux/PacketSockets.h"
#include "driver/linux/Segment.h"
#include "platform/FileDescriptor.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"
#include "tests/driver_linux/Namespaces.h"
#include "tests/driver_linux/SuperFrames.h"

namespace driver::linux_binding {
namespace {

using namespace driver_linux_test;
using namespace std::chrono_literals;

std::vector<std::vector<std::uint8_t>> Cut(const BuiltSuperFrame& built) {
  const auto plan = PlanSegments(built.Bytes, built.Offload);
  std::vector<std::vector<std::uint8_t>> segments;
  for (std::size_t i = 0; plan && i < plan->Count; ++i) {
    std::vector<std::uint8_t> out(1514);
    out.resize(WriteSegment(*plan, built.Bytes, i, out));
    segments.push_back(std::move(out));
  }
  return segments;
}

TEST(GluedSend, SegmentsGivenInOneSendArriveWholeAndInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  struct Case {
    const char* Name;
    SuperFrameShape Shape;
  };
  const Case cases[] = {
      {"IPv4", {.PayloadBytes = 20 * 1448}},
      {"IPv6", {.Ipv6 = true, .PayloadBytes = 20 * 1428, .SegmentSize = 1428}},
      {"VLAN-tagged IPv4", {.Vlan = true, .PayloadBytes = 20 * 1444, .SegmentSize = 1444}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    NamespacePair pair;
    const auto built = BuildSuperFrame(c.Shape);
    const auto segments = Cut(built);
    // A repeated segment in the middle: the run breaks there and nothing is lost or reordered.
    std::vector<std::span<const std::uint8_t>> frames(segments.begin(), segments.end());
    // The copy of segment 6 sits at index 7, so 21 frames go out and the expected payload holds
    // that segment's data twice.
    frames.insert(frames.begin() + 7, frames[6]);
    std::vector<std::uint8_t> expected;
    for (const auto& frame : frames) {
      const auto layout = ReadLayout(frame);
      ASSERT_TRUE(layout.has_value());
      // Only the bytes from each frame's payload offset to its end are compared, so the headers of
      // glued frames may differ from those sent.
      expected.insert(expected.end(), frame.begin() + static_cast<std::ptrdiff_t>(layout->Payload), frame.end());
    }

    const platform::FileDescriptor receiver = pair.OpenReceiverInB();
    std::size_t sent = 0;
    RunInNamespace(pair.A(), [&] {
      SendSocket socket(pair.InsideIndex(), 0);
      sent = socket.SendMany(frames);
    });
    EXPECT_EQ(sent, frames.size());

    std::vector<std::uint8_t> arrived;
    int received = 0;
    std::vector<std::uint8_t> buffer(70000);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Each poll waits at most 200 ms, so the deadline is checked often even when nothing arrives.
    while (arrived.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{receiver.get(), POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      const ssize_t length = ::recv(receiver.get(), buffer.data(), buffer.size(), 0);
      if (length <= 0) continue;
      const std::span<const std::uint8_t> frame(buffer.data(), static_cast<std::size_t>(length));
      const auto layout = ReadLayout(frame);
      // Only this test's flow: B's own frames (none expected with IPv4 only) stay out.
      if (!layout || layout->Protocol != kProtocolTcp || Load16(frame.data() + layout->Transport) != 40000) continue;
      ++received;
      arrived.insert(arrived.end(), frame.begin() + static_cast<std::ptrdiff_t>(layout->Payload), frame.end());
    }
    EXPECT_EQ(arrived, expected);
    // Two super-frames around the repeated segment, not 21 frames.
    EXPECT_LT(received, static_cast<int>(frames.size()));
    std::printf("%s: %zu frames sent as %d\n", c.Name, frames.size(), received);
  }
}

}  // namespace
}  // namespace driver::linux_binding
