#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace platform {

// One running instance per user, and the hand-over of a second process's request to it: a lock
// file held for the instance's life and a local stream socket beside it, both named after the
// window class. A killed instance leaves both behind; its lock dies with it, so the next instance
// takes the lock and replaces the socket.
//
// A request is {code: u32, byte count: u32, bytes}, little-endian; the instance answers with one
// byte once it has handled the request, which makes the hand-over synchronous.

struct HandOverRequest {
  std::uint32_t Code = 0;
  std::vector<std::uint8_t> Data;
};

// $LINKWARP_INSTANCE_DIR, else $XDG_RUNTIME_DIR, else /tmp/linkwarp-<uid> (made 0700).
std::string InstanceDirectory();

class InstanceServer {
 public:
  // Takes the lock and listens on the socket in `directory` (created when missing). Nothing when
  // another live process holds the lock. Throws platform::Error when the files cannot be made.
  static std::optional<InstanceServer> Claim(const std::string& directory, const std::string& name);

  InstanceServer(InstanceServer&&) noexcept = default;
  InstanceServer& operator=(InstanceServer&&) noexcept = default;
  ~InstanceServer();

  // Readable when a second process connects; the listening socket is non-blocking.
  int ListenDescriptor() const noexcept { return listen_.get(); }
  // Takes one waiting connection and reads its request, waiting at most `bound` for the bytes.
  // Nothing when no connection waits or the request is malformed (that connection is dropped).
  struct Pending {
    FileDescriptor Connection;
    HandOverRequest Request;
  };
  std::optional<Pending> Accept(std::chrono::milliseconds bound = std::chrono::seconds(2));
  // The answer that releases the waiting sender.
  static void Answer(Pending& pending) noexcept;

 private:
  InstanceServer(FileDescriptor lock, FileDescriptor listen, std::string socketPath)
      : lock_(std::move(lock)), listen_(std::move(listen)), socketPath_(std::move(socketPath)) {}

  FileDescriptor lock_;
  FileDescriptor listen_;
  std::string socketPath_;
};

// Sends the request to the instance listening in `directory` and waits (at most `bound`) for its
// answer. False when no instance listens there.
bool HandOver(const std::string& directory, const std::string& name, const HandOverRequest& request,
              std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace platform
