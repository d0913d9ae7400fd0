#include "driver/server/ControlServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "driver/protocol/Codec.h"
#include "driver/server/PeerAccess.h"
#include "driver/server/RequestServer.h"
#include "driver/server/SharedAreas.h"
#include "platform/SystemError.h"

namespace driver::server {

namespace {

constexpr int kBacklog = 16;
constexpr int kMaxDescriptors = 4;  // more than one is refused, but must still be received to be closed
// Room for the largest message each way plus the kernel's per-message overhead.
constexpr int kSocketBuffer = 4 * static_cast<int>(protocol::kMaxResponseSize);

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw platform::SystemError("bind " + path, ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Raised beyond the unprivileged maximum when the daemon may, so that the largest message fits.
void RaiseBuffers(int fd) {
  for (const auto& [plain, forced] : {std::pair{SO_SNDBUF, SO_SNDBUFFORCE}, std::pair{SO_RCVBUF, SO_RCVBUFFORCE}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

// Group "tsrdrv" may connect when it exists; otherwise only the owner.
void RestrictAccess(const std::string& path) {
  const std::optional<gid_t> group = AccessGroup();
  mode_t mode = 0600;
  if (group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) == 0) mode = 0660;
  platform::SystemCall("chmod", ::chmod(path.c_str(), mode));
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

ControlServer::ControlServer(std::string socketPath, ControlDevice& device)
    : socketPath_(std::move(socketPath)), device_(device) {}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Start() {
  platform::FileDescriptor listener(
      platform::SystemCall("socket", ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  // Bound and set up under a temporary name, then renamed over any stale socket: clients never
  // see a path that does not accept yet.
  std::string temporary = socketPath_ + ".new";
  if (temporary.size() >= sizeof(sockaddr_un{}.sun_path)) {
    ::unlink(socketPath_.c_str());
    temporary = socketPath_;
  }
  const sockaddr_un address = AddressOf(temporary);
  ::unlink(temporary.c_str());
  platform::SystemCall("bind", ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  try {
    RestrictAccess(temporary);
    platform::SystemCall("listen", ::listen(listener.get(), kBacklog));
    if (temporary != socketPath_) platform::SystemCall("rename", ::rename(temporary.c_str(), socketPath_.c_str()));
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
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
  for (;;) {
    pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    platform::FileDescriptor socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) continue;  // the client gave up meanwhile, or out of descriptors for now
    ReapFinished();
    if (!PeerAllowed(socket.get(), AccessGroup())) continue;  // closed here, before any answer
    RaiseBuffers(socket.get());

    platform::ScopedLock guard(clientsLock_);
    if (stopping_) return;
    auto client = std::make_unique<Client>(std::move(socket));
    Client& served = *client;
    clients_.push_back(std::move(client));
    served.thread = std::thread([this, &served] { Serve(served); });
  }
}

void ControlServer::Serve(Client& client) {
  ControlDevice::Session session = device_.Open();
  std::vector<std::uint8_t> message(protocol::kMaxRequestSize);
  std::vector<std::uint8_t> response;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  for (;;) {
    iovec part{message.data(), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(client.fd.get(), &header, MSG_CMSG_CLOEXEC);
    if (received < 0 && errno == EINTR) continue;

    std::vector<platform::FileDescriptor> descriptors;
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); received >= 0 && item != nullptr; item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(item) + i * sizeof fd, sizeof fd);
        descriptors.emplace_back(fd);
      }
    }
    if (received <= 0) break;  // closed by the client, or shut down by Stop

    ReceivedMessage incoming;
    incoming.Bytes = std::span<const std::uint8_t>(message.data(), static_cast<std::size_t>(received));
    incoming.Truncated = (header.msg_flags & MSG_TRUNC) != 0;
    incoming.RefusedDescriptor = (header.msg_flags & MSG_CTRUNC) != 0 || descriptors.size() > 1;
    if (descriptors.size() == 1 && !incoming.RefusedDescriptor) {
      const int fd = descriptors.front().get();
      incoming.Event = EventFromDescriptor(platform::FileDescriptor(::dup(fd)));
      if (!incoming.Event) incoming.Area = AreaFromDescriptor(std::move(descriptors.front()));
      incoming.RefusedDescriptor = !incoming.Event && !incoming.Area;
    }
    descriptors.clear();
    // A batch send answers first and injects after: the client's sender gets on with its next
    // batch meanwhile. The frames stay in this thread's request buffers until the next message.
    std::function<void()> deferred;
    if (ServeRequest(session, incoming, response, &deferred) == Served::Close) break;
    incoming.Event.reset();
    incoming.Area.reset();
    const bool answered = ::send(client.fd.get(), response.data(), response.size(), MSG_NOSIGNAL) >= 0;
    if (deferred) deferred();
    if (!answered) break;
  }
  session.Close();
  // The peer sees the end now; the descriptor itself is closed once this thread is joined.
  ::shutdown(client.fd.get(), SHUT_RDWR);
  client.finished.store(true);
}

void ControlServer::ReapFinished() {
  std::vector<std::unique_ptr<Client>> finished;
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
  }
  for (const auto& client : finished) client->thread.join();
}

}  // namespace driver::server
