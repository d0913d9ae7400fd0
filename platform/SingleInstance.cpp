/*
 * Keeps one running instance per user and passes a later process's request to it over a local
 * stream socket. Claim takes an exclusive, non-blocking flock on "<name>.lock" in the instance
 * directory, removes any leftover "<name>.sock" and listens there; the server holds the lock
 * descriptor for as long as it lives. A second process calls HandOver, which connects, sends the
 * code and byte count as little-endian u32 values followed by the bytes, then waits for one byte.
 * The instance's Accept reads that frame within a deadline, and Answer sends the byte that ends
 * the sender's wait.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/SystemError.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The path is copied with its terminating NUL, so a path as long as sun_path or longer is rejected
// rather than cut short.
sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw Error("Instance socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Clamped at zero because poll treats a negative timeout as waiting forever; with 0 it returns at
// once after the deadline.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads or writes all of `size` bytes before the deadline; false on end of stream, error or time.
bool Transfer(int fd, std::uint8_t* bytes, std::size_t size, bool reading, Clock::time_point deadline) {
  // Every pass polls with the time left until one shared deadline, so the whole transfer is
  // bounded, not each chunk.
  std::size_t done = 0;
  while (done < size) {
    pollfd waiting{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&waiting, 1, MillisecondsLeft(deadline));
    // A signal that interrupts poll retries with the time still left; poll returning 0 (time up)
    // or an error ends with false.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // MSG_NOSIGNAL means a vanished peer makes send fail instead of raising SIGPIPE.
    const ssize_t n = reading ? ::recv(fd, bytes + done, size - done, 0)
                              : ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // recv returning 0 means end of stream: the peer closed before all the bytes came.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Least significant byte first: 0x01020304 is pushed as 04 03 02 01, the order GetU32 reads back.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t GetU32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}

// Far above any command line; a larger count is a stranger on the socket.
constexpr std::uint32_t kMaxData = 1u << 20;

}  // namespace

// A variable that is set but empty is skipped.
std::string InstanceDirectory() {
  for (const char* variable : {"LINKWARP_INSTANCE_DIR", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  const std::string directory = "/tmp/linkwarp-" + std::to_string(::getuid());
  // EEXIST is accepted because the folder may be left from an earlier run; the ownership check
  // below decides whether it can be used.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) ThrowSystemError("mkdir " + directory);
  struct stat info{};
  // Another user could have made it first to catch our requests.
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    throw Error("Instance folder not owned by this user: " + directory);
  return directory;
}

std::optional<InstanceServer> InstanceServer::Claim(const std::string& directory, const std::string& name) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) ThrowSystemError("mkdir " + directory);
  const std::string lockPath = directory + "/" + name + ".lock";
  FileDescriptor lock(SystemCall(("open " + lockPath).c_str(),
                                 ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which means another live instance;
  // any other failure throws.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    ThrowSystemError("flock " + lockPath);
  }
  // The lock is ours, so a socket file still there belongs to an instance that died.
  const std::string socketPath = directory + "/" + name + ".sock";
  ::unlink(socketPath.c_str());
  // Non-blocking so that accept4 in Accept returns nothing instead of waiting when no sender is
  // queued.
  FileDescriptor listen(SystemCall("socket", ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  const sockaddr_un address = SocketAddress(socketPath);
  SystemCall(("bind " + socketPath).c_str(),
             ::bind(listen.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  ::chmod(socketPath.c_str(), 0600);
  SystemCall("listen", ::listen(listen.get(), 8));
  return InstanceServer(std::move(lock), std::move(listen), socketPath);
}

InstanceServer::~InstanceServer() {
  // A moved-from server owns nothing and must not remove the socket of the one it moved to.
  if (listen_.valid()) ::unlink(socketPath_.c_str());
}

// When nothing is waiting, accept4 fails and the invalid descriptor leads to nothing being
// returned.
std::optional<InstanceServer::Pending> InstanceServer::Accept(std::chrono::milliseconds bound) {
  FileDescriptor connection(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection.valid()) return std::nullopt;
  const auto deadline = Clock::now() + bound;
  std::uint8_t header[8];
  if (!Transfer(connection.get(), header, sizeof header, true, deadline)) return std::nullopt;
  Pending pending;
  pending.Request.Code = GetU32(header);
  const std::uint32_t size = GetU32(header + 4);
  // The count is checked before resize, so a bogus header cannot force a huge allocation;
  // returning here drops the connection.
  if (size > kMaxData) return std::nullopt;
  pending.Request.Data.resize(size);
  if (size > 0 && !Transfer(connection.get(), pending.Request.Data.data(), size, true, deadline)) return std::nullopt;
  pending.Connection = std::move(connection);
  return pending;
}

// The result of send is ignored: a sender that has already given up is simply not answered.
void InstanceServer::Answer(Pending& pending) noexcept {
  std::uint8_t done = 1;
  (void)::send(pending.Connection.get(), &done, 1, MSG_NOSIGNAL);
  pending.Connection.reset();
}

bool HandOver(const std::string& directory, const std::string& name, const HandOverRequest& request,
              std::chrono::milliseconds bound) {
  FileDescriptor connection(SystemCall("socket", ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  const sockaddr_un address = SocketAddress(directory + "/" + name + ".sock");
  // A failed connect (no socket file, or nobody listening) returns false instead of throwing.
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  std::vector<std::uint8_t> message;
  PutU32(message, request.Code);
  PutU32(message, static_cast<std::uint32_t>(request.Data.size()));
  message.insert(message.end(), request.Data.begin(), request.Data.end());
  const auto deadline = Clock::now() + bound;
  if (!Transfer(connection.get(), message.data(), message.size(), false, deadline)) return false;
  // The value of the answer byte is not checked; any byte means the instance has handled the
  // request.
  std::uint8_t answer = 0;
  return Transfer(connection.get(), &answer, 1, true, deadline);
}

}  // namespace platform
