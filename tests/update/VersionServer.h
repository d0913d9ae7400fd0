#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/FileDescriptor.h"

// A tiny HTTP server on 127.0.0.1 for the update check's tests: it answers every GET with the
// status and body it was given, or, when told to stall, reads the request and never answers.
namespace update_test {

class VersionServer {
 public:
  VersionServer();  // listens on an ephemeral port; throws when it cannot
  ~VersionServer();  // stops and joins
  VersionServer(const VersionServer&) = delete;
  VersionServer& operator=(const VersionServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>", a site setting.
  std::string Site() const;
  void Answer(int status, std::string body);
  void Stall();
  // The request lines received so far ("GET /path?query HTTP/1.1").
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Handle(int client);

  std::uint16_t port_ = 0;  // before the listener, which sets it
  platform::FileDescriptor listener_;
  platform::Event stop_;
  mutable std::mutex lock_;
  int status_ = 200;
  std::string body_;
  bool stall_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;  // last: everything it uses exists before it starts
};

// A port on 127.0.0.1 where nothing listens (bound, then closed again).
std::uint16_t ClosedPort();

}  // namespace update_test
