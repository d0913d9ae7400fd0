/*
 * Keeps a JSON-lines log of per-frame decisions so that the thread recording them never touches
 * the disk. Record copies each decision into pending_ under the lock. The log thread wakes when
 * pending_ reaches kWakeAt entries, or every kWritePeriod, then swaps pending_ with writing_ and
 * formats and writes outside the lock. After the first failed write or flush, lastError_ is set
 * and every later Drain returns false at once, which ends the thread. Close stops the thread,
 * drains what is left on the caller's thread, closes the file and reports the error or the count
 * of omitted decisions.
 */
#include "engine/DecisionLog.h"

#include <cerrno>
#include <chrono>

#include "platform/SystemError.h"

namespace engine {

namespace {

// Record sets the wake event exactly when pending_ reaches this size; smaller batches wait for the
// period to run out.
constexpr std::size_t kWakeAt = 4096;
// Bounds how long a decision waits for its write when fewer than kWakeAt arrive.
constexpr auto kWritePeriod = std::chrono::milliseconds(200);

const char* FateName(TDecisionFate fate) {
  switch (fate) {
    case TDecisionFate::Released: return "released";
    case TDecisionFate::Lost: return "lost";
    case TDecisionFate::Blocked: return "blocked";
    case TDecisionFate::QueueFull: return "queue_full";
  }
  // Reached only for a value outside the four enumerators; it falls back to "released".
  return "released";
}

}  // namespace

std::string DecisionLine(const TDecision& d) {
  // Effect flags as the effect sample has them: 0x02 duplicated, 0x04 reordered, 0x08 corrupted.
  char line[320];
  // A decision counts as released only if its fate says so and it has an out time; otherwise
  // out_us and delay_given_us print null. For example, InUs 1000 and OutUs 6500 give
  // delay_given_us 5500.
  const bool released = d.Fate == TDecisionFate::Released && d.OutUs >= 0;
  const std::string out = released ? std::to_string(d.OutUs) : "null";
  const std::string given = released ? std::to_string(d.OutUs - d.InUs) : "null";
  // corrupted_bit is printed only when the corrupted flag 0x08 is set, since CorruptedBit means
  // nothing without it; "lost" comes from the fate alone, not from the flags.
  const std::string bit = (d.Effects & 0x08) != 0 ? std::to_string(d.CorruptedBit) : "null";
  std::snprintf(line, sizeof line,
                "{\"seq\":%llu,\"dir\":\"%s\",\"len\":%u,\"in_us\":%lld,\"out_us\":%s,\"fate\":\"%s\","
                "\"delay_asked_ms\":%d,\"delay_given_us\":%s,\"lost\":%s,\"duplicated\":%s,\"reordered\":%s,"
                "\"corrupted_bit\":%s}",
                static_cast<unsigned long long>(d.Sequence), d.Outgoing ? "out" : "in", d.Length,
                static_cast<long long>(d.InUs), out.c_str(), FateName(d.Fate), d.AskedMs, given.c_str(),
                d.Fate == TDecisionFate::Lost ? "true" : "false", (d.Effects & 0x02) != 0 ? "true" : "false",
                (d.Effects & 0x04) != 0 ? "true" : "false", bit.c_str());
  return line;
}

std::string DecisionHeaderLine(std::uint64_t seed) {
  return "{\"type\":\"decisions\",\"seed\":" + std::to_string(seed) + "}";
}

TDecisionLog::TDecisionLog(const std::string& fileName, std::uint64_t seed) : fileName_(fileName) {
  // Mode "w" truncates an existing file.
  file_ = std::fopen(fileName.c_str(), "w");
  if (file_ == nullptr)
    throw platform::Error("Unable to open the decision log: " + fileName + ": " + platform::ErrorText(errno));
  const std::string header = DecisionHeaderLine(seed) + "\n";
  // Written before the thread starts, so the seed line precedes every decision line.
  std::fwrite(header.data(), 1, header.size(), file_);
  {
    platform::ScopedLock guard(lock_);
    // Both vectors reserve twice the wake threshold, so the buffers they swap back and forth
    // usually need no reallocation.
    pending_.reserve(kWakeAt * 2);
  }
  writing_.reserve(kWakeAt * 2);
  // Started last, because Run uses the file, the buffers and the event.
  thread_.Start([this] { Run(); });
}

TDecisionLog::~TDecisionLog() { Close(); }

std::optional<std::string> TDecisionLog::Close() noexcept {
  // A second call finds file_ null and returns nothing, even if the first call reported an error.
  if (file_ == nullptr) return std::nullopt;
  // The thread is stopped first, so the final Drain runs here with no other thread using writing_
  // or file_.
  thread_.Stop();
  Drain();
  if (std::fclose(file_) != 0) {
    platform::ScopedLock guard(lock_);
    // An earlier write error is kept in preference to the close error.
    if (!lastError_) lastError_ = "Unable to write the decision log: " + platform::ErrorText(errno);
  }
  file_ = nullptr;
  platform::ScopedLock guard(lock_);
  // A write error is reported in place of the omitted count.
  if (lastError_) return *lastError_ + " (" + fileName_ + ")";
  if (omitted_ > 0)
    return "The decision log " + fileName_ + " is incomplete: " + std::to_string(omitted_) +
           " decisions were left out because the disk fell behind";
  return std::nullopt;
}

void TDecisionLog::Record(const TDecision& decision) noexcept {
  bool wake = false;
  {
    platform::ScopedLock guard(lock_);
    // At kMaxPending (1,048,576) waiting decisions, new ones are counted and dropped rather than
    // blocking the caller.
    if (pending_.size() >= kMaxPending) {
      ++omitted_;
      return;
    }
    try {
      pending_.push_back(decision);
    } catch (...) {
      ++omitted_;
      return;
    }
    // Equality fires the event once per batch; later pushes rely on that wake or on the timer.
    wake = pending_.size() == kWakeAt;
  }
  if (wake) wake_.Set();
}

std::uint64_t TDecisionLog::Omitted() const {
  platform::ScopedLock guard(lock_);
  return omitted_;
}

std::optional<std::string> TDecisionLog::LastError() const {
  platform::ScopedLock guard(lock_);
  return lastError_;
}

void TDecisionLog::Run() noexcept {
  for (;;) {
    // Index 0 is the stop event. Any other result, whether a wake or a timeout, leads to a drain.
    const int which = platform::WaitAny({&thread_.StopEvent(), &wake_}, kWritePeriod);
    if (which == 0 || which == platform::kWaitFailed) return;
    if (!Drain()) return;
  }
}

bool TDecisionLog::Drain() noexcept {
  {
    platform::ScopedLock guard(lock_);
    if (lastError_) return false;
    // The lock covers only the swap. writing_ was cleared by the previous drain, so pending_ comes
    // back empty and keeps its capacity.
    writing_.swap(pending_);
  }
  bool ok = true;
  for (const TDecision& decision : writing_) {
    const std::string line = DecisionLine(decision) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
      ok = false;
      // After a short write, the rest of the batch is discarded by the clear below.
      break;
    }
  }
  writing_.clear();
  // One flush per batch pushes the drained lines out of the stdio buffer.
  if (ok && std::fflush(file_) != 0) ok = false;
  if (!ok) {
    platform::ScopedLock guard(lock_);
    lastError_ = "Unable to write the decision log: " + platform::ErrorText(errno);
  }
  return ok;
}

}  // namespace engine
