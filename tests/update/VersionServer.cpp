/*
 * Implements VersionServer: a listening socket on the loopback with an ephemeral port, plus one
 * background thread that accepts clients one at a time. The thread reads each request up to its
 * blank line, records its request line, then sends the configured status and body or, when
 * stalled, holds the connection without answering. The test thread changes the answer and reads
 * the requests under lock_. The destructor sets stop_, whose descriptor wakes every poll, so the
 * thread returns and can be joined.
 */
#include "tests/update/VersionServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/SystemError.h"

namespace update_test {

namespace {

// Serve returns after this many connections, whether or not they were accepted.
constexpr int kMaxClients = 1000;
// A request is read only up to this size, even with no blank line yet, and is then handled anyway.
constexpr std::size_t kMaxRequest = 16 * 1024;

// The zeroed address has port 0, so the kernel picks a free port; getsockname reads it back into
// `port`.
platform::FileDescriptor BoundSocket(std::uint16_t& port) {
  platform::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw platform::SystemError("socket", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw platform::SystemError("bind", errno);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Waits for `fd` or the stop event; false when stopping or after `bound`.
bool WaitReadable(int fd, int stopFd, std::chrono::milliseconds bound) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(bound.count()));
  // A set stop event wins even when `fd` is ready too; POLLHUP counts as readable so a closed peer
  // is seen, and recv then returns 0.
  return ready > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace

// port_ is declared before listener_, so BoundSocket's write to it is not overwritten by port_'s
// own default.
VersionServer::VersionServer() : listener_(BoundSocket(port_)) {
  if (::listen(listener_.get(), 16) != 0) throw platform::SystemError("listen", errno);
  thread_ = std::thread([this] { Serve(); });
}

VersionServer::~VersionServer() {
  stop_.Set();
  thread_.join();
}

std::string VersionServer::Site() const { return "http://127.0.0.1:" + std::to_string(port_); }

void VersionServer::Answer(int status, std::string body) {
  std::lock_guard guard(lock_);
  status_ = status;
  body_ = std::move(body);
  stall_ = false;
}

void VersionServer::Stall() {
  std::lock_guard guard(lock_);
  stall_ = true;
}

std::vector<std::string> VersionServer::Requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void VersionServer::Serve() {
  for (int served = 0; served < kMaxClients; ++served) {
    // Five minutes without a new connection also ends serving.
    if (!WaitReadable(listener_.get(), stop_.fd(), std::chrono::minutes(5))) return;
    platform::FileDescriptor client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) Handle(client.get());
  }
}

void VersionServer::Handle(int client) {
  std::string request;
  char buffer[2048];
  // Only the request line and headers are read; any request body is not.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest) {
    if (!WaitReadable(client, stop_.fd(), std::chrono::seconds(10))) return;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  std::string body;
  bool stall = false;
  {
    std::lock_guard guard(lock_);
    // Only the request line is kept: the text before the first CR LF.
    requests_.push_back(request.substr(0, request.find("\r\n")));
    status = status_;
    body = body_;
    stall = stall_;
  }
  // The stall flag is read per request, and Answer clears it for later ones.
  if (stall) {
    // Holds the connection open until the test ends or the client gives up.
    (void)WaitReadable(client, stop_.fd(), std::chrono::seconds(60));
    return;
  }
  // Content-Length and Connection: close let the client find the body's end; for example, body
  // "0.2" is sent with "Content-Length: 3".
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: text/plain\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < answer.size()) {
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE.
    const ssize_t put = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return;
    sent += static_cast<std::size_t>(put);
  }
}

std::uint16_t ClosedPort() {
  std::uint16_t port = 0;
  (void)BoundSocket(port);  // closed again on return: nothing listens there now
  return port;
}

}  // namespace update_test
