/*
 * Tests the packet rings that the daemon fills in memory a client shares with it, and how that
 * memory is accepted. AreaFromDescriptor turns a sealed memfd into a SharedArea. SharedRings takes
 * such areas from one owner: MapFirst claims ownership and Add appends further areas under it.
 * Deliver writes a frame into the first ring with room, and a RingReader on the client side
 * returns each tracked adapter's frames in order. The Shared fixture maps a RingReader's own areas
 * into a SharedRings, while the lower-level tests build areas of a few slots and inspect the lock
 * word, fill count and slot bytes directly.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/core/SharedRings.h"
#include "driver/server/SharedAreas.h"
#include "wire/PacketRing.h"
#include "driverapi/RingReader.h"
#include "driverapi/SharedMemory.h"

namespace {

using driver::SharedRings;
using driverapi::PacketBuffer;

// Two different adapter handles, so that frames written for each can be told apart when they are
// read back.
constexpr driverapi::AdapterHandle kA = 0x1111;
constexpr driverapi::AdapterHandle kB = 0x2222;

// A sealed memfd of `length` bytes, as a client makes one.
platform::FileDescriptor SealedMemfd(std::size_t length, bool seal = true) {
  // MFD_ALLOW_SEALING is needed for the F_ADD_SEALS below to succeed; a memfd created without it
  // refuses every new seal.
  platform::FileDescriptor fd(::memfd_create("ring-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(length)), 0);
  if (seal) {
    // Sealing against shrinking and growing fixes the size. Passing seal = false leaves the size
    // changeable, which AreaFromDescriptor must refuse.
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  }
  return fd;
}

// Sizes the area as the ring header plus `slots` whole slots; for example, Area(2) is
// kRingSlotsOffset + 2 * kRingSlotSize bytes.
std::shared_ptr<driver::SharedArea> Area(std::size_t slots) {
  return driver::server::AreaFromDescriptor(
      SealedMemfd(driverapi::kRingSlotsOffset + slots * driverapi::kRingSlotSize));
}

// The same byte count as Area, as the uint32 length that MapFirst and Add take. Length(1) - 1 is
// therefore one byte too short to hold a single slot.
std::uint32_t Length(std::size_t slots) {
  return static_cast<std::uint32_t>(driverapi::kRingSlotsOffset + slots * driverapi::kRingSlotSize);
}

// Stores the sequence number in the first four frame bytes, where SequenceOf reads it back. The
// length is fixed at 60.
PacketBuffer Packet(std::uint32_t sequence) {
  PacketBuffer packet{};
  packet.Length = 60;
  std::memcpy(packet.Frame, &sequence, sizeof sequence);
  return packet;
}

std::uint32_t SequenceOf(const PacketBuffer& packet) {
  std::uint32_t sequence;
  std::memcpy(&sequence, packet.Frame, sizeof sequence);
  return sequence;
}

// The client's areas shared with the rings the way the daemon maps them.
struct Shared {
  // Each of the reader's descriptors is duplicated, so the daemon-side area owns a descriptor of
  // its own. The first area goes through MapFirst, which makes client id 1 the owner; every later
  // area goes through Add under that same owner. KeepAreas and Activate are called only after
  // every area is mapped.
  Shared() {
    EXPECT_TRUE(reader.Create());
    for (std::size_t i = 0; i < reader.AreaCount(); ++i) {
      auto area = driver::server::AreaFromDescriptor(platform::FileDescriptor(::dup(reader.AreaDescriptor(i))));
      EXPECT_TRUE(area);
      const auto status = i == 0 ? rings.MapFirst(1, area, reader.AreaLength()) : rings.Add(1, area, reader.AreaLength());
      EXPECT_EQ(status, wire::STATUS_SUCCESS);
    }
    reader.KeepAreas(reader.AreaCount());
    reader.Activate();
  }
  // Offers the reader `slots` empty buffers and returns the sequence numbers of the `done` buffers
  // it filled, in the order they were filled.
  std::vector<std::uint32_t> Read(driverapi::AdapterHandle adapter, std::size_t slots = 64) {
    std::vector<PacketBuffer> buffers(slots);
    std::vector<PacketBuffer*> pointers;
    for (auto& buffer : buffers) pointers.push_back(&buffer);
    const std::uint32_t done = reader.Read(adapter, pointers);
    std::vector<std::uint32_t> sequences;
    for (std::uint32_t i = 0; i < done; ++i) sequences.push_back(SequenceOf(buffers[i]));
    return sequences;
  }

  SharedRings rings;
  driverapi::RingReader reader;
};

// Even sequences go to kA and odd ones to kB, all through the same rings. Each adapter's read
// returns only its own frames, in delivery order. A second read comes back empty, so nothing is
// handed out twice.
TEST(SharedRings, FramesReachTheirAdaptersReadsInOrder) {
  Shared shared;
  shared.reader.Track(kA);
  shared.reader.Track(kB);
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(shared.rings.Deliver(i % 2 == 0 ? kA : kB, Packet(i)));
  ASSERT_TRUE(shared.rings.Deliver(0x9999, Packet(99)));  // nobody reads that adapter here

  EXPECT_EQ(shared.Read(kA), (std::vector<std::uint32_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(shared.Read(kB), (std::vector<std::uint32_t>{1, 3, 5, 7, 9}));
  EXPECT_TRUE(shared.Read(kA).empty());
  EXPECT_TRUE(shared.Read(kB).empty());
}

// With five frames waiting, a three-buffer read takes 0, 1 and 2. Frames 3 and 4 stay waiting and
// come out ahead of frame 5, which is delivered later.
TEST(SharedRings, AReadSmallerThanTheRingKeepsTheRestForTheNext) {
  Shared shared;
  shared.reader.Track(kA);
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(shared.rings.Deliver(kA, Packet(i)));
  EXPECT_EQ(shared.Read(kA, 3), (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_TRUE(shared.rings.Deliver(kA, Packet(5)));
  EXPECT_EQ(shared.Read(kA), (std::vector<std::uint32_t>{3, 4, 5}));
}

// Two areas of two slots each, owned by client 7. Each area's bytes begin with that ring's lock
// word and fill count.
TEST(SharedRings, AHeldRingIsPassedOverAndAFullOneSkipped) {
  SharedRings rings;
  const auto first = Area(2);
  const auto second = Area(2);
  ASSERT_EQ(rings.MapFirst(7, first, Length(2)), wire::STATUS_SUCCESS);
  ASSERT_EQ(rings.Add(7, second, Length(2)), wire::STATUS_SUCCESS);
  std::uint8_t* ring0 = first->Bytes().data();
  std::uint8_t* ring1 = second->Bytes().data();

  // While ring 0's lock says held, Deliver leaves that ring alone, marks it passed over and writes
  // the frame into ring 1.
  driverapi::RingLock(ring0).store(driverapi::kRingHeld);
  ASSERT_TRUE(rings.Deliver(kA, Packet(1)));
  EXPECT_EQ(driverapi::RingLock(ring0).load(), driverapi::kRingPassedOver);
  EXPECT_EQ(driverapi::RingFill(ring0).load(), 0u);
  EXPECT_EQ(driverapi::RingFill(ring1).load(), 1u);

  // Once ring 0 is free, Deliver fills it first: frames 2 and 3 take both of its slots. Frame 4
  // goes to ring 1's second slot, since frame 1 already holds its first. With both rings holding
  // two frames, frame 5 is refused.
  driverapi::RingLock(ring0).store(driverapi::kRingFree);
  ASSERT_TRUE(rings.Deliver(kA, Packet(2)));
  ASSERT_TRUE(rings.Deliver(kA, Packet(3)));
  EXPECT_EQ(driverapi::RingFill(ring0).load(), 2u);
  ASSERT_TRUE(rings.Deliver(kA, Packet(4)));  // ring 0 full: into ring 1
  EXPECT_EQ(driverapi::RingFill(ring1).load(), 2u);
  EXPECT_FALSE(rings.Deliver(kA, Packet(5))) << "every ring full: the frame is lost";

  // The slot carries the adapter handle in its first pointer field.
  std::uint64_t handle;
  // RingSlot(ring1, 1) is the slot that frame 4 was written into.
  std::memcpy(&handle, driverapi::RingSlot(ring1, 1), sizeof handle);
  EXPECT_EQ(handle, kA);
}

// Client 1 owns the rings after MapFirst, so client 2 is refused for both MapFirst and Add. One
// MapFirst plus fifteen Adds make sixteen areas, and any further Add is refused. Release by a
// client that is not the owner changes nothing. Release by the owner drops every area, after which
// Deliver fails and another client can claim the rings.
TEST(SharedRings, OneOwnerAtATimeAndAtMostSixteenAreas) {
  SharedRings rings;
  ASSERT_EQ(rings.MapFirst(1, Area(1), Length(1)), wire::STATUS_SUCCESS);
  EXPECT_EQ(rings.MapFirst(2, Area(1), Length(1)), wire::STATUS_ADDRESS_ALREADY_EXISTS);
  EXPECT_EQ(rings.Add(2, Area(1), Length(1)), wire::STATUS_ADDRESS_ALREADY_EXISTS) << "not the owner";
  for (int i = 1; i < 16; ++i) ASSERT_EQ(rings.Add(1, Area(1), Length(1)), wire::STATUS_SUCCESS) << i;
  EXPECT_EQ(rings.AreaCount(), 16u);
  EXPECT_EQ(rings.Add(1, Area(1), Length(1)), wire::STATUS_ADDRESS_ALREADY_EXISTS) << "the 16th further area";

  rings.Release(2);  // not the owner: nothing happens
  EXPECT_TRUE(rings.Mapped());
  rings.Release(1);
  EXPECT_FALSE(rings.Mapped());
  EXPECT_EQ(rings.AreaCount(), 0u);
  EXPECT_FALSE(rings.Deliver(kA, Packet(1)));
  EXPECT_EQ(rings.MapFirst(2, Area(1), Length(1)), wire::STATUS_SUCCESS) << "free again once the owner closed";
}

// Each length is checked against a two-slot area: zero, eight bytes, one byte short of the first
// slot, and three slots' worth. Every one is refused, nothing is mapped, and no owner is left
// behind, so the next MapFirst with a valid length succeeds.
TEST(SharedRings, LengthsThatNameNoSlotOrMoreThanTheAreaAreRefused) {
  struct Case {
    const char* name;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"nothing", 0},
      {"the words only", 8},
      {"one byte short of a slot", Length(1) - 1},
      {"more than the area holds", Length(3)},
  };
  for (const Case& c : cases) {
    SharedRings rings;
    EXPECT_EQ(rings.MapFirst(1, Area(2), c.length), wire::STATUS_INVALID_PARAMETER) << c.name;
    EXPECT_FALSE(rings.Mapped()) << c.name;
    EXPECT_EQ(rings.MapFirst(1, Area(2), Length(2)), wire::STATUS_SUCCESS) << c.name << ": no owner was left";
  }
}

// Only the sealed memfd of nonzero size is accepted. The unsealed memfd, the eventfd, the empty
// memfd and the read end of a pipe are all refused.
TEST(SharedAreas, OnlySealedMemoryIsMapped) {
  EXPECT_TRUE(driver::server::AreaFromDescriptor(SealedMemfd(Length(1))));
  EXPECT_FALSE(driver::server::AreaFromDescriptor(SealedMemfd(Length(1), false))) << "could shrink under the daemon";
  EXPECT_FALSE(driver::server::AreaFromDescriptor(platform::FileDescriptor(::eventfd(0, EFD_CLOEXEC))));
  EXPECT_FALSE(driver::server::AreaFromDescriptor(SealedMemfd(0)));
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // Holding the write end here closes it when the test ends.
  platform::FileDescriptor writeEnd(pipe[1]);
  EXPECT_FALSE(driver::server::AreaFromDescriptor(platform::FileDescriptor(pipe[0])));
}

// How many pages of [base, base + length) this process has no page table entry for yet: each would
// cost a page fault at its first touch (/proc/self/pagemap, bit 63 of a page's entry).
std::size_t PagesNotMapped(const std::uint8_t* base, std::size_t length) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t first = reinterpret_cast<std::uintptr_t>(base) / page;
  // One pagemap entry per page, rounded up: with 4096-byte pages, 1 << 20 bytes is 256 entries,
  // read from byte offset first * 8 of the pagemap file.
  const std::size_t count = (length + page - 1) / page;
  std::vector<std::uint64_t> entries(count);
  platform::FileDescriptor pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(pagemap);
  const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint64_t));
  EXPECT_EQ(::pread(pagemap.get(), entries.data(), static_cast<std::size_t>(bytes),
                    static_cast<off_t>(first * sizeof(std::uint64_t))),
            bytes);
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](std::uint64_t entry) { return (entry >> 63) == 0; }));
}

// Frames go through the shared areas from their first lap on without page faults: the client's
// mapping and the daemon's come with every page in place.
TEST(SharedAreas, BothSidesHaveEveryPageMappedBeforeTheFirstFrame) {
  constexpr std::size_t kLength = 1 << 20;
  platform::FileDescriptor memfd;
  // CreateSharedMemory returns the client's mapping and fills in the memfd. The check below
  // expects every page to be present already.
  std::uint8_t* client = driverapi::CreateSharedMemory("populate-test", kLength, memfd);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(PagesNotMapped(client, kLength), 0u) << "the client's mapping";
  // The daemon maps a duplicate of the same memfd, and its mapping must be fully present as well.
  const auto daemon = driver::server::AreaFromDescriptor(platform::FileDescriptor(::dup(memfd.get())));
  ASSERT_TRUE(daemon);
  EXPECT_EQ(PagesNotMapped(daemon->Bytes().data(), daemon->Bytes().size()), 0u) << "the daemon's mapping";
  ::munmap(client, kLength);
}

// An area whose pages the client never made stays unmade: the daemon maps it as it is, and does not
// allocate the client's memory for it.
TEST(SharedAreas, TheDaemonAllocatesNoPageOfAnAreaTheClientLeftEmpty) {
  // The memfd is never written, so zero st_blocks after the daemon has mapped it shows that the
  // mapping itself allocated no storage.
  platform::FileDescriptor memfd = SealedMemfd(1 << 20);
  const auto daemon = driver::server::AreaFromDescriptor(platform::FileDescriptor(::dup(memfd.get())));
  ASSERT_TRUE(daemon);
  struct stat info{};
  ASSERT_EQ(::fstat(memfd.get(), &info), 0);
  EXPECT_EQ(info.st_blocks, 0);
}

// Frames that wait for a later read (another adapter's, or past a read's room) come out whole and
// in order however often their waiting room fills, grows and wraps around.
TEST(SharedRings, WaitingFramesComeOutWholeAndInOrderAcrossManySmallReads) {
  Shared shared;
  shared.reader.Track(kA);
  shared.reader.Track(kB);
  // Every length from the smallest to the largest, each frame's bytes its own.
  const auto make = [](std::uint32_t sequence) {
    PacketBuffer packet = Packet(sequence);
    // Lengths run from 60 up to kMaxFrameSize: sequence 0 gives 60 and sequence 1 gives 67. Bytes
    // from index 4 on are sequence + i, truncated to a byte, so a frame moved or cut short fails
    // the byte comparison.
    packet.Length = 60 + sequence * 7 % (driverapi::kMaxFrameSize - 59);
    for (std::uint32_t i = 4; i < packet.Length; ++i) packet.Frame[i] = static_cast<std::uint8_t>(sequence + i);
    return packet;
  };
  std::vector<std::uint32_t> wantA;
  std::vector<std::uint32_t> wantB;
  std::vector<std::uint32_t> gotA;
  std::vector<std::uint32_t> gotB;
  std::size_t damaged = 0;
  // Rebuilds the expected frame from the sequence number that was read, and counts any difference
  // in length or bytes as damage.
  const auto read = [&](driverapi::AdapterHandle adapter, std::size_t slots, std::vector<std::uint32_t>& got) {
    std::vector<PacketBuffer> buffers(slots);
    std::vector<PacketBuffer*> pointers;
    for (auto& buffer : buffers) pointers.push_back(&buffer);
    const std::uint32_t done = shared.reader.Read(adapter, pointers);
    for (std::uint32_t i = 0; i < done; ++i) {
      const PacketBuffer want = make(SequenceOf(buffers[i]));
      if (buffers[i].Length != want.Length || std::memcmp(buffers[i].Frame, want.Frame, want.Length) != 0) ++damaged;
      got.push_back(SequenceOf(buffers[i]));
    }
    return done;
  };
  std::uint32_t next = 0;
  // Sixty rounds of fifty frames make 3000 in all, with every third sequence going to kB. kA gets
  // about 33 frames per round but is read only 7 at a time. kB is read 5 at a time every twentieth
  // round. Most frames therefore wait across many reads.
  for (int round = 0; round < 60; ++round) {
    for (int i = 0; i < 50; ++i, ++next) {
      const driverapi::AdapterHandle adapter = next % 3 == 0 ? kB : kA;
      ASSERT_TRUE(shared.rings.Deliver(adapter, make(next)));
      (adapter == kA ? wantA : wantB).push_back(next);
    }
    read(kA, 7, gotA);
    if (round % 20 == 19) read(kB, 5, gotB);
  }
  // Drains each adapter until a read returns nothing; the bound of 1000 iterations keeps a fault
  // from looping forever.
  for (int i = 0; i < 1000 && read(kA, 64, gotA) != 0; ++i) {
  }
  for (int i = 0; i < 1000 && read(kB, 64, gotB) != 0; ++i) {
  }
  EXPECT_EQ(gotA, wantA);
  EXPECT_EQ(gotB, wantB);
  EXPECT_EQ(damaged, 0u);
}

// The daemon writing while the client takes: every frame that went in comes out once, in order.
TEST(SharedRings, WriterAndReaderAtOnceLoseNothingTheyAccepted) {
  // `accepted` is written only by the writer thread and is read only after join.
  Shared shared;
  shared.reader.Track(kA);
  constexpr std::uint32_t kFrames = 20000;
  std::atomic<bool> done{false};
  std::vector<std::uint32_t> accepted;
  std::thread writer([&] {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      if (shared.rings.Deliver(kA, Packet(i))) accepted.push_back(i);
    }
    done = true;
  });
  std::vector<std::uint32_t> read;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // `done` is loaded before the read, so an empty batch taken after the writer finished covers
    // every frame it accepted. The 20-second deadline ends the loop if frames stop coming.
    const bool finished = done.load();
    const auto batch = shared.Read(kA);
    read.insert(read.end(), batch.begin(), batch.end());
    if ((finished && batch.empty()) || std::chrono::steady_clock::now() > deadline) break;
  }
  writer.join();
  EXPECT_FALSE(accepted.empty());
  ASSERT_EQ(read.size(), accepted.size());
  // The sizes are asserted equal above, so `read` and `accepted` can be walked in step.
  const auto mismatch = std::mismatch(read.begin(), read.end(), accepted.begin());
  EXPECT_TRUE(mismatch.first == read.end()) << "first difference at " << (mismatch.first - read.begin()) << ": read "
                                            << *mismatch.first << ", accepted " << *mismatch.second;
}

}  // namespace
