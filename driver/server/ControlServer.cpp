#include "driver/server/ControlServer.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "wire/Codec.h"
#include "driver/server/PeerAccess.h"
#include "driver/server/ReceiveMessage.h"
#include "driver/server/RequestServer.h"
#include "driver/server/SharedAreas.h"
#include "driver/server/SocketFile.h"
#include "platform/Interrupted.h"
#include "platform/SystemError.h"

namespace driver::server {

namespace {

constexpr int kBacklog = 16;
// Room for the largest message each way plus the kernel's per-message overhead.
constexpr int kSocketBuffer = 4 * static_cast<int>(wire::kMaxResponseSize);
// How long accepting rests after the system refused a connection for want of descriptors or memory,
// unless a client leaves first. The refused connection stays queued; polling the listener at once
// would find it again and spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Raised beyond the unprivileged maximum when the daemon may, so that the largest message fits.
void RaiseBuffers(int fd) {
  for (const auto& [plain, forced] : {std::pair{SO_SNDBUF, SO_SNDBUFFORCE}, std::pair{SO_RCVBUF, SO_RCVBUFFORCE}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

// Bytes of answers the client has not read yet. A client that keeps to one request at a time has
// read every answer before it sends again, so this is 0 whenever a request of its arrives.
int UnreadAnswerBytes(int fd) {
  int unread = 0;
  return ::ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : 0;
}

}  // namespace

struct ControlServer::Client {
  explicit Client(platform::FileDescriptor socket) noexcept : fd(std::move(socket)) {}

  // Closed only once the thread is joined, so Stop's shutdown never reaches a reused number.
  platform::FileDescriptor fd;
  std::atomic<bool> finished{false};
  // Last: started after the fields it uses.
  std::thread thread;
};

ControlServer::ControlServer(std::string socketPath, ControlDevice& device, std::size_t maxClients)
    : socketPath_(std::move(socketPath)), device_(device), maxClients_(maxClients) {}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Start() {
  const SocketPlace place = CheckSocketPlace(socketPath_);
  platform::FileDescriptor listener(
      platform::SystemCall("socket", ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  CreateSocketFile(listener.get(), place, AccessGroup(), kBacklog);
  listener_ = std::move(listener);
  acceptor_ = std::thread([this] { Accept(); });
}

void ControlServer::Stop() {
  stop_.Set();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Client>> clients;
  {
    platform::ScopedLock guard(clientsLock_);
    stopping_ = true;
    clients.swap(clients_);
  }
  for (const auto& client : clients) ::shutdown(client->fd.get(), SHUT_RDWR);
  for (const auto& client : clients) client->thread.join();
  if (listener_) {
    listener_.reset();
    ::unlink(socketPath_.c_str());
  }
}

void ControlServer::Accept() {
  bool resting = false;
  for (;;) {
    // While resting, the listener is left out: its waiting connection would wake the poll at once.
    pollfd waits[3] = {{stop_.fd(), POLLIN, 0},
                       {clientEnded_.fd(), POLLIN, 0},
                       {resting ? -1 : listener_.get(), POLLIN, 0}};
    if (::poll(waits, 3, resting ? static_cast<int>(kAcceptBackoff.count()) : -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptBackoff);  // no memory for the poll itself
      continue;
    }
    if (waits[0].revents != 0) return;
    // Finished clients are reaped whatever accept says, so their descriptors come back.
    if (clientEnded_.TryConsume()) ReapFinished();
    if (resting) {
      resting = false;
      continue;
    }
    if ((waits[2].revents & POLLIN) != 0) resting = !AcceptOne();
  }
}

bool ControlServer::AcceptOne() {
  platform::FileDescriptor socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket) {
    // Gone meanwhile (EAGAIN, ECONNABORTED) or interrupted: the listener tells when to try again.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR;
  }
  if (ReapFinished() >= maxClients_) return true;  // closed here, unanswered
  if (!PeerAllowed(socket.get(), AccessGroup())) return true;
  RaiseBuffers(socket.get());

  platform::ScopedLock guard(clientsLock_);
  if (stopping_) return true;
  auto client = std::make_unique<Client>(std::move(socket));
  Client& served = *client;
  try {
    served.thread = std::thread([this, &served] { Serve(served); });
  } catch (const std::system_error&) {
    return false;  // no thread for it now: the connection closes unanswered
  }
  clients_.push_back(std::move(client));
  return true;
}

void ControlServer::Serve(Client& client) {
  ControlDevice::Session session = device_.Open();
  SendArea sendArea;
  std::vector<std::uint8_t> message(wire::kMaxRequestSize);
  std::vector<std::uint8_t> response;
  for (;;) {
    RawMessage received = ReceiveMessage(client.fd.get(), message);
    if (received.Length <= 0) break;  // closed by the client, or shut down by Stop
    std::vector<platform::FileDescriptor>& descriptors = received.Descriptors;
    // A request while an answer is unread breaks the one-request-at-a-time rule: that client
    // would fill its socket with answers until an answer could not go out.
    if (UnreadAnswerBytes(client.fd.get()) != 0) break;

    ReceivedMessage incoming;
    incoming.Bytes = std::span<const std::uint8_t>(message.data(), static_cast<std::size_t>(received.Length));
    incoming.Truncated = (received.Flags & MSG_TRUNC) != 0;
    incoming.RefusedDescriptor = (received.Flags & MSG_CTRUNC) != 0 || descriptors.size() > 1;
    if (descriptors.size() == 1 && !incoming.RefusedDescriptor) {
      const int fd = descriptors.front().get();
      incoming.Event = EventFromDescriptor(platform::FileDescriptor(::dup(fd)));
      if (!incoming.Event) incoming.Area = AreaFromDescriptor(std::move(descriptors.front()));
      incoming.RefusedDescriptor = !incoming.Event && !incoming.Area;
    }
    descriptors.clear();
    // A batch send answers first and injects after: the client's sender gets on with its next
    // batch meanwhile. The frames stay in this thread's request buffers until the next message.
    // The deferred injection holds the adapter's injection order, so the answer must not wait:
    // with every earlier answer read there is always room for it, and a client without room is
    // one that does not read and is disconnected.
    std::function<void()> deferred;
    const Served served = ServeRequest(session, incoming, response, &deferred, &sendArea);
    if (served == Served::Close) break;
    incoming.Event.reset();
    incoming.Area.reset();
    if (served == Served::Silent) {
      if (lanes_ != nullptr && Lend(client, session, sendArea)) break;
      continue;
    }
    const bool answered =
        ::send(client.fd.get(), response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(response.size());
    if (deferred) deferred();
    if (!answered) break;
  }
  session.Close();
  // The peer sees the end now; the descriptor itself is closed once this thread is joined.
  ::shutdown(client.fd.get(), SHUT_RDWR);
  client.finished.store(true);
  clientEnded_.Set();
}

bool ControlServer::Lend(Client& client, ControlDevice::Session& session, SendArea& sendArea) {
  SilentLane lane;
  lane.Fd = client.fd.get();
  lane.Session = &session;
  lane.Area = &sendArea;
  if (!lanes_->Adopt(lane)) return false;
  // Stop's shutdown reaches the lane through its socket: the loop returns it as ended.
  while (platform::WaitAny({&lane.Returned}) != 0) {
  }
  return lane.Ended.load();
}

std::size_t ControlServer::ReapFinished() {
  std::vector<std::unique_ptr<Client>> finished;
  std::size_t remaining = 0;
  {
    platform::ScopedLock guard(clientsLock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->finished.load()) {
        finished.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    remaining = clients_.size();
  }
  for (const auto& client : finished) client->thread.join();
  return remaining;
}

}  // namespace driver::server
