/*
 * Implements the driver API as a client of a Unix SOCK_SEQPACKET control socket. Transact encodes
 * one request with wire::EncodeRequest, sends it with SendMessage, receives a single answer and
 * decodes it. Call borrows a pooled connection through Acquire and Release, up to kMaxConnections,
 * while CallFirst serialises owner-bound requests on the first connection under primaryLock_. Any
 * connection that breaks closes the whole object, keeping the first reason in failure_. Reads use
 * shared-memory rings once MapRings got at least one area, else READ_BATCH requests. In unanswered
 * mode sends use one lane per direction, each with an optional send area. Locks are taken
 * primaryLock_ or a lane's Lock first, then lock_.
 */
#include "driverapi/TsrApi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "driverapi/SocketMessage.h"
#include "wire/ControlCodes.h"
#include "wire/Status.h"
#include "wire/Codec.h"
#include "wire/SocketPath.h"
#include "wire/PacketRing.h"
#include "platform/Event.h"
#include "platform/Interrupted.h"
#include "platform/SystemError.h"

namespace driverapi {

namespace {


// Each socket's send and receive buffers get room for four of the largest responses.
constexpr int kSocketBuffer = 4 * static_cast<int>(wire::kMaxResponseSize);

// Views a record's bytes in place and writable; `size` lets a caller cover only a prefix, as
// TsrdrvRequest does with the header plus Length data bytes.
template <typename T>
std::span<std::uint8_t> BytesOf(T& record, std::size_t size = sizeof(T)) {
  return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&record), size);
}

// Upper-cases only a..z before comparing, and the four-iterator std::equal also requires equal
// lengths: "tsrDrv" matches, "TSRDRV0" does not.
bool NamesTheDriver(std::wstring_view name) {
  constexpr std::wstring_view driver = L"TSRDRV";
  return std::equal(name.begin(), name.end(), driver.begin(), driver.end(),
                    [](wchar_t a, wchar_t b) { return (a >= L'a' && a <= L'z' ? a - L'a' + L'A' : a) == b; });
}

// Whole seconds print as seconds, anything else as milliseconds: 10000 ms gives "10 s", 1500 ms
// gives "1500 ms".
std::string DurationText(std::chrono::milliseconds duration) {
  return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                      : std::to_string(duration.count()) + " ms";
}

// Null with errno set when no connection could be made. The timeout bounds the connect (a daemon
// whose queue of new connections is full), every send and every receive on the socket.
platform::FileDescriptor ConnectTo(const std::string& path, std::chrono::milliseconds timeout) {
  // Zero-initialised, so sun_path stays NUL-terminated after the copy below.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An empty path, or one that leaves no byte for the terminating NUL, is refused before any
  // socket is made.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // SOCK_SEQPACKET keeps message boundaries, so each recv in Transact yields exactly one answer.
  platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  // Splits the timeout into whole seconds and leftover microseconds: 10500 ms gives tv_sec 10 and
  // tv_usec 500000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval bound{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>(std::chrono::microseconds(timeout - seconds).count())};
  for (const int option : {SO_SNDTIMEO, SO_RCVTIMEO})
    ::setsockopt(socket.get(), SOL_SOCKET, option, &bound, sizeof bound);
  const int result = platform::RetryInterrupted(
      [&] { return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); });
  if (result < 0) return {};
  return socket;
}

// The batch's pointers, copied out: a packed record may hold them misaligned.
std::array<PacketBuffer*, kBatchSlots> PointersOf(const PacketBatch& batch) {
  // All kBatchSlots pointers are copied whatever PacketCount says; callers look only at the first
  // PacketCount of them.
  std::array<PacketBuffer*, kBatchSlots> pointers;
  std::memcpy(pointers.data(), reinterpret_cast<const std::uint8_t*>(&batch) + offsetof(PacketBatch, Packets),
              sizeof pointers);
  return pointers;
}

}  // namespace

std::string DefaultSocketPath() {
  return wire::SocketPathFrom(std::getenv(wire::kSocketVariable));
}

// Both locks are taken in their declared order while the guarded members are set. A null first
// descriptor yields an object closed from the start, whose every call fails.
TsrApi::TsrApi(std::string socketPath, std::chrono::milliseconds answerTimeout, platform::FileDescriptor first)
    : socketPath_(std::move(socketPath)), answerTimeout_(answerTimeout) {
  platform::ScopedLock primary(primaryLock_);
  platform::ScopedLock guard(lock_);
  if (!first) {
    closed_ = true;
    return;
  }
  primary_ = std::make_unique<Connection>();
  primary_->Socket = std::move(first);
}

std::unique_ptr<TsrApi> TsrApi::OpenFilterDriver(std::wstring_view name) {
  // Another name still gets an object, closed from birth with an empty path, so this never returns
  // null.
  if (!NamesTheDriver(name))
    return std::unique_ptr<TsrApi>(new TsrApi(std::string(), kAnswerTimeout, platform::FileDescriptor()));
  return Connect(DefaultSocketPath());
}

std::unique_ptr<TsrApi> TsrApi::Connect(const std::string& socketPath, std::chrono::milliseconds answerTimeout) {
  platform::FileDescriptor first = ConnectTo(socketPath, answerTimeout);
  // errno is saved at once, before building the object can change it.
  const int error = errno;
  const bool connected = first.valid();
  std::unique_ptr<TsrApi> api(new TsrApi(socketPath, answerTimeout, std::move(first)));
  if (!connected) api->NoteFailure("cannot connect to " + socketPath + ": " + platform::ErrorText(error));
  // A daemon that refuses this client closes the connection unanswered: the open fails here, not
  // at some later call.
  if (!api->IsDriverLoaded()) api->Close();
  return api;
}

// Only the first reason is kept, so later failures that follow from it do not replace it.
void TsrApi::NoteFailure(std::string text) {
  platform::ScopedLock guard(lock_);
  if (failure_.empty()) failure_ = std::move(text);
}

std::string TsrApi::Failure() {
  platform::ScopedLock guard(lock_);
  return failure_;
}

// Uncounts the idle connections from open_ and returns them, so their sockets close when the
// caller's vector is destroyed after lock_ is released. Connections in use stay counted until
// Release drops them.
std::vector<std::unique_ptr<TsrApi::Connection>> TsrApi::CloseIdle() {
  closed_ = true;
  open_ -= idle_.size();
  return std::exchange(idle_, {});
}

void TsrApi::Close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    // Resetting primary_ under primaryLock_ waits for any CallFirst in progress to finish first.
    platform::ScopedLock primary(primaryLock_);
    primary_.reset();
    platform::ScopedLock guard(lock_);
    closing = CloseIdle();
  }
  // Connections in use close as their calls return.
  returned_.notify_all();
  // Each lane is reset under its own lock, so a SendUnanswered in progress finishes before its
  // connection goes.
  for (SendLane* lane : {&toAdapter_, &toProtocols_}) {
    platform::ScopedLock guard(lane->Lock);
    lane->Link.reset();
  }
}

std::unique_ptr<TsrApi::Connection> TsrApi::Acquire() {
  platform::UniqueLock guard(lock_);
  for (;;) {
    // Checked before the idle pool on every pass, so a waiter woken by Close returns null.
    if (closed_) return nullptr;
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
    // At the limit the thread waits on returned_; the loop re-checks everything, since a wakeup
    // may find the slot taken again.
    if (open_ < kMaxConnections) break;
    returned_.wait(lock_);
  }
  // open_ is counted before the lock is dropped, so concurrent Acquires cannot open more than
  // kMaxConnections; the connect itself runs outside the lock and holds up no other call.
  ++open_;
  guard.Unlock();
  auto connection = std::make_unique<Connection>();
  connection->Socket = ConnectTo(socketPath_, answerTimeout_);
  if (connection->Socket) return connection;
  // A failed connect is released as unhealthy, which uncounts it and closes the whole object.
  NoteFailure("cannot connect to " + socketPath_ + ": " + platform::ErrorText(errno));
  Release(std::move(connection), false);
  return nullptr;
}

void TsrApi::Release(std::unique_ptr<Connection> connection, bool healthy) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    platform::ScopedLock guard(lock_);
    // A healthy connection that comes back after the object closed is dropped instead of pooled.
    if (healthy && !closed_) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
      closing = CloseIdle();
    }
  }
  returned_.notify_all();
}

// The connection is held for this one Transact only; `broken` decides whether it goes back to the
// pool or closes the object.
TsrApi::Answer TsrApi::Call(const Exchange& exchange) {
  std::unique_ptr<Connection> connection = Acquire();
  // Null means closed, and the default Answer has Delivered false.
  if (!connection) return {};
  bool broken = false;
  const Answer answer = Transact(*connection, exchange, broken);
  Release(std::move(connection), !broken);
  return answer;
}

TsrApi::Answer TsrApi::CallFirst(const Exchange& exchange) {
  // Held for the whole exchange, so requests on the first connection run one at a time.
  platform::ScopedLock primary(primaryLock_);
  {
    platform::ScopedLock guard(lock_);
    // The first connection is also dropped when another connection's failure closed the object.
    if (closed_) primary_.reset();
  }
  if (!primary_) return {};
  bool broken = false;
  const Answer answer = Transact(*primary_, exchange, broken);
  // A broken first connection closes the object the same way Release does, handing back the idle
  // pool and waking waiters.
  if (broken) {
    primary_.reset();
    std::vector<std::unique_ptr<Connection>> closing;
    {
      platform::ScopedLock guard(lock_);
      closing = CloseIdle();
    }
    returned_.notify_all();
  }
  return answer;
}

TsrApi::Answer TsrApi::Transact(Connection& connection, const Exchange& exchange, bool& broken) {
  wire::RequestView request;
  request.Code = exchange.Code;
  request.Input = exchange.Input;
  // Capped at wire::kMaxOutput even when the caller's buffer is larger.
  request.OutputCapacity = static_cast<std::uint32_t>(std::min<std::size_t>(exchange.Output.size(), wire::kMaxOutput));
  request.Buffers = exchange.SendBuffers;
  request.OutputSlots = static_cast<std::uint32_t>(exchange.ReadSlots.size());
  // Nothing has been sent when encoding fails, so `broken` stays false and no failure is noted.
  if (!wire::EncodeRequest(request, connection.Request)) return {};

  // Anything but a whole answer to this request leaves the connection unusable.
  broken = true;
  // errno is read first. EAGAIN or EWOULDBLOCK comes from the SO_SNDTIMEO and SO_RCVTIMEO bounds,
  // so it is reported as a timeout, e.g. "tsrdrv did not answer within 10 s".
  const auto failed = [&](const char* what) {
    const int error = errno;
    NoteFailure(error == EAGAIN || error == EWOULDBLOCK
                    ? std::string("tsrdrv did not ") + what + " within " + DurationText(answerTimeout_)
                    : std::string("tsrdrv connection: ") + platform::ErrorText(error));
    return Answer{};
  };
  if (!SendMessage(connection.Socket.get(), connection.Request, exchange.Descriptor)) return failed("take a request");
  // Sized to the largest response before every receive.
  connection.Response.resize(wire::kMaxResponseSize);
  // On Linux, MSG_TRUNC makes recv return the message's full length even when the buffer was
  // shorter, which the size check below uses to reject an oversized answer.
  const ssize_t received = platform::RetryInterrupted([&] {
    return ::recv(connection.Socket.get(), connection.Response.data(), connection.Response.size(), MSG_TRUNC);
  });
  if (received < 0) return failed("answer");
  wire::DecodedResponse response;
  // Zero bytes means the daemon closed its end, as it does for a client it refuses.
  if (received == 0) {
    NoteFailure("tsrdrv closed the connection");
    return {};
  }
  // An answer longer than the buffer, or one that does not decode against the read slots, leaves
  // `broken` true.
  if (static_cast<std::size_t>(received) > connection.Response.size() ||
      wire::DecodeResponse(std::span(connection.Response.data(), static_cast<std::size_t>(received)),
                               exchange.ReadSlots, response) != wire::DecodeStatus::Ok) {
    NoteFailure("tsrdrv sent an answer that is not of this protocol");
    return {};
  }
  // The connection is sound from here even if Status reports a failure; callers judge Status
  // themselves.
  broken = false;
  // Output beyond the caller's buffer is dropped, but BytesReturned keeps the full size: 24 bytes
  // of output into a 16-byte buffer copies 16 and returns 24. Callers compare it with their record
  // size.
  const std::size_t copied = std::min(response.Output.size(), exchange.Output.size());
  if (copied != 0) std::memmove(exchange.Output.data(), response.Output.data(), copied);
  return {true, response.Status, response.Output.size()};
}

// A version request over the first connection whose value is discarded; on a closed object
// CallFirst gives an undelivered answer, so this is false.
bool TsrApi::IsDriverLoaded() {
  std::uint32_t version = 0;
  return Succeeded({.Code = wire::IOCTL_TSRDRV_GET_VERSION, .Output = BytesOf(version)}, true);
}

// Goes over any pooled connection, and only an answer of exactly sizeof(AdapterList) bytes is
// accepted; `list` is left untouched otherwise.
bool TsrApi::GetTcpipBoundAdaptersInfo(AdapterList& list) {
  AdapterList answer{};
  Exchange exchange{.Code = wire::IOCTL_TSRDRV_GET_ADAPTER_LIST, .Output = BytesOf(answer)};
  const Answer result = Call(exchange);
  if (!result.Delivered || result.Status != wire::STATUS_SUCCESS || result.BytesReturned != sizeof answer)
    return false;
  list = answer;
  return true;
}

bool TsrApi::IsNdiswanIp(std::string_view) { return false; }
bool TsrApi::IsNdiswanIpv6(std::string_view) { return false; }
bool TsrApi::IsNdiswanBh(std::string_view) { return false; }

bool TsrApi::TsrdrvRequest(AdapterOidRequest& request, bool set) {
  constexpr std::size_t header = offsetof(AdapterOidRequest, Data);
  // Written as a subtraction so a huge Length cannot overflow the sum: with a header of h bytes,
  // Length may be at most kMaxInput minus h.
  if (request.Length > wire::kMaxInput - header) return false;
  // The same bytes are input and output, so the daemon's answer overwrites the request in place.
  // Sets go over the first connection and queries over any.
  const std::span<std::uint8_t> record = BytesOf(request, header + request.Length);
  return Succeeded({.Code = set ? wire::IOCTL_TSRDRV_SET_OID : wire::IOCTL_TSRDRV_QUERY_OID,
                    .Input = record,
                    .Output = record},
                   set);
}

bool TsrApi::SetPacketEvent(AdapterHandle adapter, platform::Event* event) {
  // Event only tells the daemon whether a descriptor comes with the request; the eventfd itself
  // travels as SCM_RIGHTS.
  struct {
    AdapterHandle Adapter;
    std::uint64_t Event;
  } record{adapter, event != nullptr ? 1u : 0u};
  if (!Succeeded({.Code = wire::IOCTL_TSRDRV_SET_PACKET_EVENT,
                  .Input = BytesOf(record),
                  .Descriptor = event != nullptr ? event->fd() : -1},
                 true))
    return false;
  // After the daemon accepted the change, the adapter is tracked by the rings, which are mapped on
  // the first registration. In unanswered mode the lanes are opened now rather than by the first
  // send.
  if (event == nullptr) {
    rings_.Forget(adapter);
  } else {
    rings_.Track(adapter);
    MapRings();
    if (unanswered_.load(std::memory_order_acquire)) OpenLanes();
  }
  // A re-registration replaces the event and clears Drained; unregistering removes the adapter's
  // entry by its index in reads_.
  platform::ScopedLock guard(lock_);
  ReadState* state = FindRead(adapter);
  if (event == nullptr) {
    if (state != nullptr) reads_.erase(reads_.begin() + (state - reads_.data()));
  } else if (state != nullptr) {
    *state = {adapter, event, false};
  } else {
    reads_.push_back({adapter, event, false});
  }
  return true;
}

void TsrApi::MapRings() {
  {
    platform::ScopedLock guard(lock_);
    // Set on the first call whatever the outcome, so later registrations never try again.
    if (std::exchange(ringsTried_, true)) return;
  }
  const char* wanted = std::getenv("TSRAPI_RINGS");
  // TSRAPI_RINGS set to "0", or rings that cannot be created, leave reads on READ_BATCH requests.
  if ((wanted != nullptr && std::string_view(wanted) == "0") || !rings_.Create()) return;
  // The areas belong to the connection that maps them, which is also the one that sets modes.
  std::size_t mapped = 0;
  // The first area is mapped and the rest added, each with its own descriptor, over the first
  // connection; the loop stops at the first refusal.
  for (; mapped < rings_.AreaCount(); ++mapped) {
    SharedMemoryRecord record{0, rings_.AreaLength()};
    const Answer answer = CallFirst(
        {.Code = mapped == 0 ? wire::IOCTL_TSRDRV_MAP_SHARED_MEMORY : wire::IOCTL_TSRDRV_ADD_SHARED_MEMORY,
         .Input = BytesOf(record),
         .Descriptor = rings_.AreaDescriptor(mapped)});
    if (!answer.Delivered || answer.Status != wire::STATUS_SUCCESS) break;
  }
  // Only the areas the daemon took are kept; with none, the rings stay inactive.
  rings_.KeepAreas(mapped);
  if (mapped != 0) rings_.Activate();
}

// The pointer stays valid only while lock_ is held and reads_ is unchanged.
TsrApi::ReadState* TsrApi::FindRead(AdapterHandle adapter) {
  for (ReadState& state : reads_) {
    if (state.Adapter == adapter) return &state;
  }
  return nullptr;
}

bool TsrApi::SetAdapterMode(const AdapterMode& mode) {
  // Copied because BytesOf needs a mutable record; goes over the first connection, which owns the
  // mode.
  AdapterMode record = mode;
  return Succeeded({.Code = wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, .Input = BytesOf(record)}, true);
}

bool TsrApi::ReadPackets(PacketBatch& batch) {
  const std::uint32_t count = batch.PacketCount;
  // A batch of zero packets or more than kBatchSlots is refused before any request.
  if (count == 0 || count > kBatchSlots) return false;
  const std::array<PacketBuffer*, kBatchSlots> slots = PointersOf(batch);
  if (std::any_of(slots.begin(), slots.begin() + count, [](const PacketBuffer* p) { return p == nullptr; })) return false;
  const AdapterHandle adapter = batch.Adapter;
  // With rings active the read never reaches the socket, and it succeeds only when at least one
  // packet was taken.
  if (rings_.Active()) {
    batch.PacketsDone = rings_.Read(adapter, std::span<PacketBuffer* const>(slots.data(), count));
    return batch.PacketsDone != 0;
  }
  {
    platform::ScopedLock guard(lock_);
    // After a read that came back short, the next read polls the event without waiting;
    // unsignalled means nothing was queued since, so it returns false with no request. Drained is
    // cleared first, so only this one read is spared.
    if (ReadState* state = FindRead(adapter); state != nullptr && state->Drained) {
      state->Drained = false;
      pollfd signalled{state->Event->fd(), POLLIN, 0};
      if (::poll(&signalled, 1, 0) == 0) return false;
    }
  }
  // The request uses a copy, so the caller's batch gets only PacketsDone written.
  PacketBatch record = batch;
  const Answer answer = CallFirst({.Code = wire::IOCTL_TSRDRV_READ_BATCH,
                                   .Input = BytesOf(record),
                                   .Output = BytesOf(record),
                                   .ReadSlots = std::span<PacketBuffer* const>(slots.data(), count)});
  // An answer shorter than the record is refused like a failed one.
  if (!answer.Delivered || answer.Status != wire::STATUS_SUCCESS || answer.BytesReturned < sizeof record) return false;
  // Clamped so a larger figure from the daemon never exceeds the slots given.
  batch.PacketsDone = std::min<std::uint32_t>(record.PacketsDone, count);
  platform::ScopedLock guard(lock_);
  // Looked up again because lock_ was dropped during the call and the entry may be gone. Fewer
  // than count marks the adapter drained: 3 of 8 packets sets Drained.
  if (ReadState* state = FindRead(adapter); state != nullptr) state->Drained = batch.PacketsDone < count;
  return true;
}

bool TsrApi::SendBatch(std::uint32_t code, const PacketBatch& batch) {
  const std::uint32_t count = batch.PacketCount;
  if (count > kBatchSlots) return false;
  const std::array<PacketBuffer*, kBatchSlots> pointers = PointersOf(batch);
  // Converted to const pointers so they can back the exchange's SendBuffers span; only the first
  // count are sent.
  std::array<const PacketBuffer*, kBatchSlots> buffers;
  std::copy(pointers.begin(), pointers.end(), buffers.begin());
  PacketBatch record = batch;
  const Exchange exchange{.Code = code,
                          .Input = BytesOf(record),
                          .SendBuffers = std::span<const PacketBuffer* const>(buffers.data(), count)};
  // In unanswered mode the code picks the direction's lane; otherwise the batch goes over any
  // pooled connection and waits for its answer.
  if (unanswered_.load(std::memory_order_acquire))
    return SendUnanswered(code == wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER ? toAdapter_ : toProtocols_, exchange);
  return Succeeded(exchange);
}

bool TsrApi::OpenLane(SendLane& lane, bool report) {
  auto connection = std::make_unique<Connection>();
  connection->Socket = ConnectTo(socketPath_, answerTimeout_);
  if (!connection->Socket) {
    if (report) NoteFailure("cannot connect to " + socketPath_ + ": " + platform::ErrorText(errno));
    return false;
  }
  // Without an area (no memory, or a daemon that refuses it) the frames go inline, as before.
  auto area = std::make_unique<SendAreaWriter>();
  // The area is offered on the new connection. A broken exchange returns false with the lane left
  // unopened, while a refusal keeps the connection and frames go inline.
  if (area->Create()) {
    SharedMemoryRecord record{0, area->Length()};
    bool broken = false;
    const Answer answer = Transact(
        *connection, {.Code = wire::IOCTL_TSRDRV_MAP_SEND_AREA, .Input = BytesOf(record), .Descriptor = area->Descriptor()},
        broken);
    if (broken) return false;
    if (answer.Delivered && answer.Status == wire::STATUS_SUCCESS) lane.Area = std::move(area);
  }
  // Link is set only once the area question is settled, so the lane is never seen half made.
  lane.Link = std::move(connection);
  return true;
}

// A lane takes a few milliseconds to make (a connection the daemon gives a thread, an area that both
// sides map with all its pages): made by the first frames given back, it held them up by that much.
void TsrApi::OpenLanes() {
  for (SendLane* lane : {&toAdapter_, &toProtocols_}) {
    // Each lane's lock is held while it is checked and opened, so a concurrent SendUnanswered
    // waits instead of opening a second connection.
    platform::ScopedLock guard(lane->Lock);
    {
      platform::ScopedLock state(lock_);
      if (closed_) return;
    }
    // One that cannot be made now is tried again, and its failure reported, by its first send.
    if (!lane->Link) OpenLane(*lane, false);
  }
}

bool TsrApi::SendUnanswered(SendLane& lane, const Exchange& exchange) {
  platform::ScopedLock guard(lane.Lock);
  {
    platform::ScopedLock state(lock_);
    // A closed object also drops the lane's connection and area, and the lane is not reopened.
    if (closed_) {
      lane.Link.reset();
      lane.Area.reset();
      return false;
    }
  }
  // A lane that cannot be opened closes the object; OpenLane has already noted why.
  if (!lane.Link && !OpenLane(lane)) {
    CloseAfterFailure();
    return false;
  }
  wire::RequestView request;
  request.Code = exchange.Code;
  request.Input = exchange.Input;
  request.NoAnswer = true;
  // Frames written into the area are the daemon's to take with the next request: the request is
  // made before they are written, so that a frame is never written without its request going.
  bool inArea = false;
  // The area is used only when the lane has one and there are frames to send.
  if (lane.Area && !exchange.SendBuffers.empty()) {
    request.AreaFrames = static_cast<std::uint32_t>(exchange.SendBuffers.size());
    // If encoding or the area write fails, the request is encoded again below with inline frames.
    inArea = wire::EncodeRequest(request, lane.Link->Request) && lane.Area->Write(exchange.SendBuffers);
    // A lane whose frames carried no release stamps has measured nothing: it leaves the figures be.
    // Written only when they changed (once in 15 frames at most): the engine's threads read them.
    const auto keep = [](std::atomic<std::uint64_t>& figure, std::uint64_t lag) {
      if (lag != 0 && lag != figure.load(std::memory_order_relaxed)) figure.store(lag, std::memory_order_relaxed);
    };
    keep(sendLagNs_, lane.Area->LagNs());
    keep(quietSendLagNs_, lane.Area->QuietLagNs());
  }
  // AreaFrames is reset so the inline request does not also claim frames in the area.
  if (!inArea) {
    request.AreaFrames = 0;
    request.Buffers = exchange.SendBuffers;
    // An encoding failure here returns false but leaves the lane and the object open.
    if (!wire::EncodeRequest(request, lane.Link->Request)) return false;
  }
  // Success means the socket took the whole message; no answer is read.
  if (SendMessage(lane.Link->Socket.get(), lane.Link->Request, -1)) return true;
  const int error = errno;
  NoteFailure(error == EAGAIN || error == EWOULDBLOCK
                  ? "tsrdrv did not take a request within " + DurationText(answerTimeout_)
                  : std::string("tsrdrv connection: ") + platform::ErrorText(error));
  // The area belongs to the connection: a new one starts with a new area.
  lane.Link.reset();
  lane.Area.reset();
  CloseAfterFailure();
  return false;
}

// Unlike Close, it marks the object closed and drops only the idle pool, leaving primary_ and the
// lanes in place.
void TsrApi::CloseAfterFailure() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    platform::ScopedLock state(lock_);
    closing = CloseIdle();
  }
  returned_.notify_all();
}

std::optional<SendLags> TsrApi::SendLag() const noexcept {
  // Only frames sent without answers travel through the areas that measure the lag.
  if (!unanswered_.load(std::memory_order_acquire)) return std::nullopt;
  // Either figure stays zero until a lane's area has measured one, since only non-zero lags are
  // stored.
  return SendLags{std::chrono::nanoseconds(sendLagNs_.load(std::memory_order_relaxed)),
                  std::chrono::nanoseconds(quietSendLagNs_.load(std::memory_order_relaxed))};
}

bool TsrApi::SendPacketsToAdapter(const PacketBatch& batch) {
  return SendBatch(wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER, batch);
}

bool TsrApi::SendPacketsToMstcp(const PacketBatch& batch) {
  return SendBatch(wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS, batch);
}

bool TsrApi::FlushAdapterPacketQueue(AdapterHandle adapter) {
  // The rings' copy for the adapter is discarded first, then the daemon is asked over the first
  // connection.
  rings_.Discard(adapter);
  return Succeeded({.Code = wire::IOCTL_TSRDRV_FLUSH_QUEUE, .Input = BytesOf(adapter)}, true);
}

bool TsrApi::Oid(AdapterHandle adapter, std::uint32_t oid, bool set, std::uint32_t& value) {
#pragma pack(push, 1)
  // Packed so the record matches AdapterOidRequest's header followed by one 32-bit value, as the
  // static_assert checks.
  struct {
    AdapterHandle Adapter;
    std::uint32_t Oid;
    std::uint32_t Length;
    std::uint32_t Value;
  } record{adapter, oid, sizeof(std::uint32_t), value};
#pragma pack(pop)
  static_assert(sizeof record == offsetof(AdapterOidRequest, Data) + sizeof(std::uint32_t));
  if (!Succeeded({.Code = set ? wire::IOCTL_TSRDRV_SET_OID : wire::IOCTL_TSRDRV_QUERY_OID,
                  .Input = BytesOf(record),
                  .Output = BytesOf(record)},
                 set))
    return false;
  // `value` is overwritten only on success, with whatever Value the answer left in the record.
  value = record.Value;
  return true;
}

bool TsrApi::GetHwPacketFilter(AdapterHandle adapter, std::uint32_t& filter) {
  return Oid(adapter, wire::OID_GEN_CURRENT_PACKET_FILTER, false, filter);
}

bool TsrApi::SetHwPacketFilter(AdapterHandle adapter, std::uint32_t filter) {
  return Oid(adapter, wire::OID_GEN_CURRENT_PACKET_FILTER, true, filter);
}

bool TsrApi::GetAdapterStatistics(AdapterHandle adapter, AdapterStatistics& statistics) {
  AdapterStatistics answer{};
  const Answer result = Call(
      {.Code = wire::IOCTL_TSRDRV_GET_ADAPTER_STATISTICS, .Input = BytesOf(adapter), .Output = BytesOf(answer)});
  // Only an answer of exactly sizeof(AdapterStatistics) bytes is accepted; `statistics` is left
  // untouched otherwise.
  if (!result.Delivered || result.Status != wire::STATUS_SUCCESS || result.BytesReturned != sizeof answer)
    return false;
  statistics = answer;
  return true;
}

std::optional<std::uint32_t> TsrApi::AdapterModeOf(AdapterHandle adapter) {
  AdapterMode mode{adapter, 0};
  const Answer result = Call({.Code = wire::IOCTL_TSRDRV_GET_ADAPTER_MODE, .Input = BytesOf(mode), .Output = BytesOf(mode)});
  // Needs at least sizeof(AdapterMode) bytes, and any status that is not a failure returns the
  // mode. The pooled connection is used, not the first one.
  if (!result.Delivered || wire::IsFailure(result.Status) || result.BytesReturned < sizeof mode) return std::nullopt;
  return mode.Flags;
}

}  // namespace driverapi
