#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/ControlDevice.h"
#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

// The daemon's control socket (driver/PROTOCOL.md): accepts clients, checks who they are and
// serves each on its own thread with its own session of the control device.
namespace driver::server {

class ControlServer {
 public:
  // Nothing is created until Start. The device must outlive the server.
  ControlServer(std::string socketPath, ControlDevice& device);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket (it appears at its path only once it accepts) and starts accepting. Throws
  // platform::SystemError naming the failed call.
  void Start();
  // Ends every client (their sessions close) and the accept thread, and removes the socket. Safe to
  // call more than once.
  void Stop();

  const std::string& SocketPath() const noexcept { return socketPath_; }

 private:
  struct Client;

  void Accept();
  void Serve(Client& client);
  void ReapFinished() EXCLUDES(clientsLock_);

  const std::string socketPath_;
  ControlDevice& device_;
  platform::FileDescriptor listener_;
  platform::Event stop_;
  platform::Lock clientsLock_;
  bool stopping_ GUARDED_BY(clientsLock_) = false;
  std::vector<std::unique_ptr<Client>> clients_ GUARDED_BY(clientsLock_);
  // Last, so it starts after and is joined before everything it uses.
  std::thread acceptor_;
};

}  // namespace driver::server
