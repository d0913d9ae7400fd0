/*
 * Exercises the driver's adapter table against a fake data plane and a small packet pool. An
 * adapter is attached paused, and Restart makes it Running and findable. Pause stops new lookups
 * and waits, up to a bound, for held references. Detach unlists the adapter, frees its queued
 * packets and events, and asks the plane to remove its binding. The tests also cover handle
 * numbering, the newest-first adapter list with its zeroed tail, and the startup-mode parameters
 * that install hooks at attach and shrink the sizes reported to clients.
 */
#include "driver/core/AdapterTable.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "FakeDataPlane.h"
#include "driver/core/PacketPool.h"
#include "platform/Event.h"

using namespace std::chrono_literals;

namespace {

using drivertest::FakeDataPlane;
using Kind = FakeDataPlane::Kind;

// The handle gets a duplicated descriptor of its own. The event keeps its original, so each side
// closes only its own copy.
driver::EventRef EventFor(const platform::Event& event) {
  return std::make_shared<driver::EventHandle>(platform::FileDescriptor(::fcntl(event.fd(), F_DUPFD_CLOEXEC, 0)));
}

// Waits zero milliseconds. This reports, without blocking, whether the event is signalled, and
// consumes the signal if it is.
bool Signalled(platform::Event& event) { return platform::WaitAny({&event}, 0ms) == 0; }

// The same byte sets the interface index and the last MAC byte. The list checks below use it to
// tell adapters apart.
driver::AdapterInfo Info(const std::string& name, std::uint8_t last = 1) {
  driver::AdapterInfo info;
  info.Name = name;
  info.InterfaceIndex = last;
  info.Address = {0x02, 0x00, 0x00, 0x00, 0x00, last};
  return info;
}

class AdapterTableTest : public ::testing::Test {
 protected:
  // Derived fixtures pass Parameters here. Those values are copied in before any table exists.
  explicit AdapterTableTest(driver::Parameters parameters = {}) : parameters_(parameters) {}

  driver::AdapterTable& Table() {
    // The table is built on first use, so a test can adjust the fixture's members before the table
    // is created.
    if (!table_) table_ = std::make_unique<driver::AdapterTable>(parameters_, pool_, plane_);
    return *table_;
  }
  // Queues a frame on the adapter as the data path would.
  void Queue(driver::AdapterContext& adapter) {
    // Takes a normal buffer from the 64-packet pool. Tests later check that every buffer has come
    // back.
    wire::PacketBuffer* packet = pool_.TakeNormal();
    ASSERT_NE(packet, nullptr);
    packet->Length = 60;
    adapter.Queue().Deliver(packet);
  }

  driver::Parameters parameters_;
  driver::PacketPool pool_{64};
  FakeDataPlane plane_;
  std::unique_ptr<driver::AdapterTable> table_;
};

// Attach alone gives a handle, the default MTU of 1500 and mode 0, with no calls to the plane.
// Find ignores a paused adapter, while FindAttached returns it.
TEST_F(AdapterTableTest, AttachedAdapterIsPausedUntilRestarted) {
  const auto adapter = Table().Attach(Info("eth0"));
  EXPECT_NE(adapter->Handle(), 0u);
  EXPECT_EQ(adapter->State(), driver::AdapterState::Paused);
  EXPECT_EQ(adapter->Mtu(), 1500u);
  EXPECT_EQ(adapter->Mode(), 0u);
  EXPECT_EQ(adapter->Queue().Length(), 0u);
  EXPECT_TRUE(plane_.Calls().empty()) << "mode 0 installs nothing";
  EXPECT_FALSE(Table().Find(adapter->Handle()));
  EXPECT_EQ(Table().FindAttached(adapter->Handle()), adapter);

  EXPECT_TRUE(Table().Restart(adapter->Handle(), 1500));
  EXPECT_EQ(adapter->State(), driver::AdapterState::Running);
  const driver::AdapterRef found = Table().Find(adapter->Handle());
  ASSERT_TRUE(found);
  EXPECT_EQ(&*found, adapter.get());
}

TEST_F(AdapterTableTest, UnknownHandlesAreRefused) {
  const auto adapter = Table().Attach(Info("eth0"));
  // The offset makes sure the handle is not one the table has issued.
  const wire::AdapterHandle unknown = adapter->Handle() + 1000;
  EXPECT_FALSE(Table().Restart(unknown, 1500));
  EXPECT_FALSE(Table().Pause(unknown));
  EXPECT_FALSE(Table().Detach(unknown));
  EXPECT_FALSE(Table().Find(unknown));
  EXPECT_FALSE(Table().Find(0));
  EXPECT_EQ(Table().Count(), 1u);
}

TEST_F(AdapterTableTest, RestartCapsTheMtu) {
  const auto adapter = Table().Attach(Info("eth0"));
  const struct {
    std::uint32_t reported, stored;
  } cases[] = {{9000, 1500}, {1500, 1500}, {1492, 1492}, {576, 576}};
  for (const auto& c : cases) {
    Table().Restart(adapter->Handle(), c.reported);
    EXPECT_EQ(adapter->Mtu(), c.stored) << c.reported;
  }
}

TEST_F(AdapterTableTest, PausedAdapterIsNotFoundAndKeepsItsQueue) {
  const auto adapter = Table().Attach(Info("eth0"));
  Table().Restart(adapter->Handle(), 1500);
  Queue(*adapter);
  // Pausing keeps queued frames, so they survive Restart.
  EXPECT_TRUE(Table().Pause(adapter->Handle()));
  EXPECT_EQ(adapter->State(), driver::AdapterState::Paused);
  EXPECT_FALSE(Table().Find(adapter->Handle()));
  EXPECT_EQ(adapter->Queue().Length(), 1u);
  Table().Restart(adapter->Handle(), 1500);
  EXPECT_TRUE(Table().Find(adapter->Handle()));
  EXPECT_EQ(adapter->Queue().Length(), 1u);
}

TEST_F(AdapterTableTest, PauseWaitsForRequestsHoldingTheAdapter) {
  const auto adapter = Table().Attach(Info("eth0"));
  Table().Restart(adapter->Handle(), 1500);
  driver::AdapterRef request = Table().Find(adapter->Handle());
  ASSERT_TRUE(request);

  // Runs on another thread because Pause blocks while a reference from Find is outstanding. The
  // ten-minute bound is long enough that only releasing the reference can end the wait.
  std::thread pause([&] { Table().Pause(adapter->Handle(), std::chrono::minutes(10)); });
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  // Spins until the pause has started. The ten-second limit keeps a broken Pause from hanging the
  // test.
  while (adapter->State() != driver::AdapterState::Pausing && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  ASSERT_EQ(adapter->State(), driver::AdapterState::Pausing);
  EXPECT_FALSE(Table().Find(adapter->Handle())) << "no new request while pausing";
  EXPECT_EQ(adapter->State(), driver::AdapterState::Pausing) << "the held reference keeps the pause waiting";
  // Dropping the last outside reference is what lets the paused thread finish.
  request = driver::AdapterRef();
  pause.join();
  EXPECT_EQ(adapter->State(), driver::AdapterState::Paused);
}

TEST_F(AdapterTableTest, PauseGivesUpWaitingAfterItsBound) {
  const auto adapter = Table().Attach(Info("eth0"));
  Table().Restart(adapter->Handle(), 1500);
  const driver::AdapterRef request = Table().Find(adapter->Handle());
  // A zero wait bound makes Pause return without waiting. The adapter is still marked Paused even
  // though the reference is still held, as WaitForReferences confirms.
  EXPECT_TRUE(Table().Pause(adapter->Handle(), 0ms));
  EXPECT_EQ(adapter->State(), driver::AdapterState::Paused);
  EXPECT_FALSE(adapter->WaitForReferences(0ms));
}

TEST_F(AdapterTableTest, DetachUnlistsAndGivesEverythingBack) {
  const auto adapter = Table().Attach(Info("eth0"));
  const auto other = Table().Attach(Info("eth1", 2));
  Table().Restart(adapter->Handle(), 1500);
  ASSERT_TRUE(adapter->SetMode(driver::MODE_SEND_REDIRECT));
  Queue(*adapter);
  Queue(*adapter);
  platform::Event packets, filter;
  driver::EventRef packetEvent = EventFor(packets);
  const std::weak_ptr<driver::EventHandle> packetWatch = packetEvent;
  adapter->Queue().SetPacketEvent(std::move(packetEvent));
  adapter->Queue().SetFilterEvent(EventFor(filter));
  platform::Event list;
  Table().SetAdapterListEvent(EventFor(list));
  // Clears the plane's call history so that only calls made by Detach are counted.
  plane_.Clear();

  EXPECT_TRUE(Table().Detach(adapter->Handle()));
  EXPECT_EQ(Table().Count(), 1u);
  EXPECT_EQ(Table().FindAttached(adapter->Handle()), nullptr);
  EXPECT_FALSE(Table().Find(adapter->Handle()));
  EXPECT_FALSE(adapter->IsRunning());
  EXPECT_EQ(adapter->Queue().Length(), 0u);
  // Both queued frames went back to the pool.
  EXPECT_EQ(pool_.NormalFree(), pool_.Size());
  EXPECT_TRUE(packetWatch.expired()) << "the packet event is dropped";
  EXPECT_TRUE(Signalled(list));
  const auto calls = plane_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].What, Kind::Remove);
  EXPECT_EQ(calls[0].Adapter, adapter->Handle());
  // Gone for good: no mode change reaches the binding any more.
  EXPECT_FALSE(adapter->SetMode(driver::MODE_RECV_REDIRECT));
  EXPECT_FALSE(adapter->SetPacketFilter(0x20));
  EXPECT_EQ(plane_.Calls().size(), 1u);
  EXPECT_FALSE(Table().Detach(adapter->Handle()));
}

TEST_F(AdapterTableTest, RestartSignalsTheAdapterListEvent) {
  platform::Event list;
  Table().SetAdapterListEvent(EventFor(list));
  const auto adapter = Table().Attach(Info("eth0"));
  // The list event fires on Restart, not on Attach. Pause does not fire it, and a null list event
  // stops any signalling.
  EXPECT_FALSE(Signalled(list)) << "attach leaves the adapter paused: nothing to use yet";
  Table().Restart(adapter->Handle(), 1500);
  EXPECT_TRUE(Signalled(list));
  Table().Pause(adapter->Handle());
  EXPECT_FALSE(Signalled(list));
  Table().SetAdapterListEvent(nullptr);
  Table().Restart(adapter->Handle(), 1500);
  EXPECT_FALSE(Signalled(list));
}

TEST_F(AdapterTableTest, HandlesAreNeverReused) {
  std::set<wire::AdapterHandle> seen;
  // Fifty attach/detach cycles must give fifty distinct non-zero handles, even though at most one
  // adapter is attached at a time.
  for (int round = 0; round < 50; ++round) {
    const auto adapter = Table().Attach(Info("eth0"));
    EXPECT_NE(adapter->Handle(), 0u);
    EXPECT_TRUE(seen.insert(adapter->Handle()).second) << adapter->Handle();
    Table().Detach(adapter->Handle());
  }
}

TEST_F(AdapterTableTest, FirstHandleSetsWhereHandlesStart) {
  // The optional last argument is the first handle issued; later handles count up from it. A start
  // of 0 yields 1, because 0 is never issued as a handle.
  driver::AdapterTable table(parameters_, pool_, plane_, 0x5A00000000000000);
  EXPECT_EQ(table.Attach(Info("eth0"))->Handle(), 0x5A00000000000000u);
  EXPECT_EQ(table.Attach(Info("eth1"))->Handle(), 0x5A00000000000001u);
  driver::AdapterTable fromZero(parameters_, pool_, plane_, 0);
  EXPECT_EQ(fromZero.Attach(Info("eth0"))->Handle(), 1u);
}

TEST_F(AdapterTableTest, ListShowsTheNewestFirst) {
  const auto eth0 = Table().Attach(Info("eth0", 1));
  const auto wlan = Table().Attach(Info("wlp3s0", 2));
  driver::AdapterInfo ipOnly = Info("wwan0", 3);
  ipOnly.Medium = 19;
  const auto wwan = Table().Attach(ipOnly);
  Table().Restart(wlan->Handle(), 9000);
  Table().Restart(eth0->Handle(), 1492);

  wire::AdapterList list;
  // Fills the list with 0x77 first, so any field BuildAdapterList fails to write shows up as
  // non-zero.
  std::memset(static_cast<void*>(&list), 0x77, sizeof list);
  Table().BuildAdapterList(list);
  ASSERT_EQ(list.Count, 3u);
  const struct {
    const char* name;
    wire::AdapterHandle handle;
    std::uint32_t medium;
    std::uint8_t macLast;
    std::uint16_t mtu;
  } expected[] = {
      {"\\DEVICE\\wwan0", wwan->Handle(), 19, 0, 1500},  // not 802.3: no Ethernet address shown
      {"\\DEVICE\\wlp3s0", wlan->Handle(), 0, 2, 1500},
      {"\\DEVICE\\eth0", eth0->Handle(), 0, 1, 1492},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(list.Names[i], expected[i].name);
    EXPECT_EQ(wire::AdapterHandle{list.Handles[i]}, expected[i].handle);
    EXPECT_EQ(std::uint32_t{list.Medium[i]}, expected[i].medium);
    EXPECT_EQ(list.Mac[i][0], expected[i].macLast == 0 ? 0 : 0x02);
    EXPECT_EQ(list.Mac[i][5], expected[i].macLast);
    EXPECT_EQ(std::uint16_t{list.Mtu[i]}, expected[i].mtu);
  }
  // Everything past the count is zero.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&list);
  std::size_t nonZero = 0;
  // Entries past Count up to kMaxAdapters must be zeroed field by field. The final byte check also
  // covers any padding at the end of the struct.
  for (std::size_t i = 3; i < wire::kMaxAdapters; ++i) {
    nonZero += std::count_if(list.Names[i], list.Names[i] + wire::kAdapterNameSize, [](char c) { return c != 0; });
    nonZero += list.Handles[i] != 0 || list.Medium[i] != 0 || list.Mtu[i] != 0;
    nonZero += std::count_if(list.Mac[i], list.Mac[i] + 6, [](std::uint8_t b) { return b != 0; });
  }
  EXPECT_EQ(nonZero, 0u);
  EXPECT_EQ(bytes[sizeof list - 1], 0);
}

TEST_F(AdapterTableTest, ListHoldsTheThirtyTwoAttachedLast) {
  // 33 adapters are attached, but the list has 32 slots. The oldest, veth0, is dropped, and the
  // list runs from veth32 down to veth1.
  for (int i = 0; i < 33; ++i) Table().Attach(Info("veth" + std::to_string(i)));
  wire::AdapterList list;
  Table().BuildAdapterList(list);
  ASSERT_EQ(list.Count, 32u);
  EXPECT_STREQ(list.Names[0], "\\DEVICE\\veth32");
  EXPECT_STREQ(list.Names[31], "\\DEVICE\\veth1");
}

TEST_F(AdapterTableTest, LongNamesStayTerminated) {
  // A 300-character name is cut to kAdapterNameSize-1 characters, which leaves room for the
  // terminating NUL.
  Table().Attach(Info(std::string(300, 'x')));
  wire::AdapterList list;
  Table().BuildAdapterList(list);
  EXPECT_EQ(std::strlen(list.Names[0]), wire::kAdapterNameSize - 1);
}

class StartupModeTest : public AdapterTableTest {
 protected:
  // Startup mode 3 makes Attach install hooks immediately. The MTU decrement of 28 is subtracted
  // from the sizes reported to clients.
  StartupModeTest() : AdapterTableTest({.MTUDecrement = 28, .StartupMode = 3, .PoolSize = 0}) {}
};

TEST_F(StartupModeTest, AdaptersAreInterceptedFromAttach) {
  const auto adapter = Table().Attach(Info("eth0"));
  EXPECT_EQ(adapter->Mode(), 3u);
  const auto installs = plane_.CallsOf(Kind::Install);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].Mode, 3u);
  EXPECT_EQ(installs[0].Adapter, adapter->Handle());
}

TEST_F(StartupModeTest, RefusedHooksLeaveTheAdapterUnintercepted) {
  // The fake plane refuses hooks. The adapter is still attached, but its mode stays 0.
  plane_.failHooks = true;
  const auto adapter = Table().Attach(Info("eth0"));
  EXPECT_EQ(adapter->Mode(), 0u);
  EXPECT_EQ(Table().Count(), 1u);
}

TEST_F(StartupModeTest, ReportedSizesLoseTheDecrement) {
  const auto adapter = Table().Attach(Info("eth0"));
  // The stored MTU is clamped to 1500. The reported MTU is 1500-28=1472, and the reported total
  // size adds 14 to that, giving 1486.
  Table().Restart(adapter->Handle(), 9000);
  EXPECT_EQ(adapter->Mtu(), 1500u);
  EXPECT_EQ(adapter->ReportedMtu(), 1472u);
  EXPECT_EQ(adapter->ReportedTotalSize(), 1486u);
}

TEST_F(StartupModeTest, ResetAllReturnsEveryAdapterToTheStartupMode) {
  const auto a = Table().Attach(Info("eth0"));
  const auto b = Table().Attach(Info("eth1", 2));
  ASSERT_TRUE(a->SetMode(0));
  ASSERT_TRUE(b->SetMode(driver::MODE_RECV_LISTEN));
  Queue(*b);
  platform::Event list;
  driver::EventRef listEvent = EventFor(list);
  const std::weak_ptr<driver::EventHandle> listWatch = listEvent;
  Table().SetAdapterListEvent(std::move(listEvent));
  plane_.Clear();

  // ResetAll puts every adapter back in mode 3, empties the queues, returns the buffers and drops
  // the list event. Adapter a, at mode 0, needs one Install. Adapter b, already hooked, needs one
  // Update.
  Table().ResetAll();
  EXPECT_EQ(a->Mode(), 3u);
  EXPECT_EQ(b->Mode(), 3u);
  EXPECT_EQ(b->Queue().Length(), 0u);
  EXPECT_EQ(pool_.NormalFree(), pool_.Size());
  EXPECT_TRUE(listWatch.expired());
  EXPECT_EQ(plane_.CallsOf(Kind::Install).size(), 1u);
  EXPECT_EQ(plane_.CallsOf(Kind::Update).size(), 1u);
}

TEST(EventHandle, SignalWakesTheClientsEvent) {
  platform::Event event;
  driver::EventHandle handle(platform::FileDescriptor(::fcntl(event.fd(), F_DUPFD_CLOEXEC, 0)));
  EXPECT_FALSE(Signalled(event));
  // Two signals before a read coalesce: one wait consumes them, and the next wait finds nothing.
  handle.Signal();
  handle.Signal();
  EXPECT_TRUE(Signalled(event));
  EXPECT_FALSE(Signalled(event));
}

TEST(EventHandle, NeverBlocksOnAFullPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  platform::FileDescriptor reader(ends[0]);
  driver::EventHandle handle{platform::FileDescriptor(ends[1])};
  // A pipe holds far fewer than this many 8-byte writes; a blocking write would hang here.
  for (int i = 0; i < 200000; ++i) handle.Signal();
  // The handle put the write end into non-blocking mode, which is why the loop above could finish.
  EXPECT_NE(::fcntl(handle.fd(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
