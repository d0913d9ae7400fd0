#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/AdapterTable.h"
#include "driver/core/ControlDevice.h"
#include "driver/core/FramePath.h"
#include "driver/core/PacketPool.h"
#include "driver/core/SharedRings.h"
#include "driver/core/StaticFilters.h"
#include "driver/core/Verdicts.h"
#include "driver/daemon/FrameLoop.h"
#include "driver/daemon/LinuxDataPlane.h"
#include "driver/server/ControlServer.h"
#include "driverapi/TsrApi.h"
#include "tests/driver/FakeDataPlane.h"

namespace serverrig {

using namespace std::chrono_literals;

// A directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tsrdrv-server-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline constexpr driver::MacAddress kOwnAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr driver::MacAddress kRemoteAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// An Ethernet frame from `source` to `destination` whose payload counts up from `seed`.
inline std::vector<std::uint8_t> Frame(std::size_t size, const driver::MacAddress& destination,
                                       const driver::MacAddress& source, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < 6 && i < size; ++i) frame[i] = destination[i];
  for (std::size_t i = 0; i < 6 && 6 + i < size; ++i) frame[6 + i] = source[i];
  if (size >= 14) {
    frame[12] = 0x08;
    frame[13] = 0x00;
  }
  return frame;
}

// Polls for state that no event announces (about 1 ms apart, at most `timeout`).
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The daemon in-process: its core over a fake binding with one running adapter "eth0", and the
// control server listening on a socket in a temporary directory.
// With `lentLanes`, connections that send without answers are lent to a frame loop of the
// daemon's own (with no adapter hooked), as in tsrdrv.
struct ServerRig {
  explicit ServerRig(bool lentLanes = false) {
    driver::AdapterInfo info;
    info.Name = "eth0";
    info.InterfaceIndex = 2;
    info.Address = kOwnAddress;
    adapter = table.Attach(info);
    table.Restart(adapter->Handle(), 1500);
    if (lentLanes) {
      loopPlane = std::make_unique<driver::daemon::LinuxDataPlane>(driver::daemon::kNoWakeLatencyLimit);
      loop = std::make_unique<driver::daemon::FrameLoop>(*loopPlane, framePath);
      loop->Start();
      server.LendSilentLanesTo(loop.get());
    }
    server.Start();
  }
  ~ServerRig() {
    server.Stop();
    if (loop) loop->Stop();
  }
  ServerRig(const ServerRig&) = delete;
  ServerRig& operator=(const ServerRig&) = delete;

  std::unique_ptr<driverapi::TsrApi> Client() const { return driverapi::TsrApi::Connect(socketPath); }
  driverapi::AdapterHandle Handle() const { return adapter->Handle(); }

  // A frame caught by the adapter's hooks, as the binding hands it to the core.
  driver::FrameOutcome Arrive(std::uint32_t direction, const std::vector<std::uint8_t>& frame) {
    return direction == driverapi::PACKET_FLAG_ON_SEND ? framePath.ProcessOutgoing(*adapter, frame, 0)
                                                       : framePath.ProcessIncoming(*adapter, frame, 0);
  }

  // The frames handed to the binding by calls of that kind, in order.
  std::vector<std::vector<std::uint8_t>> FramesOf(drivertest::FakeDataPlane::Kind kind) const {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& call : plane.CallsOf(kind)) frames.insert(frames.end(), call.Frames.begin(), call.Frames.end());
    return frames;
  }

  TempDir dir;
  std::string socketPath = dir.path() + "/TSRDRV.sock";
  driver::Parameters parameters{.MTUDecrement = 0, .StartupMode = 0, .PoolSize = 0};
  driver::PacketPool pool{256};
  drivertest::FakeDataPlane plane;
  driver::AdapterTable table{parameters, pool, plane};
  driver::StaticFilters filters;
  driver::SharedRings rings;
  driver::FramePath framePath{pool, filters, &rings};
  driver::ControlDevice device{pool, table, plane, filters, &rings};
  std::shared_ptr<driver::AdapterContext> adapter;
  std::unique_ptr<driver::daemon::LinuxDataPlane> loopPlane;
  std::unique_ptr<driver::daemon::FrameLoop> loop;
  driver::server::ControlServer server{socketPath, device};
};

}  // namespace serverrig
