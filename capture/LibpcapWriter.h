#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

namespace capture {

// The position in cmbCaptureMode.
enum TCaptureWriteMode : int { cwmOverwrite = 0, cwmAppend = 1, cwmRename = 2 };

// One frame waiting for the disk. Only the bytes the file will hold are copied.
struct TQueueItem {
  std::unique_ptr<std::uint8_t[]> Bytes;  // StoredLength bytes, owned by the item
  std::uint32_t StoredLength = 0;
  std::int32_t Length = 0;  // the frame's original length
  platform::Clock::Wall::time_point CaptureTime;
};
using PQueueItem = std::unique_ptr<TQueueItem>;

class TBufferWriter;

// A libpcap capture file (little-endian, microsecond timestamps, Ethernet) fed from any number of
// threads. Write copies the frame into a queue and returns at once; the writer's own thread,
// TBufferWriter, puts the records on disk in the order of the Write calls. While the writer
// exists, other writers of the same file are refused (readers are not).
//
// The writer owns the file, the queue and its thread; the clock must outlive it.
class TLibpcapWriter {
 public:
  // writeMode is a TCaptureWriteMode; a snapLength of 0 means 65535. Throws platform::SystemError
  // ("<file>: <system error text>") when the file cannot be opened, locked or given its header, and
  // platform::Error for a writeMode that is none of the three.
  TLibpcapWriter(const std::string& fileName, int writeMode, std::uint32_t snapLength,
                 const platform::Clock& clock = platform::Clock::System());
  // Writes every frame still queued, then closes the file. Never throws.
  ~TLibpcapWriter();
  TLibpcapWriter(const TLibpcapWriter&) = delete;
  TLibpcapWriter& operator=(const TLibpcapWriter&) = delete;

  // Stamps, copies and queues the frame; never waits for the disk. Returns length. Once a record
  // could not be written the file is left as it is and later frames are dropped.
  std::int32_t Write(const void* frame, std::int32_t length);

  // The name actually written to (a numbered name in Rename mode).
  const std::string& FileName() const { return fileName_; }
  std::uint32_t SnapLength() const { return snapLength_; }
  // Why the writer thread stopped writing, if it did.
  std::optional<std::string> LastError() const;

 private:
  friend class TBufferWriter;

  platform::Clock::Wall::time_point CaptureTime() const;
  // Writes queued records until the queue is empty; false (and LastError set) when one failed.
  bool Drain() noexcept;
  void Fail(std::string text) noexcept;
  void WriteRecord(const TQueueItem& item);

  std::string fileName_;
  std::uint32_t snapLength_;
  const platform::Clock& clock_;
  platform::Clock::Wall::time_point startTime_;
  platform::Clock::Monotonic::time_point stopwatchStart_;
  platform::FileDescriptor file_;

  mutable platform::Lock lock_;
  std::deque<PQueueItem> queue_ GUARDED_BY(lock_);
  std::optional<std::string> lastError_ GUARDED_BY(lock_);

  platform::Event wake_;
  std::unique_ptr<TBufferWriter> writerThread_;  // last: joined before anything it uses goes away
};

}  // namespace capture
