#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/Lock.h"
#include "platform/StoppableThread.h"
#include "platform/ThreadSafety.h"

namespace engine {

// What became of a frame the impairments handled.
enum class TDecisionFate : std::uint8_t { Released, Lost, Blocked, QueueFull };

// One frame's line in the decision log. Times are microseconds of the engine's clock since Start.
struct TDecision {
  std::int64_t InUs = 0;
  std::int64_t OutUs = -1;  // -1: never handed back
  std::uint64_t Sequence = 0;
  std::uint32_t Length = 0;
  std::int32_t AskedMs = 0;
  std::int32_t CorruptedBit = -1;
  std::uint8_t Effects = 0;  // the effect sample's flags
  bool Outgoing = false;
  TDecisionFate Fate = TDecisionFate::Released;
};

// The JSON line of one decision, without a line end.
std::string DecisionLine(const TDecision& decision);
// The first line of a log: the seed that makes the run's decisions again.
std::string DecisionHeaderLine(std::uint64_t seed);

// A JSON-lines file of every decision of one run. Record copies the decision into memory and
// returns; the log's own thread formats and writes, so the frame path never waits for the disk.
class TDecisionLog {
 public:
  // Beyond this many decisions waiting for the disk, further ones are counted and left out.
  static constexpr std::size_t kMaxPending = 1 << 20;

  // Creates or replaces the file. Throws platform::Error "Unable to open the decision log: <file>:
  // <reason>".
  TDecisionLog(const std::string& fileName, std::uint64_t seed);
  // Writes every decision still waiting, then closes the file. Never throws.
  ~TDecisionLog();
  // The same, once, and says what went wrong, if anything did: a write that failed, or decisions
  // left out because the disk fell behind. Record must no longer be called.
  std::optional<std::string> Close() noexcept;
  TDecisionLog(const TDecisionLog&) = delete;
  TDecisionLog& operator=(const TDecisionLog&) = delete;

  void Record(const TDecision& decision) noexcept;
  // Decisions left out because the disk fell behind, and why writing stopped, if it did.
  std::uint64_t Omitted() const;
  std::optional<std::string> LastError() const;

 private:
  void Run() noexcept;
  // Writes what waits; false once a write failed.
  bool Drain() noexcept;

  std::FILE* file_ = nullptr;
  std::string fileName_;
  mutable platform::Lock lock_;
  std::vector<TDecision> pending_ GUARDED_BY(lock_);
  std::uint64_t omitted_ GUARDED_BY(lock_) = 0;
  std::optional<std::string> lastError_ GUARDED_BY(lock_);
  std::vector<TDecision> writing_;  // the log thread's alone
  platform::Event wake_;
  platform::StoppableThread thread_;  // last: joined before anything it uses goes away
};

}  // namespace engine
