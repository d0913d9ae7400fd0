#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driverapi/DriverApi.h"
#include "driverapi/RingReader.h"
#include "driverapi/SendAreaWriter.h"
#include "platform/FileDescriptor.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"
#include "wire/Status.h"

// The driver API as a client of the tsrdrv daemon's control socket (its protocol: PROTOCOL.md
// beside the daemon).
namespace driverapi {

// The socket "TSRDRV" names: $TSRDRV_SOCKET, else /run/tsrdrv/TSRDRV.sock.
std::string DefaultSocketPath();

// One open handle of the driver. Every call may come from any thread. A connection carries one
// request at a time, so calls made at the same moment (the reader's batch read and the senders'
// batch sends) get connections of their own, up to kMaxConnections, opened as they are first
// needed and kept until Close: the daemon serves each on a thread of its own, so the read and
// send halves of an emulation run side by side instead of taking turns. What the daemon ties to
// a connection — the adapter modes this client sets and the shared-memory rings it maps — always
// goes over the first one, so that the daemon sees one owner for both; so does every request the
// daemon keeps to an adapter's owner (reads, flushes, events, OID sets), since it refuses them
// on any other connection. Sends may go over any.
//
// A connection that cannot be made, is refused, or breaks (the daemon stopped, or did not answer
// within the answer timeout) leaves the object closed: IsDriverLoaded answers false and every call
// fails, until the object is gone. Failure says why.
class TsrApi final : public DriverApi {
 public:
  // How long a call waits for the daemon to take its request and to answer it: every request is
  // answered at once by a daemon that works, so a longer wait means a daemon that is stuck.
  static constexpr std::chrono::milliseconds kAnswerTimeout{10000};

  // "TSRDRV" is the daemon's socket (DefaultSocketPath); any other name opens nothing. Never null.
  static std::unique_ptr<TsrApi> OpenFilterDriver(std::wstring_view name);
  // Connects to the socket at `socketPath`.
  static std::unique_ptr<TsrApi> Connect(const std::string& socketPath,
                                         std::chrono::milliseconds answerTimeout = kAnswerTimeout);

  TsrApi(const TsrApi&) = delete;
  TsrApi& operator=(const TsrApi&) = delete;
  ~TsrApi() override = default;

  static constexpr std::size_t kMaxConnections = 4;

  // From now on batch sends go out without waiting for the daemon: each direction (to the adapter,
  // to the protocols) keeps a connection of its own, whose order is the order of the frames, and
  // a send succeeds once the daemon's socket took it. What the daemon would have answered (an
  // adapter gone, a frame it skipped) is not learnt; a connection that breaks closes the object
  // as any other does. A sender that does not look at the answer loses nothing by it and no
  // longer waits a round trip per batch.
  void SendWithoutAnswers() noexcept { unanswered_.store(true, std::memory_order_release); }

  // The library's CloseFilterDriver: ends the connection; later calls fail.
  void Close() EXCLUDES(lock_, primaryLock_);
  // Why the object closed itself, e.g. "tsrdrv did not answer within 10 s"; empty when it did not.
  std::string Failure() EXCLUDES(lock_);

  bool IsDriverLoaded() override;
  bool GetTcpipBoundAdaptersInfo(AdapterList& list) override;
  // No WAN pseudo-adapters exist on this platform.
  bool IsNdiswanIp(std::string_view adapterName) override;
  bool IsNdiswanIpv6(std::string_view adapterName) override;
  bool IsNdiswanBh(std::string_view adapterName) override;
  bool TsrdrvRequest(AdapterOidRequest& request, bool set) override;
  // The event's eventfd goes to the daemon, which signals it; null unregisters.
  bool SetPacketEvent(AdapterHandle adapter, platform::Event* event) override;
  bool SetAdapterMode(const AdapterMode& mode) override;
  bool ReadPackets(PacketBatch& batch) override;
  bool SendPacketsToAdapter(const PacketBatch& batch) override;
  bool SendPacketsToMstcp(const PacketBatch& batch) override;
  // Sent without answers, a batch only waits for room in the daemon's socket.
  bool SendsPromptly() const noexcept override { return unanswered_.load(std::memory_order_acquire); }
  // Measured by the daemon on the frames of the send areas, the last figure either area showed.
  std::optional<SendLags> SendLag() const noexcept override;
  bool FlushAdapterPacketQueue(AdapterHandle adapter) override;
  bool GetHwPacketFilter(AdapterHandle adapter, std::uint32_t& filter) override;
  bool SetHwPacketFilter(AdapterHandle adapter, std::uint32_t filter) override;
  bool GetAdapterStatistics(AdapterHandle adapter, AdapterStatistics& statistics) override;

  // The mode the daemon holds the adapter in, for whichever client set it; nullopt when it does
  // not answer. A client asks before it takes an adapter another one may be emulating.
  std::optional<std::uint32_t> AdapterModeOf(AdapterHandle adapter);

  // The transport under the calls above: one request and its answer. The answer's output is copied
  // into `output` (at most its size); read buffers go to `slots` in order. False when the request
  // failed (status with the top bit set) or the connection could not carry it.
  struct Exchange {
    std::uint32_t Code = 0;
    std::span<const std::uint8_t> Input{};
    std::span<std::uint8_t> Output{};
    std::span<const PacketBuffer* const> SendBuffers{};
    std::span<PacketBuffer* const> ReadSlots{};
    int Descriptor = -1;  // passed with the request when not -1
  };
  struct Answer {
    bool Delivered = false;  // a response came back
    std::uint32_t Status = 0;
    std::size_t BytesReturned = 0;
  };

 private:
  // Raw requests stay inside: callers ask named questions. The tests reach them to send what no
  // method would.
  friend class TsrApiTestAccess;
  Answer Call(const Exchange& exchange) EXCLUDES(lock_);
  // The same over the first connection.
  Answer CallFirst(const Exchange& exchange) EXCLUDES(lock_, primaryLock_);
  // One connection with its message buffers, used by one call at a time.
  struct Connection {
    platform::FileDescriptor Socket;
    std::vector<std::uint8_t> Request;
    std::vector<std::uint8_t> Response;
  };

  TsrApi(std::string socketPath, std::chrono::milliseconds answerTimeout, platform::FileDescriptor first);

  // An idle connection, or a new one while fewer than kMaxConnections are open; waits for one
  // to come back otherwise. Null once the object is closed.
  std::unique_ptr<Connection> Acquire() EXCLUDES(lock_);
  // A connection that failed closes the whole object: the daemon it spoke to is gone or has
  // refused it, and the others would only fail the same way one by one.
  void Release(std::unique_ptr<Connection> connection, bool healthy) EXCLUDES(lock_);
  // Marks the object closed and hands back the idle connections, to be closed outside the lock.
  std::vector<std::unique_ptr<Connection>> CloseIdle() REQUIRES(lock_);
  // `broken` tells whether the connection can carry another request; when not, Failure says why.
  Answer Transact(Connection& connection, const Exchange& exchange, bool& broken) EXCLUDES(lock_);
  // Keeps the first reason the object closed itself.
  void NoteFailure(std::string text) EXCLUDES(lock_);

  bool Succeeded(const Exchange& exchange, bool first = false) {
    const Answer answer = first ? CallFirst(exchange) : Call(exchange);
    return answer.Delivered && !wire::IsFailure(answer.Status);
  }
  bool SendBatch(std::uint32_t code, const PacketBatch& batch);
  // A batch send with no answer over the direction's own connection, opened when the client sets
  // up to read frames (SetPacketEvent), or else when first needed.
  // Its frames travel in the connection's send area when the daemon maps one, inline otherwise.
  struct SendLane {
    platform::Lock Lock;
    std::unique_ptr<Connection> Link GUARDED_BY(Lock);
    std::unique_ptr<SendAreaWriter> Area GUARDED_BY(Lock);
  };
  // Opens the lane's connection and offers it a send area; false when no connection could be made,
  // which `report` notes as the object's failure.
  bool OpenLane(SendLane& lane, bool report = true) REQUIRES(lane.Lock) EXCLUDES(lock_);
  // Opens the lanes not open yet, while the client sets up to read frames.
  void OpenLanes() EXCLUDES(lock_);
  bool SendUnanswered(SendLane& lane, const Exchange& exchange) EXCLUDES(lock_);
  // The others close as they are next used.
  void CloseAfterFailure() EXCLUDES(lock_);
  bool Oid(AdapterHandle adapter, std::uint32_t oid, bool set, std::uint32_t& value);

  // What the last read of an adapter left, to spare the read that would only find its queue
  // empty: after a read that could not fill the batch, the queue was empty at that moment, and
  // every frame queued since then signals the adapter's event. So when the event is not
  // signalled, the next read is answered "nothing queued" here, once; the read after it (after
  // the reader's next wait) goes to the daemon again.
  struct ReadState {
    AdapterHandle Adapter = 0;
    const platform::Event* Event = nullptr;
    bool Drained = false;
  };
  ReadState* FindRead(AdapterHandle adapter) REQUIRES(lock_);

  // Shares ring areas with the daemon, once, when this client first registers a packet event;
  // reads go through them when the daemon takes at least one (another client may own the rings).
  void MapRings() EXCLUDES(lock_, primaryLock_);

  const std::string socketPath_;
  const std::chrono::milliseconds answerTimeout_;
  platform::Lock primaryLock_ ACQUIRED_BEFORE(lock_);
  std::unique_ptr<Connection> primary_ GUARDED_BY(primaryLock_);  // the first connection
  platform::Lock lock_;
  std::condition_variable_any returned_;  // a connection went back to idle_, or the object closed
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(lock_);
  std::size_t open_ GUARDED_BY(lock_) = 0;  // idle and in use
  bool closed_ GUARDED_BY(lock_) = false;
  std::string failure_ GUARDED_BY(lock_);
  std::vector<ReadState> reads_ GUARDED_BY(lock_);
  bool ringsTried_ GUARDED_BY(lock_) = false;
  RingReader rings_;
  std::atomic<bool> unanswered_{false};
  std::atomic<std::uint64_t> sendLagNs_{0};
  std::atomic<std::uint64_t> quietSendLagNs_{0};
  SendLane toAdapter_;
  SendLane toProtocols_;
};

}  // namespace driverapi
