#include "engine/Readers.h"

#include <cerrno>
#include <cstring>

#include "engine/Pipeline.h"

namespace engine {

namespace {

using driverapi::AdapterMode;

// The platform's event, or the reader's own failure text when the system gives none.
std::unique_ptr<platform::Event> CreateReaderEvent() {
  try {
    return std::make_unique<platform::Event>();
  } catch (const platform::Error&) {
    throw platform::Error("Failed to initialise system event");
  }
}

// Each guard undoes one step of a reader's set-up when it goes, on every way out; declared in set-up
// order, they undo in reverse: the mode first, then the hardware filter, then the queue and event.
class TEventRegistration {
 public:
  TEventRegistration(driverapi::DriverApi& driver, AdapterHandle adapter) noexcept : driver_(driver), adapter_(adapter) {}
  ~TEventRegistration() {
    driver_.FlushAdapterPacketQueue(adapter_);
    driver_.SetPacketEvent(adapter_, nullptr);
  }
  TEventRegistration(const TEventRegistration&) = delete;
  TEventRegistration& operator=(const TEventRegistration&) = delete;

 private:
  driverapi::DriverApi& driver_;
  AdapterHandle adapter_;
};

class TRedirection {
 public:
  TRedirection(driverapi::DriverApi& driver, AdapterHandle adapter) noexcept : driver_(driver), adapter_(adapter) {}
  ~TRedirection() { driver_.SetAdapterMode(AdapterMode{adapter_, 0}); }
  TRedirection(const TRedirection&) = delete;
  TRedirection& operator=(const TRedirection&) = delete;

 private:
  driverapi::DriverApi& driver_;
  AdapterHandle adapter_;
};

class TSavedHwFilter {
 public:
  TSavedHwFilter(driverapi::DriverApi& driver, AdapterHandle adapter, std::uint32_t saved) noexcept
      : driver_(driver), adapter_(adapter), saved_(saved) {}
  ~TSavedHwFilter() { driver_.SetHwPacketFilter(adapter_, saved_); }
  TSavedHwFilter(const TSavedHwFilter&) = delete;
  TSavedHwFilter& operator=(const TSavedHwFilter&) = delete;

 private:
  driverapi::DriverApi& driver_;
  AdapterHandle adapter_;
  std::uint32_t saved_;
};

}  // namespace

TFilteringThread::TFilteringThread(std::string className, TEngine& engine, AdapterHandle adapter)
    : TSimulatorThread(std::move(className), engine.ErrorSink()),
      engine_(engine),
      adapter_(adapter),
      buffers_(new PacketBuffer[driverapi::kBatchSlots]) {
  batch_.PacketCount = driverapi::kBatchSlots;
  for (int i = 0; i < driverapi::kBatchSlots; ++i) batch_.Packets[i] = &buffers_[i];
}

bool TFilteringThread::WaitForFrames(platform::Event& driverEvent) {
  const int which = platform::WaitAny({&driverEvent, &StopEvent()});
  if (which == platform::kWaitFailed) throw platform::Error(platform::OsErrorText(errno));
  if (which == 1) return false;
  if (which != 0) ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
  return true;
}

template <typename Handle>
void TFilteringThread::ReadBatches(AdapterHandle adapter, Handle&& handle) {
  // The driver's event is auto-reset: draining until it answers "nothing" before waiting again
  // means frames queued meanwhile are read in this pass.
  while (!Terminated()) {
    batch_.Adapter = adapter;
    batch_.PacketCount = driverapi::kBatchSlots;
    batch_.PacketsDone = 0;
    if (!engine_.Driver().ReadPackets(batch_)) break;
    const std::uint32_t done = batch_.PacketsDone <= driverapi::kBatchSlots ? batch_.PacketsDone : driverapi::kBatchSlots;
    TForwardBatch oneHandOverPerBatch(engine_);
    for (std::uint32_t i = 0; i < done; ++i) handle(*batch_.Packets[i]);
  }
}

TNormalThread::TNormalThread(TEngine& engine, AdapterHandle adapter)
    : TFilteringThread("TNormalThread", engine, adapter) {}

void TNormalThread::Execute() {
  driverapi::DriverApi& driver = engine_.Driver();
  std::unique_ptr<platform::Event> event = CreateReaderEvent();
  // Flushing and unregistering are due once registration was attempted, whatever it answered.
  const TEventRegistration registration(driver, adapter_);
  if (!driver.SetPacketEvent(adapter_, event.get())) throw platform::Error("Failed to setup system event");
  if (!driver.SetAdapterMode(AdapterMode{adapter_, driverapi::MODE_SEND_REDIRECT | driverapi::MODE_RECV_REDIRECT}))
    throw platform::Error("Failed to set filter");
  const TRedirection redirection(driver, adapter_);
  while (!Terminated() && WaitForFrames(*event)) {
    ReadBatches(adapter_, [this](PacketBuffer& packet) {
      ProcessFrame(engine_, {adapter_, &packet}, TForwardRoute::ByDirection, this);
    });
  }
}

TBridgeThread::TBridgeThread(TEngine& engine, AdapterHandle own, AdapterHandle other,
                             const std::array<std::uint8_t, 6>& ownMac, AdapterHandle emulated)
    : TFilteringThread("TBridgeThread", engine, emulated), own_(own), other_(other), ownMac_(ownMac) {}

void TBridgeThread::HandleFrame(PacketBuffer& packet) {
  const std::uint8_t* destination = packet.Frame;
  const std::uint8_t* source = packet.Frame + 6;
  const bool incoming = packet.Direction == driverapi::PACKET_FLAG_ON_RECEIVE;
  const bool outgoing = packet.Direction == driverapi::PACKET_FLAG_ON_SEND;
  if (packet.Length < 12) {
    // Too short to carry both addresses: nothing to bridge, handled as the adapter's own traffic.
    ProcessFrame(engine_, {own_, &packet}, TForwardRoute::ByDirection, this);
    return;
  }
  if ((incoming && std::memcmp(destination, ownMac_.data(), 6) == 0) ||
      (outgoing && std::memcmp(source, ownMac_.data(), 6) == 0)) {
    ProcessFrame(engine_, {own_, &packet}, TForwardRoute::ByDirection, this);
    return;
  }
  if (incoming && (destination[0] & 1)) {
    // A broadcast or multicast also reaches this computer's own stack, without emulation.
    Forward(engine_, {own_, &packet}, TForwardRoute::ByDirection);
  }
  packet.Flags |= driverapi::PACKET_FLAG_BRIDGED;
  if (incoming) {
    // Directions count relative to the emulated adapter: entering through it is incoming,
    // leaving through it is outgoing.
    if (adapter_ != own_) packet.Direction = driverapi::PACKET_FLAG_ON_SEND;
    ProcessFrame(engine_, {other_, &packet}, TForwardRoute::ToAdapter, this);
    return;
  }
  Forward(engine_, {own_, &packet}, TForwardRoute::ByDirection);
}

void TBridgeThread::Execute() {
  driverapi::DriverApi& driver = engine_.Driver();
  std::unique_ptr<platform::Event> event = CreateReaderEvent();
  // The bridge undoes a step only when its set-up succeeded.
  if (!driver.SetPacketEvent(own_, event.get())) throw platform::Error("Failed to setup system event");
  const TEventRegistration registration(driver, own_);
  std::uint32_t savedFilter = 0;
  if (!driver.GetHwPacketFilter(own_, savedFilter)) throw platform::Error("Error while getting/setting hardware filter");
  if (!driver.SetHwPacketFilter(own_, savedFilter | driverapi::NDIS_PACKET_TYPE_PROMISCUOUS))
    throw platform::Error("Error while getting/setting hardware filter");
  const TSavedHwFilter filter(driver, own_, savedFilter);
  if (!driver.SetAdapterMode(AdapterMode{own_, driverapi::MODE_SEND_REDIRECT | driverapi::MODE_RECV_REDIRECT}))
    throw platform::Error("Failed to set filter");
  const TRedirection redirection(driver, own_);
  while (!Terminated() && WaitForFrames(*event)) {
    ReadBatches(own_, [this](PacketBuffer& packet) { HandleFrame(packet); });
  }
}

}  // namespace engine
