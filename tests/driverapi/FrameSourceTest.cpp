/*
 * Exercises SimulatedDriver's frame source: a list of prepared frames, each with one direction,
 * served round robin to ReadPackets until a total is reached, with SourceServed counting what went
 * out. Batch stands in for the engine's 64 buffers, pre-filled with 0xEE so that any byte the
 * driver leaves alone is visible. The tests cover how batches are sized by PacketCount, the slot
 * count and the read limit; frames queued by Arrive going out before the source's; stopping at a
 * frame whose direction the adapter mode does not redirect; when the packet event is set; refusal
 * of invalid lists; replacement and removal; and a reader on another thread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "driverapi/SimulatedDriver.h"
#include "platform/Event.h"

using namespace std::chrono_literals;

namespace {

using driverapi::AdapterHandle;
using driverapi::AdapterMode;
using driverapi::PACKET_FLAG_ON_RECEIVE;
using driverapi::PACKET_FLAG_ON_SEND;
using driverapi::PacketBatch;
using driverapi::PacketBuffer;
using driverapi::SimulatedDriver;

using Bytes = std::vector<std::uint8_t>;

// Short names for the two direction flags used in the case tables.
constexpr std::uint32_t kSend = PACKET_FLAG_ON_SEND;
constexpr std::uint32_t kReceive = PACKET_FLAG_ON_RECEIVE;

// The records are packed; GoogleTest binds its operands by reference, so compare copies.
template <typename T>
T Copy(T value) {
  // Returning by value hands GoogleTest a temporary rather than a reference to a packed member.
  return value;
}

// A frame whose first byte names it: tag, tag+1, ...
Bytes Frame(std::size_t length, std::uint8_t tag) {
  Bytes bytes(length);
  // The cast wraps at 256, so long frames repeat the pattern; only byte 0 is used as the tag.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(tag + i);
  return bytes;
}

// Frames tagged 0, 1, 2, ... of one length.
std::vector<Bytes> Tagged(std::size_t count, std::size_t length = 60) {
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < count; ++i) frames.push_back(Frame(length, static_cast<std::uint8_t>(i)));
  return frames;
}

// 64 buffers filled with 0xEE and the batch pointing at them, as the engine holds them.
struct Batch {
  explicit Batch(AdapterHandle adapter, std::uint32_t count = driverapi::kBatchSlots) {
    // With 0xEE everywhere, an unwritten four-byte field reads 0xEEEEEEEE and an unwritten frame
    // byte reads 0xEE.
    std::memset(static_cast<void*>(buffers.data()), 0xEE, buffers.size() * sizeof(PacketBuffer));
    batch.Adapter = adapter;
    batch.PacketCount = count;
    // All 64 slot pointers are set whatever the count, so PacketCount alone limits how many slots
    // a read may fill.
    for (int i = 0; i < driverapi::kBatchSlots; ++i) batch.Packets[i] = &buffers[static_cast<std::size_t>(i)];
  }
  std::uint32_t Done() const { return batch.PacketsDone; }
  std::uint8_t Tag(std::size_t slot) const { return buffers[slot].Frame[0]; }
  Bytes FrameBytes(std::size_t slot) const {
    const PacketBuffer& p = buffers[slot];
    return Bytes(p.Frame, p.Frame + p.Length);
  }

  std::vector<PacketBuffer> buffers = std::vector<PacketBuffer>(driverapi::kBatchSlots);
  PacketBatch batch{};
};

// Mode 3 by default; the cases below show 0 redirecting nothing, 1 only outgoing, 2 only incoming
// and 3 both.
AdapterHandle Adapter(SimulatedDriver& driver, std::uint32_t mode = 3) {
  const AdapterHandle h = driver.AddAdapter({.Name = "eth0"});
  EXPECT_TRUE(driver.SetAdapterMode(AdapterMode{h, mode}));
  return h;
}

// A zero-timeout wait; as the tests use it, a true answer also takes the signal, so a second check
// is false until the driver sets the event again.
bool IsSet(platform::Event& event) { return platform::WaitAny({&event}, 0ms) == 0; }

TEST(FrameSource, ServesThePreparedFramesRoundRobinUntilTheTotal) {
  SimulatedDriver driver;
  const AdapterHandle h = Adapter(driver);
  const std::vector<Bytes> frames = {Frame(60, 10), Frame(driverapi::kMaxFrameSize, 20), Frame(1, 30)};
  const std::vector<std::uint32_t> directions = {kSend, kReceive, kSend};
  // Three frames, total 7: the slots get frames 0, 1, 2, 0, 1, 2, 0.
  driver.SetFrameSource(h, frames, directions, 7);
  EXPECT_EQ(driver.SourceServed(h), 0u);

  Batch b(h);
  ASSERT_TRUE(driver.ReadPackets(b.batch));
  ASSERT_EQ(b.Done(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const PacketBuffer& p = b.buffers[i];
    EXPECT_EQ(Copy(p.Direction), directions[i % 3]);
    EXPECT_EQ(Copy(p.Flags), 0u);
    EXPECT_EQ(Copy(p.Dot1q), 0u);
    EXPECT_EQ(Copy(p.StaticFilterIndex), -1);
    EXPECT_EQ(b.FrameBytes(i), frames[i % 3]);
    // A frame of kMaxFrameSize bytes leaves no byte after it inside Frame, so only shorter frames
    // get the check.
    if (p.Length < driverapi::kMaxFrameSize) {
      EXPECT_EQ(p.Frame[p.Length], 0xEE) << "only the used bytes are copied";
    }
  }
  EXPECT_EQ(Copy(b.buffers[7].Direction), 0xEEEEEEEEu) << "unused slot untouched";
  EXPECT_EQ(driver.SourceServed(h), 7u);

  // Once served equals the total, the read fails and reports PacketsDone 0.
  EXPECT_FALSE(driver.ReadPackets(b.batch)) << "the total is reached";
  EXPECT_EQ(b.Done(), 0u);
  EXPECT_EQ(driver.SourceServed(h), 7u);
}

TEST(FrameSource, BatchesFollowTheCountTheLimitAndTheArrivedFramesFirst) {
  struct Case {
    const char* name;
    int arrived;  // frames queued by Arrive before the source, tagged 200, 201, ...
    std::uint64_t total;
    std::uint32_t packetCount;
    int readLimit;
    std::vector<std::uint32_t> reads;  // PacketsDone of each successful read, in order
  };
  // Worked cases: 150 in batches of 64 gives 64, 64, 22; a count of 200 is held to the 64 slots; a
  // read limit of 5 splits 12 into 5, 5, 2; 3 arrived frames plus 70 from the source make 64 then
  // 9; 66 arrived plus 4 make 64 then 6.
  const std::vector<Case> cases = {
      {"more than two batches", 0, 150, 64, 0, {64, 64, 22}},
      {"count above the slots", 0, 70, 200, 0, {64, 6}},
      {"smaller count", 0, 5, 2, 0, {2, 2, 1}},
      {"read limit", 0, 12, 64, 5, {5, 5, 2}},
      {"arrived frames first", 3, 70, 64, 0, {64, 9}},
      {"arrived frames fill the batch", 66, 4, 64, 0, {64, 6}},
      {"nothing to serve", 0, 0, 64, 0, {}},
  };
  const std::size_t kinds = 7;  // fewer than a batch, so the round robin wraps inside one
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDriver driver;
    const AdapterHandle h = Adapter(driver);
    driver.SetReadLimit(c.readLimit);
    for (int i = 0; i < c.arrived; ++i)
      ASSERT_TRUE(driver.Arrive(h, kReceive, Frame(20, static_cast<std::uint8_t>(200 + i))));
    driver.SetFrameSource(h, Tagged(kinds), std::vector<std::uint32_t>(kinds, kSend), c.total);
    Batch b(h, c.packetCount);
    std::size_t next = 0;  // position in the whole stream: arrived frames, then the source's
    for (std::uint32_t expected : c.reads) {
      ASSERT_TRUE(driver.ReadPackets(b.batch));
      ASSERT_EQ(b.Done(), expected);
      for (std::uint32_t i = 0; i < expected; ++i, ++next) {
        const std::size_t arrived = static_cast<std::size_t>(c.arrived);
        // The first c.arrived positions carry the Arrive tags 200 onward; after them the source's
        // tags run 0 to kinds-1 again and again.
        const auto tag = next < arrived ? static_cast<std::uint8_t>(200 + next)
                                        : static_cast<std::uint8_t>((next - arrived) % kinds);
        ASSERT_EQ(b.Tag(i), tag) << "frame " << next;
      }
    }
    EXPECT_FALSE(driver.ReadPackets(b.batch));
    // Only the source's frames are counted, not the arrived ones.
    EXPECT_EQ(driver.SourceServed(h), c.total);
  }
}

TEST(FrameSource, StopsAtAFrameWhoseDirectionIsNotRedirected) {
  struct Case {
    std::uint32_t mode;
    std::vector<std::uint32_t> directions;
    std::uint32_t served;  // before the mode redirects both directions
  };
  // For example, mode 1 with send then receive serves the outgoing frame and stops at the incoming
  // one, so 1 is served.
  const std::vector<Case> cases = {
      {0, {kSend, kReceive}, 0},
      {1, {kSend, kReceive}, 1},
      {1, {kReceive, kSend}, 0},
      {2, {kReceive, kReceive}, 6},
      {2, {kSend, kReceive}, 0},
      {3, {kSend, kReceive}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", first direction " << c.directions[0]);
    SimulatedDriver driver;
    const AdapterHandle h = Adapter(driver, c.mode);
    driver.SetFrameSource(h, Tagged(c.directions.size()), c.directions, 6);
    Batch b(h);
    EXPECT_EQ(driver.ReadPackets(b.batch), c.served > 0);
    EXPECT_EQ(b.Done(), c.served);
    EXPECT_EQ(driver.SourceServed(h), c.served);

    // The frame it stopped at comes next once its direction is redirected: nothing is skipped.
    ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 3}));
    // All six went out, so nothing is left to read.
    if (c.served == 6) continue;
    ASSERT_TRUE(driver.ReadPackets(b.batch));
    EXPECT_EQ(b.Done(), 6 - c.served);
    // The resumed batch starts at the frame it stopped at: with two directions and 1 served, tag 1
    // comes first.
    EXPECT_EQ(b.Tag(0), c.served % c.directions.size());
  }
}

TEST(FrameSource, EventIsSetOnInstallingAndWhenTheModeStartsRedirecting) {
  SimulatedDriver driver;
  const AdapterHandle h = Adapter(driver, 0);
  platform::Event event;
  ASSERT_TRUE(driver.SetPacketEvent(h, &event));

  // Total 0 installs nothing to serve, so the event stays clear.
  driver.SetFrameSource(h, Tagged(2), {kSend, kReceive}, 0);
  EXPECT_FALSE(IsSet(event)) << "an empty source";
  driver.SetFrameSource(h, Tagged(2), {kSend, kReceive}, 4);
  EXPECT_TRUE(IsSet(event)) << "installed";

  // Mode 2 redirects only incoming frames, and frame 0 is outgoing.
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 2}));
  EXPECT_FALSE(IsSet(event)) << "the next frame is outgoing, and outgoing frames are not redirected";
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 3}));
  EXPECT_TRUE(IsSet(event)) << "redirecting";
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 3}));
  EXPECT_FALSE(IsSet(event)) << "it was redirecting already";
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 0}));
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 3}));
  EXPECT_TRUE(IsSet(event)) << "redirecting again";

  Batch b(h);
  ASSERT_TRUE(driver.ReadPackets(b.batch));
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 0}));
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 3}));
  // The batch took all 4 frames, so turning redirection back on signals nothing.
  EXPECT_FALSE(IsSet(event)) << "nothing left";

  // No event is registered while the source is installed; registering one while a frame is ready
  // sets it at once.
  ASSERT_TRUE(driver.SetPacketEvent(h, nullptr));
  driver.SetFrameSource(h, Tagged(1), {kSend}, 1);
  platform::Event late;
  ASSERT_TRUE(driver.SetPacketEvent(h, &late));
  EXPECT_TRUE(IsSet(late)) << "registered while a frame is ready";
}

TEST(FrameSource, RefusesInvalidListsAndKeepsTheSourceItHad) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    std::vector<std::uint32_t> directions;
    std::uint64_t total;
  };
  const std::vector<Case> cases = {
      {"a direction missing", Tagged(2), {kSend}, 1},
      {"a direction too many", Tagged(1), {kSend, kSend}, 1},
      {"no frames", {}, {}, 1},
      {"a frame too long", {Frame(driverapi::kMaxFrameSize + 1, 0)}, {kSend}, 1},
      {"no direction", Tagged(1), {0}, 1},
      {"both directions", Tagged(1), {kSend | kReceive}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDriver driver;
    const AdapterHandle h = Adapter(driver);
    // A base source of three outgoing frames, total 5; reading one leaves 4 to serve, starting at
    // tag 1.
    driver.SetFrameSource(h, Tagged(3), {kSend, kSend, kSend}, 5);
    Batch one(h, 1);
    ASSERT_TRUE(driver.ReadPackets(one.batch));
    // Each invalid list throws std::invalid_argument and leaves the earlier source and its count
    // as they were.
    EXPECT_THROW(driver.SetFrameSource(h, c.frames, c.directions, c.total), std::invalid_argument);
    EXPECT_EQ(driver.SourceServed(h), 1u);
    Batch b(h);
    ASSERT_TRUE(driver.ReadPackets(b.batch));
    EXPECT_EQ(b.Done(), 4u);
    EXPECT_EQ(b.Tag(0), 1) << "the earlier source goes on where it was";
  }

  SimulatedDriver driver;
  const AdapterHandle h = Adapter(driver);
  // Empty lists with total 0 remove a source rather than failing.
  EXPECT_NO_THROW(driver.SetFrameSource(h, {}, {}, 0)) << "an empty source is no error";
}

TEST(FrameSource, ReplacingRemovingAndUnknownAdapters) {
  SimulatedDriver driver;
  const AdapterHandle h = Adapter(driver);
  driver.SetFrameSource(h, Tagged(2), {kSend, kReceive}, 10);
  Batch three(h, 3);
  ASSERT_TRUE(driver.ReadPackets(three.batch));

  // The replacement takes over at once, and its count starts from 0.
  driver.SetFrameSource(h, {Frame(30, 90)}, {kReceive}, 2);
  EXPECT_EQ(driver.SourceServed(h), 0u) << "a new source starts its own count";
  Batch b(h);
  ASSERT_TRUE(driver.ReadPackets(b.batch));
  EXPECT_EQ(b.Done(), 2u);
  EXPECT_EQ(b.Tag(0), 90);

  driver.SetFrameSource(h, Tagged(2), {kSend, kSend}, 10);
  // Installing an empty source removes the one before it.
  driver.SetFrameSource(h, {}, {}, 0);
  EXPECT_FALSE(driver.ReadPackets(b.batch)) << "removed";
  EXPECT_EQ(driver.SourceServed(h), 0u);

  const AdapterHandle unknown = h + 1;
  // A handle with no adapter is accepted without an error, and nothing is counted for it.
  EXPECT_NO_THROW(driver.SetFrameSource(unknown, Tagged(1), {kSend}, 5));
  EXPECT_EQ(driver.SourceServed(unknown), 0u);
  driver.SetFrameSource(h, Tagged(1), {kSend}, 5);
  // Removing the adapter drops its source as well.
  driver.RemoveAdapter(h);
  EXPECT_EQ(driver.SourceServed(h), 0u);
}

TEST(FrameSource, AMissingBufferTakesNothing) {
  SimulatedDriver driver;
  const AdapterHandle h = Adapter(driver);
  driver.SetFrameSource(h, Tagged(1), {kSend}, 10);
  Batch b(h);
  // A null buffer inside the count fails the whole read, and no frame is taken.
  b.batch.Packets[9] = nullptr;
  EXPECT_FALSE(driver.ReadPackets(b.batch));
  EXPECT_EQ(driver.SourceServed(h), 0u);
  // With a count of 9 only slots 0 to 8 are used, so the null slot 9 is never touched.
  b.batch.PacketCount = 9;
  ASSERT_TRUE(driver.ReadPackets(b.batch));
  EXPECT_EQ(b.Done(), 9u);
}

TEST(FrameSource, ReaderOnAnotherThreadGetsEveryFrameInOrder) {
  SimulatedDriver driver;
  // Mode 0 redirects nothing, so no frame can go out until the mode change below.
  const AdapterHandle h = Adapter(driver, 0);
  platform::Event event;
  ASSERT_TRUE(driver.SetPacketEvent(h, &event));
  const std::size_t kinds = 5;
  const std::uint64_t total = 20000;
  driver.SetFrameSource(h, Tagged(kinds), std::vector<std::uint32_t>(kinds, kReceive), total);
  ASSERT_TRUE(IsSet(event)) << "taken here, so only the mode change can wake the reader";

  std::uint64_t read = 0;
  bool inOrder = true;
  std::thread reader([&] {
    Batch b(h);
    // Each wait is bounded; a missed signal ends the loop short of the total instead of hanging.
    while (read < total && platform::WaitAny({&event}, 10s) == 0) {
      while (driver.ReadPackets(b.batch)) {
        // Frames must come out in stream order: frame n carries tag n % kinds.
        for (std::uint32_t i = 0; i < b.Done(); ++i, ++read) inOrder = inOrder && b.Tag(i) == read % kinds;
      }
    }
  });
  // Switching to mode 3 makes frames ready and sets the event, which wakes the reader.
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 3}));
  reader.join();
  EXPECT_EQ(read, total);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(driver.SourceServed(h), total);
}

}  // namespace
