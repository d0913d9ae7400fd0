#include "driver/daemon/Daemon.h"

#include <random>

namespace driver::daemon {
namespace {

// Handles differ from run to run, so a client holding one from an earlier run names nothing.
wire::AdapterHandle FirstHandle() {
  std::random_device random;
  const auto high = static_cast<wire::AdapterHandle>(random()) << 16;
  return high | 1;
}

}  // namespace

Daemon::Daemon(const Parameters& parameters)
    : pool_(PoolBufferCount(parameters.PoolSize)),
      plane_(parameters.WakeLatency),
      adapters_(parameters, pool_, plane_, FirstHandle()),
      path_(pool_, filters_, &rings_),
      device_(pool_, adapters_, plane_, filters_, &rings_),
      monitor_(adapters_, plane_),
      loop_(plane_, path_) {}

Daemon::~Daemon() { Stop(); }

void Daemon::Start() {
  // The loop first: with a non-zero "StartupMode" the first adapters are intercepted at attach.
  loop_.Start();
  monitor_.Start();
}

void Daemon::Stop() noexcept {
  monitor_.Stop();
  monitor_.DetachAll();
  loop_.Stop();
}

}  // namespace driver::daemon
