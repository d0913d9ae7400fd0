#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/ControlDevice.h"
#include "driver/server/SilentLanes.h"
#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

// The daemon's control socket (driver/PROTOCOL.md): accepts clients, checks who they are and
// serves each on its own thread with its own session of the control device.
//
// No thread of the server ever waits on a client while it holds anything another client needs:
// answers are handed to the socket without blocking, and a client that has not read its last
// answer when it sends its next request is disconnected.
namespace driver::server {

class ControlServer {
 public:
  // Connections served at a time; a further one is closed at once, unanswered.
  static constexpr std::size_t kMaxClients = 256;

  // Nothing is created until Start. The device must outlive the server.
  ControlServer(std::string socketPath, ControlDevice& device, std::size_t maxClients = kMaxClients);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket (it appears at its path only once it accepts) and starts accepting. Throws
  // platform::Error when the path's directory is not root's alone or the path holds anything but a
  // stale socket (CheckSocketPlace), platform::SystemError naming a failed call.
  void Start();
  // Ends every client (their sessions close) and the accept thread, and removes the socket. Safe to
  // call more than once.
  void Stop();

  const std::string& SocketPath() const noexcept { return socketPath_; }

  // Before Start: connections that send without answers are lent to `lanes` (which must outlive
  // the server) for as long as they only do that.
  void LendSilentLanesTo(SilentLanes* lanes) noexcept { lanes_ = lanes; }

 private:
  struct Client;

  void Accept();
  // Takes one waiting connection. False when the system refused for want of descriptors or memory:
  // accepting again makes sense only once a client has left or some time has passed.
  bool AcceptOne();
  void Serve(Client& client);
  // Lends the connection to lanes_ and waits until it comes back; true when it must end.
  bool Lend(Client& client, ControlDevice::Session& session, SendArea& sendArea);
  // Joins the threads of the clients that have ended and closes their sockets; the number still
  // served.
  std::size_t ReapFinished() EXCLUDES(clientsLock_);

  const std::string socketPath_;
  ControlDevice& device_;
  const std::size_t maxClients_;
  SilentLanes* lanes_ = nullptr;
  platform::FileDescriptor listener_;
  platform::Event stop_;
  platform::Event clientEnded_;  // set by each client thread as it ends
  platform::Lock clientsLock_;
  bool stopping_ GUARDED_BY(clientsLock_) = false;
  std::vector<std::unique_ptr<Client>> clients_ GUARDED_BY(clientsLock_);
  // Last, so it starts after and is joined before everything it uses.
  std::thread acceptor_;
};

}  // namespace driver::server
