/*
 * Shared helpers for the daemon integration tests. They start a daemon inside a namespace, wait
 * for monitor changes, inspect links and tcx programs, and send control requests through one
 * session. DaemonRig owns the namespace pair, the daemon and a session opened on the daemon's
 * device. Its destructor closes the session before the daemon goes away. SessionRelay runs a
 * thread that registers a packet event, reads queued frames in batches whenever it is woken, and
 * sends each batch back split by direction, counting what it relayed and which requests failed.
 * Stop signals that thread and joins it.
 */
#include "tests/driver_daemon/DaemonRig.h"

#include <fcntl.h>

#include <cstring>

#include "wire/ControlCodes.h"
#include "driver/core/EventHandle.h"
#include "driver/core/RecordBytes.h"
#include "driver/core/Request.h"
#include "driver/linux/CaptureVeth.h"
#include "driver/linux/TcxLink.h"

namespace driver_daemon_test {
namespace {

using driver_linux_test::NamespacePair;
using driver_linux_test::RunInNamespace;

// Creates and starts the daemon while the calling thread is inside `ns`, so the daemon is set up
// from within that namespace.
std::unique_ptr<driver::daemon::Daemon> StartDaemonIn(const std::string& ns, const driver::Parameters& parameters) {
  std::unique_ptr<driver::daemon::Daemon> daemon;
  RunInNamespace(ns, [&] {
    daemon = std::make_unique<driver::daemon::Daemon>(parameters);
    daemon->Start();
  });
  return daemon;
}

template <typename Record>
std::span<const std::uint8_t> BytesOf(const Record& record) {
  return {reinterpret_cast<const std::uint8_t*>(&record), sizeof record};
}

// A batch record naming `count` frames; the pointer values are the client's and never read.
std::vector<std::uint8_t> BatchRecord(driverapi::AdapterHandle adapter, std::size_t count) {
  // The size is the offset of Packets plus 8 bytes for each slot, with at least one slot even when
  // count is 0. For count 3 that is the offset plus 24. Only the adapter at offset 0 and
  // PacketCount are set; the rest stays zero.
  std::vector<std::uint8_t> record(offsetof(driverapi::PacketBatch, Packets) + 8 * std::max<std::size_t>(count, 1));
  driver::StoreField(std::span(record), 0, adapter);
  driver::StoreField(std::span(record), offsetof(driverapi::PacketBatch, PacketCount),
                     static_cast<std::uint32_t>(count));
  return record;
}

}  // namespace

// Checks `done` first. It then waits for the monitor's change counter to move past `seen`, but
// never for more than 200 ms at a time, so `done` is rechecked even when no change arrives.
// Returns false once `bound` has passed.
bool WaitUntil(driver::daemon::AdapterMonitor& monitor, const std::function<bool()>& done,
               std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::uint64_t seen = monitor.Changes();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    seen = monitor.WaitForChange(seen, std::min<std::chrono::milliseconds>(left, 200ms));
  }
  return true;
}

std::string LinksOf(const std::string& ns) {
  return driver_linux_test::MustRun({"ip", "-n", ns, "-o", "link", "show"});
}

// Capture links are recognised only by their names containing either end's prefix in the
// one-line-per-link listing.
bool HasCaptureLinks(const std::string& ns) {
  const std::string links = LinksOf(ns);
  return links.find(std::string(driver::linux_binding::kKernelEndPrefix)) != std::string::npos ||
         links.find(std::string(driver::linux_binding::kUserEndPrefix)) != std::string::npos;
}

// counts[0] is the ingress count and counts[1] the egress count. Both are read inside `ns`, where
// `ifindex` is meaningful.
std::array<int, 2> TcxPrograms(const std::string& ns, int ifindex) {
  using driver::linux_binding::CountTcxPrograms;
  using driver::linux_binding::TcxDirection;
  std::array<int, 2> counts{};
  RunInNamespace(ns, [&] {
    counts[0] = CountTcxPrograms(ifindex, TcxDirection::Ingress);
    counts[1] = CountTcxPrograms(ifindex, TcxDirection::Egress);
  });
  return counts;
}

// The daemon is started in pair_.A(), so pair_ must already be built when daemon_ is initialised.
// The session is opened only once the daemon is running.
DaemonRig::DaemonRig(const driver::Parameters& parameters)
    : daemon_(StartDaemonIn(pair_.A(), parameters)), session_(daemon_->Device().Open()) {}

DaemonRig::~DaemonRig() {
  session_.Close();
  daemon_.reset();
}

// Returns 0 when the monitor has no handle for the inside interface.
driverapi::AdapterHandle DaemonRig::InsideHandle() {
  return daemon_->Monitor().HandleOf(pair_.InsideIndex()).value_or(0);
}

int DaemonRig::PingFromA(int count) {
  int replies = 0;
  InA([&] { replies = driver_linux_test::Ping(pair_.AddressB(), count); });
  return replies;
}

void DaemonRig::InA(const std::function<void()>& work) { RunInNamespace(pair_.A(), work); }

std::uint32_t DaemonRig::SetMode(driverapi::AdapterHandle adapter, std::uint32_t mode) {
  const driverapi::AdapterMode record{adapter, mode};
  driver::RequestArgs args;
  args.Input = BytesOf(record);
  return session_.Handle(wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, args).Status;
}

// The request's status is not checked. The list starts zeroed, so the caller sees whatever the
// driver wrote over zeros.
driverapi::AdapterList DaemonRig::AdapterList() {
  driverapi::AdapterList list{};
  driver::RequestArgs args;
  args.Output = {reinterpret_cast<std::uint8_t*>(&list), sizeof list};
  session_.Handle(wire::IOCTL_TSRDRV_GET_ADAPTER_LIST, args);
  return list;
}

std::uint32_t DaemonRig::Flush(driverapi::AdapterHandle adapter) {
  driver::RequestArgs args;
  args.Input = BytesOf(adapter);
  return session_.Handle(wire::IOCTL_TSRDRV_FLUSH_QUEUE, args).Status;
}

// thread_ begins Run at once, and Run uses session_, adapter_ and buffers_. Those members must
// therefore be built before thread_.
SessionRelay::SessionRelay(driver::ControlDevice::Session& session, driverapi::AdapterHandle adapter)
    : session_(session), adapter_(adapter), buffers_(driverapi::kBatchSlots), thread_([this] { Run(); }) {}

SessionRelay::~SessionRelay() { Stop(); }

// Joins only while the thread is joinable, so a second call, such as the one from the destructor,
// just returns the counts.
SessionRelay::Counts SessionRelay::Stop() {
  if (thread_.joinable()) {
    stop_.Set();
    thread_.join();
  }
  return counts_;
}

// Registers packetEvent_ for this adapter. Event value 1 turns the registration on, and the 0 sent
// at the end turns it off. The driver's handle gets its own close-on-exec duplicate of the
// descriptor. If registration fails, the failure is counted and the relay does nothing else.
void SessionRelay::Run() {
  struct {
    driverapi::AdapterHandle Adapter;
    std::uint64_t Event;
  } eventRecord{adapter_, 1};
  driver::RequestArgs registration;
  registration.Input = BytesOf(eventRecord);
  registration.Event =
      std::make_shared<driver::EventHandle>(platform::FileDescriptor(::fcntl(packetEvent_.fd(), F_DUPFD_CLOEXEC, 0)));
  if (session_.Handle(wire::IOCTL_TSRDRV_SET_PACKET_EVENT, registration).Status != wire::STATUS_SUCCESS) {
    ++counts_.FailedRequests;
    return;
  }

  std::vector<driverapi::PacketBuffer*> slots;
  for (auto& buffer : buffers_) slots.push_back(&buffer);
  std::vector<std::uint8_t> request = BatchRecord(adapter_, slots.size());
  std::vector<std::uint8_t> answer(request.size());
  std::vector<driverapi::PacketBuffer*> outgoing;
  std::vector<driverapi::PacketBuffer*> incoming;
  // The relay stops after one minute even if Stop is never called.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const int woken = platform::WaitAny({&stop_, &packetEvent_}, 200ms);
    // A result of 0 ends the loop; stop_ is listed first.
    if (woken == 0) break;
    // Everything queued now, in batches; a failed read means the queue is empty.
    for (int batch = 0; batch < 1000; ++batch) {
      driver::RequestArgs read;
      read.Input = request;
      read.Output = answer;
      read.Packets = slots;
      if (session_.Handle(wire::IOCTL_TSRDRV_READ_BATCH, read).Status != wire::STATUS_SUCCESS) break;
      // PacketsDone from the answer says how many slots were filled. The loop below also caps it
      // at the number of slots.
      const auto done = driver::LoadField<std::uint32_t>(answer, offsetof(driverapi::PacketBatch, PacketsDone));
      outgoing.clear();
      incoming.clear();
      for (std::uint32_t i = 0; i < done && i < slots.size(); ++i) {
        (slots[i]->Direction == driverapi::PACKET_FLAG_ON_SEND ? outgoing : incoming).push_back(slots[i]);
      }
      counts_.Outgoing += static_cast<int>(outgoing.size());
      counts_.Incoming += static_cast<int>(incoming.size());
      SendBack(wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER, outgoing);
      SendBack(wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS, incoming);
    }
  }
  driver::RequestArgs unregister;
  eventRecord.Event = 0;
  unregister.Input = BytesOf(eventRecord);
  session_.Handle(wire::IOCTL_TSRDRV_SET_PACKET_EVENT, unregister);
}

// No request is sent for an empty group. A failed send is counted, not retried.
void SessionRelay::SendBack(std::uint32_t code, std::vector<driverapi::PacketBuffer*>& frames) {
  if (frames.empty()) return;
  const std::vector<std::uint8_t> record = BatchRecord(adapter_, frames.size());
  driver::RequestArgs send;
  send.Input = record;
  send.Packets = frames;
  if (session_.Handle(code, send).Status != wire::STATUS_SUCCESS) ++counts_.FailedRequests;
}

}  // namespace driver_daemon_test
