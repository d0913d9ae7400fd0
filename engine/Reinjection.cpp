/*
 * Queues frames that the engine hands back to the driver and sends them from one thread per way,
 * in batches of one adapter's consecutive frames. Enqueue and EnqueueStaged copy frames in under
 * queueLock_ and signal wake_ only when the queue was empty; Execute then calls DrainOnce until
 * nothing is left. sending_ lets only one sender at a time pass frames to the driver: DrainOnce
 * holds it for a whole batch, and TryClaimDirect hands it to a caller only while the queue is
 * empty, so direct sends never overtake queued ones. The two subclasses differ only in which
 * driver call SendBatch makes.
 */
#include "engine/Reinjection.h"

#include <cerrno>

namespace engine {

namespace {

// The flag is per thread, so one reader's deferral never holds back the wake-ups that other
// threads cause.
thread_local bool deferWakes = false;

}  // namespace

void TSendThread::DeferWakes(bool defer) noexcept { deferWakes = defer; }

TSendThread::TSendThread(std::string className, driverapi::DriverApi& driver, TErrorSink sink)
    : TSimulatorThread(std::move(className), std::move(sink)),
      driver_(driver),
      queue_(kQueueCapacity + kMaxBatch) {}

TSendThread::~TSendThread() { Stop(); }

bool TSendThread::Add(AdapterHandle adapter, const PacketBuffer& packet) {
  const bool wasEmpty = queue_.Empty();
  // Frames being sent still occupy their slots; the queue proper holds kQueueCapacity more.
  if (queue_.Count() - inFlight_ < kQueueCapacity) queue_.Enqueue(packet, adapter, TForwardRoute::ByDirection);
  return wasEmpty;
}

void TSendThread::Wake() noexcept {
  // The signal is only remembered here; FlushWake on this same instance sets wake_ later.
  if (deferWakes)
    wakePending_.store(true, std::memory_order_release);
  else
    wake_.Set();
}

void TSendThread::Enqueue(AdapterHandle adapter, const PacketBuffer& packet) {
  bool wasEmpty;
  {
    platform::ScopedLock guard(queueLock_);
    wasEmpty = Add(adapter, packet);
  }
  // The thread drains until the queue is empty before it waits again, so it can only be waiting
  // when the queue was empty: only then does it need the signal.
  if (wasEmpty) Wake();
}

void TSendThread::EnqueueStaged(const TStagedFrame* frames, int count) {
  if (count <= 0) return;
  bool wasEmpty;
  {
    platform::ScopedLock guard(queueLock_);
    // Emptiness is judged once for the whole group, because every frame after the first finds the
    // queue non-empty anyway.
    wasEmpty = queue_.Empty();
    for (int i = 0; i < count; ++i) Add(frames[i].Adapter, frames[i].Packet);
  }
  if (wasEmpty) Wake();
}

void TSendThread::Execute() {
  while (!Terminated()) {
    const int which = platform::WaitAny({&wake_, &StopEvent()});
    // Index 1 is the stop event, by the order of the list passed to WaitAny.
    if (which == 1) break;
    if (which == platform::kWaitFailed) throw platform::Error(platform::OsErrorText(errno));
    if (which != 0) ENGINE_ASSERT_FAIL("Assertion failure", kUnitAsyncSend);
    // Draining until DrainOnce finds nothing is what lets Enqueue skip the signal whenever the
    // queue was not empty.
    while (DrainOnce()) {
    }
  }
}

TSendThread::TDirectClaim TSendThread::TryClaimDirect() {
  TDirectClaim claim;
  // A driver that may keep a send waiting is left to this thread alone.
  if (!driver_.SendsPromptly()) return claim;
  // try_to_lock: while the thread is mid-batch the caller gets no claim and queues instead of
  // waiting on the driver.
  std::unique_lock<std::mutex> sending(sending_, std::try_to_lock);
  if (!sending.owns_lock()) return claim;
  {
    // This check runs while sending_ is held, so an empty queue here also means no batch is in
    // flight.
    platform::ScopedLock guard(queueLock_);
    if (!queue_.Empty()) return claim;
  }
  claim.sender_ = this;
  claim.sending_ = std::move(sending);
  return claim;
}

void TSendThread::TDirectClaim::Send(TStagedFrame* frames, int count) {
  if (sender_ == nullptr) return;
  driverapi::PacketBatch batch;
  // Frames are cut into runs of one adapter, each at most kMaxBatch long: adapters A, A, B give
  // one call of 2 and one of 1, and 70 frames of A give 63 and then 7.
  for (int first = 0; first < count;) {
    const AdapterHandle adapter = frames[first].Adapter;
    int n = 0;
    while (first + n < count && n < kMaxBatch && frames[first + n].Adapter == adapter) {
      batch.Packets[n] = &frames[first + n].Packet;
      ++n;
    }
    batch.Adapter = adapter;
    batch.PacketCount = static_cast<std::uint32_t>(n);
    batch.PacketsDone = 0;
    sender_->SendBatch(batch);
    first += n;
  }
  // Releasing sending_ lets the thread drain the frames that were queued while the claim was held.
  sending_.unlock();
  sender_ = nullptr;
}

bool TSendThread::DrainOnce() {
  // Held through SendBatch, so no direct claim can be granted while this batch is with the driver.
  const std::lock_guard<std::mutex> sending(sending_);
  int n = 0;
  AdapterHandle adapter = 0;
  {
    platform::ScopedLock guard(queueLock_);
    const int count = queue_.Count();
    // Only the head's run of one adapter is taken: with A, A, B queued, this pass sends two frames
    // and B waits for the next pass.
    while (n < count && n < kMaxBatch) {
      TBufferQueueItem& item = queue_.At(n);
      if (n > 0 && item.Adapter != adapter) break;
      adapter = item.Adapter;
      batch_.Packets[n] = &item.Packet;
      ++n;
    }
    // With inFlight_ set, Add still accepts kQueueCapacity frames beyond these, which is why the
    // queue has kMaxBatch extra slots.
    inFlight_ = n;
  }
  if (n == 0) return false;
  // The slots stay counted while the driver reads them, so Enqueue never writes over them.
  batch_.Adapter = adapter;
  batch_.PacketCount = static_cast<std::uint32_t>(n);
  batch_.PacketsDone = 0;
  SendBatch(batch_);
  platform::ScopedLock guard(queueLock_);
  // Frames queued during the send sit behind these n, so dropping n from the front frees exactly
  // the slots that were sent.
  queue_.DropFront(n);
  inFlight_ = 0;
  return true;
}

TSendOutgoing::TSendOutgoing(driverapi::DriverApi& driver, TErrorSink sink)
    : TSendThread("TSendOutgoing", driver, std::move(sink)) {}

void TSendOutgoing::SendBatch(driverapi::PacketBatch& batch) { driver_.SendPacketsToAdapter(batch); }

TSendIncoming::TSendIncoming(driverapi::DriverApi& driver, TErrorSink sink)
    : TSendThread("TSendIncoming", driver, std::move(sink)) {}

void TSendIncoming::SendBatch(driverapi::PacketBatch& batch) { driver_.SendPacketsToMstcp(batch); }

}  // namespace engine
