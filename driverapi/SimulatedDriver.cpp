/*
 * An in-process packet driver that keeps its adapters in one vector behind one lock, so every
 * call, control or data, takes that lock and looks its adapter up by handle. Each DriverApi call
 * first asks Failing whether a failure was injected for its kind, then logs itself and acts on the
 * adapter's setup, mode, event or queue. Frames reach a client through ReadPackets, which takes
 * the adapter's Arrive queue first and then its round-robin frame source, each only while the mode
 * redirects the frame's direction. Sends are validated, optionally recorded, and counted, and the
 * counts wake threads blocked in WaitUntilSent through sentChanged_.
 */
#include "driverapi/SimulatedDriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/Event.h"

namespace driverapi {

namespace {

// Handles start at 0x1000 and grow by this step, so the first adapter is 4096 and the second 4112.
constexpr AdapterHandle kHandleStep = 0x10;
constexpr std::string_view kDevicePrefix = "\\DEVICE\\";
// The program strips "\DEVICE" and keeps the backslash before the interface name.
constexpr std::size_t kStrippedPrefix = 7;

// Lowercase hex without padding, as the call log shows filters and OIDs: 11 becomes "0xb"; the
// buffer fits "0x", eight digits and the terminator.
std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Decimal, matching the call log's handles, e.g. "4096".
std::string Handle(AdapterHandle handle) { return std::to_string(handle); }

// Writes the low `bytes` bytes of value, least significant first: 0x1234 with bytes 2 gives 0x34
// then 0x12; any higher bytes of value are not written.
void PutLe(std::uint8_t* to, std::uint32_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string DeviceName(const std::string& name) { return std::string(kDevicePrefix) + name; }

// Any direction other than PACKET_FLAG_ON_SEND is judged by the receive-redirect bit.
bool Redirects(std::uint32_t mode, std::uint32_t direction) {
  return (mode & (direction == PACKET_FLAG_ON_SEND ? MODE_SEND_REDIRECT : MODE_RECV_REDIRECT)) != 0;
}

}  // namespace

SimulatedDriver::SimulatedDriver(const platform::Clock& clock) : clock_(clock) {}

// A linear search; the pointer is good only while lock_ is held and adapters_ is not resized or
// erased from.
SimulatedDriver::Adapter* SimulatedDriver::Find(AdapterHandle handle) {
  auto it = std::find_if(adapters_.begin(), adapters_.end(),
                         [handle](const Adapter& a) { return a.Handle == handle; });
  return it == adapters_.end() ? nullptr : &*it;
}

const SimulatedDriver::Adapter* SimulatedDriver::Find(AdapterHandle handle) const {
  auto it = std::find_if(adapters_.begin(), adapters_.end(),
                         [handle](const Adapter& a) { return a.Handle == handle; });
  return it == adapters_.end() ? nullptr : &*it;
}

// Counts consecutive source frames from Next whose direction the mode redirects, stopping at the
// first it does not, at room, or at what is left of Total. With only MODE_SEND_REDIRECT set,
// directions [SEND, RECV], Next 0 and room 8, the answer is 1. With no source, left is 0 and
// Directions is never indexed.
std::size_t SimulatedDriver::SourceReady(const Adapter& adapter, std::size_t room) {
  const FrameSource& source = adapter.Source;
  const std::uint64_t left = source.Total - source.Served;
  // The usual case, both ways redirected, needs no look at each frame's direction.
  if ((adapter.Mode & (MODE_SEND_REDIRECT | MODE_RECV_REDIRECT)) == (MODE_SEND_REDIRECT | MODE_RECV_REDIRECT))
    return static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
  std::size_t ready = 0;
  std::size_t index = source.Next;
  while (ready < room && ready < left && Redirects(adapter.Mode, source.Directions[index])) {
    ++ready;
    if (++index == source.Frames.size()) index = 0;
  }
  return ready;
}

// Per kind: 0 means no failure, a positive count is spent one per call, and a negative one fails
// every call. After FailCalls(call, 2) this answers true, true, then false.
bool SimulatedDriver::Failing(Call call) {
  int& left = failures_[static_cast<std::size_t>(call)];
  if (left == 0) return false;
  if (left > 0) --left;
  return true;
}

void SimulatedDriver::Log(std::string entry, bool ok) {
  if (!ok) entry += " failed";
  calls_.push_back(std::move(entry));
}

// --- DriverApi ---

bool SimulatedDriver::IsDriverLoaded() {
  platform::ScopedLock guard(lock_);
  const bool ok = !Failing(Call::IsDriverLoaded);
  Log("IsDriverLoaded()", ok);
  return ok;
}

bool SimulatedDriver::GetTcpipBoundAdaptersInfo(AdapterList& list) {
  platform::ScopedLock guard(lock_);
  const bool ok = !Failing(Call::GetTcpipBoundAdaptersInfo);
  Log("GetTcpipBoundAdaptersInfo()", ok);
  if (!ok) return false;
  // Zeroing first leaves unused slots and the tail of each short name as zero bytes, so shorter
  // names come out terminated.
  std::memset(&list, 0, sizeof list);
  // Adapters past kMaxAdapters are left out, in the order they were added.
  const std::size_t count = std::min<std::size_t>(adapters_.size(), kMaxAdapters);
  for (std::size_t i = 0; i < count; ++i) {
    const Adapter& a = adapters_[i];
    // A name filling all 256 bytes is left without its terminator, as the driver's buffer would.
    const std::string device = DeviceName(a.Setup.Name);
    std::memcpy(list.Names[i], device.data(), std::min(device.size(), kAdapterNameSize));
    list.Handles[i] = a.Handle;
    list.Medium[i] = a.Setup.Medium;
    std::memcpy(list.Mac[i], a.Setup.Mac.data(), a.Setup.Mac.size());
    list.Mtu[i] = a.Setup.Mtu;
  }
  list.Count = static_cast<std::uint32_t>(count);
  return true;
}

// Matches either the full device name or the stripped form: for Name "eth0", both "\DEVICE\eth0"
// and "\eth0" match.
bool SimulatedDriver::IsNdiswan(std::string_view adapterName, const char* call) {
  platform::ScopedLock guard(lock_);
  const bool found = std::any_of(adapters_.begin(), adapters_.end(), [&](const Adapter& a) {
    if (!a.Setup.Ndiswan) return false;
    const std::string device = DeviceName(a.Setup.Name);
    return adapterName == device || adapterName == std::string_view(device).substr(kStrippedPrefix);
  });
  // A "no" is the ordinary answer for most adapters, not a failed call.
  Log(std::string(call) + "(" + std::string(adapterName) + ")", true);
  return found;
}

bool SimulatedDriver::IsNdiswanIp(std::string_view adapterName) {
  return IsNdiswan(adapterName, "IsNdiswanIp");
}

bool SimulatedDriver::IsNdiswanIpv6(std::string_view adapterName) {
  return IsNdiswan(adapterName, "IsNdiswanIpv6");
}

bool SimulatedDriver::IsNdiswanBh(std::string_view adapterName) {
  return IsNdiswan(adapterName, "IsNdiswanBh");
}

// Only a query of OID_GEN_LINK_STATE on a known adapter with room for kLinkStateSize bytes
// succeeds; every set fails and is logged as failed.
bool SimulatedDriver::TsrdrvRequest(AdapterOidRequest& request, bool set) {
  platform::ScopedLock guard(lock_);
  const Adapter* adapter = Find(request.Adapter);
  const bool ok = !Failing(Call::TsrdrvRequest) && adapter != nullptr && !set &&
                  request.Oid == OID_GEN_LINK_STATE && request.Length >= kLinkStateSize;
  Log("TsrdrvRequest(" + Handle(request.Adapter) + "," + Hex(request.Oid) + "," + (set ? "set" : "query") +
          ")",
      ok);
  if (!ok) return false;
  // The data bytes run past the record's one-byte array; address them from the record's start.
  std::uint8_t* data = reinterpret_cast<std::uint8_t*>(&request) + offsetof(AdapterOidRequest, Data);
  std::memset(data, 0, kLinkStateSize);
  data[0] = kLinkStateType;
  data[1] = kLinkStateRevision;
  // The record's own size goes after type and revision, as two little-endian bytes.
  PutLe(data + 2, kLinkStateSize, 2);
  PutLe(data + kLinkStateConnectOffset, adapter->Setup.Connected ? kMediaConnected : kMediaDisconnected, 4);
  return true;
}

bool SimulatedDriver::SetPacketEvent(AdapterHandle adapter, platform::Event* event) {
  platform::ScopedLock guard(lock_);
  Adapter* a = Find(adapter);
  const bool ok = !Failing(Call::SetPacketEvent) && a != nullptr;
  Log("SetPacketEvent(" + Handle(adapter) + "," + (event ? "set" : "null") + ")", ok);
  if (!ok) return false;
  // A null event unregisters; the adapter then signals nothing until another is registered.
  a->PacketEvent = event;
  // Frames queued before the event existed would otherwise wait for the next arrival.
  if (event && (!a->Queue.empty() || SourceReady(*a, 1) > 0)) event->Set();
  return true;
}

// The event is set only when the change makes the next source frame ready where it was not; frames
// in Queue already set it when they arrived.
bool SimulatedDriver::SetAdapterMode(const AdapterMode& mode) {
  platform::ScopedLock guard(lock_);
  Adapter* a = Find(mode.Adapter);
  const bool ok = !Failing(Call::SetAdapterMode) && a != nullptr;
  Log("SetAdapterMode(" + Handle(mode.Adapter) + "," + std::to_string(mode.Flags) + ")", ok);
  if (!ok) return false;
  const bool wasReady = SourceReady(*a, 1) > 0;
  a->Mode = mode.Flags;
  if (a->PacketEvent && !wasReady && SourceReady(*a, 1) > 0) a->PacketEvent->Set();
  return true;
}

bool SimulatedDriver::ReadPackets(PacketBatch& batch) {
  platform::ScopedLock guard(lock_);
  // Cleared before any check, so every failed or empty call reports zero frames.
  batch.PacketsDone = 0;
  Adapter* a = Find(batch.Adapter);
  if (Failing(Call::ReadPackets) || a == nullptr) {
    Log("ReadPackets(" + Handle(batch.Adapter) + ")", false);
    return false;
  }
  // These empty answers take nothing from the queue or source and are not logged.
  if (emptySuccesses_ > 0) {
    --emptySuccesses_;
    return true;
  }
  // Room is the smallest of the caller's count, kBatchSlots and any read limit; with PacketCount
  // 10, a limit of 4 and 3 queued frames, 3 come from Queue and at most 1 from the source.
  std::size_t room = std::min(static_cast<std::size_t>(batch.PacketCount), static_cast<std::size_t>(kBatchSlots));
  if (readLimit_ > 0) room = std::min(room, static_cast<std::size_t>(readLimit_));
  const std::size_t queued = std::min(room, a->Queue.size());
  const std::size_t n = queued + SourceReady(*a, room - queued);
  // A missing buffer is the caller's error; take nothing rather than lose a frame.
  for (std::size_t i = 0; i < n; ++i) {
    if (batch.Packets[i] == nullptr) {
      Log("ReadPackets(" + Handle(batch.Adapter) + ")", false);
      return false;
    }
  }
  // Flags start at 0 and StaticFilterIndex at -1 for every frame handed out; source frames carry
  // Dot1q 0.
  const auto fill = [](PacketBuffer& packet, std::uint32_t direction, std::uint32_t dot1q,
                       const std::vector<std::uint8_t>& bytes) {
    packet.Direction = direction;
    packet.Length = static_cast<std::uint32_t>(bytes.size());
    packet.Flags = 0;
    packet.Dot1q = dot1q;
    packet.StaticFilterIndex = -1;
    if (!bytes.empty()) std::memcpy(packet.Frame, bytes.data(), bytes.size());
  };
  for (std::size_t i = 0; i < queued; ++i) {
    const QueuedFrame& frame = a->Queue.front();
    fill(*batch.Packets[i], frame.Direction, frame.Dot1q, frame.Bytes);
    a->Queue.pop_front();
  }
  FrameSource& source = a->Source;
  for (std::size_t i = queued; i < n; ++i) {
    fill(*batch.Packets[i], source.Directions[source.Next], 0, source.Frames[source.Next]);
    if (++source.Next == source.Frames.size()) source.Next = 0;
  }
  // Served counts source frames only, which SourceReady and SourceServed rely on.
  source.Served += n - queued;
  batch.PacketsDone = static_cast<std::uint32_t>(n);
  // Nothing ready answers false without a log entry, which the call log does not treat as a
  // failure.
  return n > 0;
}

bool SimulatedDriver::Send(const PacketBatch& batch, bool toStack) {
  // Read before taking the lock, so every frame of one batch gets the same time.
  const auto now = clock_.Now();
  bool wake = false;
  bool ok;
  {
    platform::ScopedLock guard(lock_);
    const Adapter* a = Find(batch.Adapter);
    ok = !Failing(toStack ? Call::SendPacketsToMstcp : Call::SendPacketsToAdapter) && a != nullptr &&
         batch.PacketCount > 0 && batch.PacketCount <= static_cast<std::uint32_t>(kBatchSlots);
    // A count of 0 on failure skips the buffer checks; the batch's own count must lie between 1
    // and kBatchSlots.
    const std::size_t count = ok ? batch.PacketCount : 0;
    for (std::size_t i = 0; ok && i < count; ++i)
      ok = batch.Packets[i] != nullptr && batch.Packets[i]->Length <= kMaxFrameSize;
    // Any bad buffer rejects the whole batch: nothing is recorded or counted.
    if (!ok) {
      Log(std::string(toStack ? "SendPacketsToMstcp(" : "SendPacketsToAdapter(") + Handle(batch.Adapter) +
              "," + std::to_string(batch.PacketCount) + ")",
          false);
      return false;
    }
    if (recordFrames_) {
      auto& to = toStack ? sentToStack_ : sentToAdapter_;
      for (std::size_t i = 0; i < count; ++i) {
        const PacketBuffer& p = *batch.Packets[i];
        SentFrame& sent = to.emplace_back(SentFrame{batch.Adapter, p.Direction, p.Flags, p.Dot1q,
                                                    std::vector<std::uint8_t>(p.Frame, p.Frame + p.Length), now});
        // The sender's DriverReserved2 bytes are kept for tests to inspect.
        std::copy(std::begin(p.DriverReserved2), std::end(p.DriverReserved2), sent.DriverReserved2.begin());
      }
      sendCalls_.push_back(SendCall{batch.Adapter, static_cast<int>(count), toStack});
    }
    (toStack ? countToStack_ : countToAdapter_) += count;
    sentCount_.fetch_add(count, std::memory_order_release);
    // Only when some thread waits is a notification needed; it goes out after the lock is released
    // so the woken waiter can take it at once.
    wake = sentWaiters_ > 0;
  }
  if (wake) sentChanged_.notify_all();
  return true;
}

bool SimulatedDriver::SendPacketsToAdapter(const PacketBatch& batch) { return Send(batch, false); }

std::optional<SendLags> SimulatedDriver::SendLag() const noexcept {
  const std::int64_t lag = sendLagNs_.load(std::memory_order_relaxed);
  // A negative busy figure, as set at construction or by SetSendLag(nullopt), means no lag is
  // known.
  if (lag < 0) return std::nullopt;
  return SendLags{std::chrono::nanoseconds(lag),
                  std::chrono::nanoseconds(quietSendLagNs_.load(std::memory_order_relaxed))};
}

void SimulatedDriver::SetSendLag(std::optional<SendLags> lag) {
  // Negative figures are raised to 0, so only nullopt makes SendLag answer none.
  quietSendLagNs_.store(lag ? std::max<std::int64_t>(lag->Quiet.count(), 0) : 0, std::memory_order_relaxed);
  sendLagNs_.store(lag ? std::max<std::int64_t>(lag->Busy.count(), 0) : -1, std::memory_order_relaxed);
}

bool SimulatedDriver::SendPacketsToMstcp(const PacketBatch& batch) { return Send(batch, true); }

bool SimulatedDriver::FlushAdapterPacketQueue(AdapterHandle adapter) {
  platform::ScopedLock guard(lock_);
  Adapter* a = Find(adapter);
  const bool ok = !Failing(Call::FlushAdapterPacketQueue) && a != nullptr;
  Log("FlushAdapterPacketQueue(" + Handle(adapter) + ")", ok);
  if (!ok) return false;
  // Clears only frames from Arrive; the frame source keeps its position.
  a->Queue.clear();
  ++a->Flushes;
  return true;
}

// No failure injection and no log entry, unlike the other calls.
bool SimulatedDriver::GetAdapterStatistics(AdapterHandle adapter, AdapterStatistics& statistics) {
  platform::ScopedLock guard(lock_);
  const Adapter* a = Find(adapter);
  if (a == nullptr) return false;
  statistics = {adapter, a->Dropped};
  return true;
}

void SimulatedDriver::AddDropped(AdapterHandle adapter, std::uint64_t frames) {
  platform::ScopedLock guard(lock_);
  if (Adapter* a = Find(adapter)) a->Dropped += frames;
}

bool SimulatedDriver::GetHwPacketFilter(AdapterHandle adapter, std::uint32_t& filter) {
  platform::ScopedLock guard(lock_);
  const Adapter* a = Find(adapter);
  const bool ok = !Failing(Call::GetHwPacketFilter) && a != nullptr;
  Log("GetHwPacketFilter(" + Handle(adapter) + ")", ok);
  if (ok) filter = a->Setup.HwFilter;
  return ok;
}

bool SimulatedDriver::SetHwPacketFilter(AdapterHandle adapter, std::uint32_t filter) {
  platform::ScopedLock guard(lock_);
  Adapter* a = Find(adapter);
  const bool ok = !Failing(Call::SetHwPacketFilter) && a != nullptr;
  Log("SetHwPacketFilter(" + Handle(adapter) + "," + Hex(filter) + ")", ok);
  if (ok) a->Setup.HwFilter = filter;
  return ok;
}

// --- Adapters ---

AdapterHandle SimulatedDriver::AddAdapter(const AdapterSpec& setup) {
  platform::ScopedLock guard(lock_);
  // The handle is taken before the step, and nextHandle_ only grows, so a handle is never handed
  // out twice.
  const AdapterHandle handle = nextHandle_;
  nextHandle_ += kHandleStep;
  Adapter& added = adapters_.emplace_back();
  added.Handle = handle;
  added.Setup = setup;
  return handle;
}

void SimulatedDriver::RemoveAdapter(AdapterHandle adapter) {
  platform::ScopedLock guard(lock_);
  // Erasing keeps the order of the other adapters, which is the order GetTcpipBoundAdaptersInfo
  // lists.
  std::erase_if(adapters_, [adapter](const Adapter& a) { return a.Handle == adapter; });
}

void SimulatedDriver::SetConnected(AdapterHandle adapter, bool connected) {
  platform::ScopedLock guard(lock_);
  if (Adapter* a = Find(adapter)) a->Setup.Connected = connected;
}

// --- Frames in ---

bool SimulatedDriver::Arrive(AdapterHandle adapter, std::uint32_t direction,
                             std::span<const std::uint8_t> frame, std::uint32_t dot1q) {
  // Refusals come before the clock is read and the lock taken, and the copy is made outside the
  // lock.
  if (frame.size() > kMaxFrameSize) return false;
  if (direction != PACKET_FLAG_ON_SEND && direction != PACKET_FLAG_ON_RECEIVE) return false;
  const auto now = clock_.Now();
  std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
  platform::ScopedLock guard(lock_);
  Adapter* a = Find(adapter);
  if (a == nullptr) return false;
  const std::uint32_t redirect = direction == PACKET_FLAG_ON_SEND ? MODE_SEND_REDIRECT : MODE_RECV_REDIRECT;
  if ((a->Mode & redirect) == 0) {
    // Passed frames are stored whatever SetRecordFrames said.
    passedNormally_.push_back(SentFrame{adapter, direction, 0, dot1q, std::move(bytes), now});
    return false;
  }
  a->Queue.push_back(QueuedFrame{direction, dot1q, std::move(bytes)});
  // Set under the lock: once SetPacketEvent(null) has returned, the client may destroy the event.
  if (a->PacketEvent) a->PacketEvent->Set();
  return true;
}

void SimulatedDriver::SetFrameSource(AdapterHandle adapter, std::vector<std::vector<std::uint8_t>> frames,
                                     std::vector<std::uint32_t> directions, std::uint64_t total) {
  // Every argument is checked before the lock, so a throw leaves every adapter unchanged.
  if (frames.size() != directions.size())
    throw std::invalid_argument("SetFrameSource: one direction is needed for each frame");
  if (frames.empty() && total > 0) throw std::invalid_argument("SetFrameSource: no frames to serve");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() > kMaxFrameSize) throw std::invalid_argument("SetFrameSource: frame too long");
    if (directions[i] != PACKET_FLAG_ON_SEND && directions[i] != PACKET_FLAG_ON_RECEIVE)
      throw std::invalid_argument("SetFrameSource: unknown direction");
  }
  platform::ScopedLock guard(lock_);
  Adapter* a = Find(adapter);
  if (a == nullptr) return;
  // A new source starts from its first frame with nothing served; a total of 0 leaves Left()
  // false, as no source.
  a->Source = FrameSource{std::move(frames), std::move(directions), total, 0, 0};
  // Set under the lock, as Arrive does.
  if (a->PacketEvent && a->Source.Left()) a->PacketEvent->Set();
}

std::uint64_t SimulatedDriver::SourceServed(AdapterHandle adapter) const {
  platform::ScopedLock guard(lock_);
  const Adapter* a = Find(adapter);
  return a ? a->Source.Served : 0;
}

void SimulatedDriver::SetReadLimit(int frames) {
  platform::ScopedLock guard(lock_);
  // Negative limits become 0, which means no cap.
  readLimit_ = std::max(frames, 0);
}

void SimulatedDriver::ReturnEmptySuccess(int times) {
  platform::ScopedLock guard(lock_);
  emptySuccesses_ = std::max(times, 0);
}

// --- Frames out ---

std::vector<SimulatedDriver::SentFrame> SimulatedDriver::SentToAdapter() const {
  // A copy taken under the lock, so later sends do not change what the caller holds.
  platform::ScopedLock guard(lock_);
  return sentToAdapter_;
}

std::vector<SimulatedDriver::SentFrame> SimulatedDriver::SentToStack() const {
  platform::ScopedLock guard(lock_);
  return sentToStack_;
}

std::vector<SimulatedDriver::SendCall> SimulatedDriver::SendCalls() const {
  platform::ScopedLock guard(lock_);
  return sendCalls_;
}

std::vector<SimulatedDriver::SentFrame> SimulatedDriver::PassedNormally() const {
  platform::ScopedLock guard(lock_);
  return passedNormally_;
}

bool SimulatedDriver::WaitUntilSent(std::uint64_t toAdapter, std::uint64_t toStack, std::uint64_t total,
                                    std::chrono::milliseconds timeout) {
  // A negative timeout waits without limit; the deadline is then never used.
  const bool infinite = timeout.count() < 0;
  const auto deadline =
      std::chrono::steady_clock::now() + (infinite ? std::chrono::milliseconds(0) : timeout);
  platform::ScopedLock guard(lock_);
  // The waiter count tells Send whether to notify; it is raised before the first check so no send
  // between check and wait goes unnoticed.
  ++sentWaiters_;
  bool reached;
  // The loop rechecks after every wake, so spurious or unrelated wakes just wait again.
  for (;;) {
    reached =
        countToAdapter_ >= toAdapter && countToStack_ >= toStack && countToAdapter_ + countToStack_ >= total;
    if (reached) break;
    // condition_variable_any releases and retakes lock_ itself; the guard still owns it afterwards.
    if (infinite) {
      sentChanged_.wait(lock_);
    } else if (sentChanged_.wait_until(lock_, deadline) == std::cv_status::timeout) {
      // A timeout still answers true when the counts were reached at the last moment.
      reached = countToAdapter_ >= toAdapter && countToStack_ >= toStack &&
                countToAdapter_ + countToStack_ >= total;
      break;
    }
  }
  --sentWaiters_;
  return reached;
}

bool SimulatedDriver::WaitForSent(std::size_t toAdapter, std::size_t toStack,
                                  std::chrono::milliseconds timeout) {
  // A total of 0 is always met, leaving only the two per-direction counts.
  return WaitUntilSent(toAdapter, toStack, 0, timeout);
}

bool SimulatedDriver::WaitForSentCount(std::uint64_t frames, std::chrono::milliseconds timeout) {
  // Zero per direction leaves only the combined count to reach.
  return WaitUntilSent(0, 0, frames, timeout);
}

// The call log, adapter queues and sources stay as they are.
void SimulatedDriver::ClearSent() {
  platform::ScopedLock guard(lock_);
  sentToAdapter_.clear();
  sentToStack_.clear();
  sendCalls_.clear();
  passedNormally_.clear();
  countToAdapter_ = 0;
  countToStack_ = 0;
  sentCount_.store(0, std::memory_order_release);
}

void SimulatedDriver::SetRecordFrames(bool record) {
  platform::ScopedLock guard(lock_);
  recordFrames_ = record;
}

// --- State ---

std::uint32_t SimulatedDriver::Mode(AdapterHandle adapter) const {
  platform::ScopedLock guard(lock_);
  const Adapter* a = Find(adapter);
  return a ? a->Mode : 0;
}

std::uint32_t SimulatedDriver::HwFilter(AdapterHandle adapter) const {
  platform::ScopedLock guard(lock_);
  const Adapter* a = Find(adapter);
  return a ? a->Setup.HwFilter : 0;
}

bool SimulatedDriver::HasPacketEvent(AdapterHandle adapter) const {
  platform::ScopedLock guard(lock_);
  const Adapter* a = Find(adapter);
  return a && a->PacketEvent;
}

std::size_t SimulatedDriver::Queued(AdapterHandle adapter) const {
  platform::ScopedLock guard(lock_);
  const Adapter* a = Find(adapter);
  return a ? a->Queue.size() : 0;
}

int SimulatedDriver::FlushCount(AdapterHandle adapter) const {
  platform::ScopedLock guard(lock_);
  const Adapter* a = Find(adapter);
  return a ? a->Flushes : 0;
}

// --- Call log and failures ---

std::vector<std::string> SimulatedDriver::Calls() const {
  platform::ScopedLock guard(lock_);
  return calls_;
}

void SimulatedDriver::ClearCalls() {
  platform::ScopedLock guard(lock_);
  calls_.clear();
}

void SimulatedDriver::FailCalls(Call call, int times) {
  platform::ScopedLock guard(lock_);
  // Any negative count is stored as -1, which Failing treats as failing without end.
  failures_[static_cast<std::size_t>(call)] = times < 0 ? -1 : times;
}

}  // namespace driverapi
