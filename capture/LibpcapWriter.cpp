#include "capture/LibpcapWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "capture/CaptureFiles.h"
#include "platform/File.h"
#include "platform/Interrupted.h"
#include "platform/SystemError.h"
#include "platform/Thread.h"

namespace capture {

class TBufferWriter final : public platform::Thread {
 public:
  explicit TBufferWriter(TLibpcapWriter& owner) : Thread("TBufferWriter"), owner_(owner) {}
  ~TBufferWriter() override { Stop(); }

 protected:
  void Execute() override {
    while (!Terminated()) {
      const int signalled = platform::WaitAny({&owner_.wake_, &StopEvent()});
      if (signalled == platform::kWaitFailed) {
        owner_.Fail(platform::OsErrorText(errno));
        return;
      }
      // The stop event: whatever is still queued is written by the destroying thread.
      if (signalled != 0) return;
      if (!owner_.Drain()) return;
    }
  }

 private:
  TLibpcapWriter& owner_;
};

namespace {

constexpr std::uint32_t kMaxSnapLength = 65535;
constexpr std::uint32_t kMagic = 0xA1B2C3D4;
constexpr std::uint32_t kLinkTypeEthernet = 1;
constexpr std::size_t kGlobalHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;

// The file is little-endian whatever the host is.
void PutLe16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Retries the rest of a short write so that the error reported is the one that stopped it
// (a full disk, the file size limit), not a made-up one.
void WriteAll(int fd, const void* data, std::size_t size, const std::string& fileName) {
  auto* at = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = platform::RetryInterrupted([&] { return ::write(fd, at, size); });
    if (written < 0) throw platform::SystemError(fileName, errno);
    if (written == 0) throw platform::SystemError(fileName, ENOSPC);
    at += written;
    size -= static_cast<std::size_t>(written);
  }
}

// "trace.pcap", 1 -> "trace-0001.pcap"; a dot in a folder name is not an extension.
std::string NumberedName(const std::string& fileName, int number) {
  const std::size_t slash = fileName.find_last_of(platform::kPathSeparators);
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot < nameStart) dot = fileName.size();
  char digits[16];
  std::snprintf(digits, sizeof digits, "%.4d", number);
  return fileName.substr(0, dot) + "-" + digits + fileName.substr(dot);
}

platform::FileDescriptor OpenOrThrow(const std::string& fileName, int flags) {
  const int fd = platform::OpenFile(fileName, flags, 0666);
  if (fd < 0) throw platform::SystemError(fileName, errno);
  return platform::FileDescriptor(fd);
}

// Creates the given name, or the first numbered name that nobody has. O_EXCL makes a name that
// appears between two attempts a reason to try the next number, never to touch that file.
platform::FileDescriptor CreateFreeName(std::string& fileName) {
  const std::string requested = fileName;
  for (int number = 0; number < INT_MAX; ++number) {
    fileName = number == 0 ? requested : NumberedName(requested, number);
    const int fd = platform::OpenFile(fileName, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return platform::FileDescriptor(fd);
    if (errno != EEXIST) throw platform::SystemError(fileName, errno);
  }
  throw platform::SystemError(requested, EEXIST);
}

platform::FileDescriptor OpenForMode(std::string& fileName, int writeMode) {
  platform::FileDescriptor file;
  switch (writeMode) {
    case cwmOverwrite:
      // Truncated only once the lock is held, so a file in use by another writer stays intact.
      file = OpenOrThrow(fileName, O_WRONLY | O_CREAT);
      break;
    case cwmAppend:
      file = OpenOrThrow(fileName, O_RDWR | O_CREAT);
      break;
    case cwmRename:
      file = CreateFreeName(fileName);
      break;
    default:
      throw platform::Error(OpenFailureText(fileName, "no write mode is chosen (overwrite, append or rename)"));
  }
  if (platform::LockExclusiveNoWait(file.get()) < 0) throw platform::SystemError(fileName, errno);
  if (writeMode == cwmOverwrite) {
    struct stat status {};
    if (::fstat(file.get(), &status) < 0) throw platform::SystemError(fileName, errno);
    // Devices and pipes cannot be truncated and need not be.
    if (S_ISREG(status.st_mode) && status.st_size > 0 && ::ftruncate(file.get(), 0) < 0) {
      throw platform::SystemError(fileName, errno);
    }
  }
  return file;
}

void WriteGlobalHeaderIfEmpty(int fd, std::uint32_t snapLength, const std::string& fileName) {
  struct stat status {};
  if (::fstat(fd, &status) < 0) throw platform::SystemError(fileName, errno);
  if (status.st_size == 0) {
    std::array<std::uint8_t, kGlobalHeaderSize> header{};
    PutLe32(&header[0], kMagic);
    PutLe16(&header[4], 2);
    PutLe16(&header[6], 4);
    // Bytes 8..15, zone correction and timestamp accuracy, stay 0.
    PutLe32(&header[16], snapLength);
    PutLe32(&header[20], kLinkTypeEthernet);
    WriteAll(fd, header.data(), header.size(), fileName);
  }
  if (::lseek(fd, 0, SEEK_END) < 0) throw platform::SystemError(fileName, errno);
}

}  // namespace

TLibpcapWriter::TLibpcapWriter(const std::string& fileName, int writeMode, std::uint32_t snapLength,
                               const platform::Clock& clock)
    : fileName_(fileName),
      snapLength_(snapLength == 0 ? kMaxSnapLength : snapLength),
      clock_(clock),
      startTime_(clock.WallNow()),
      stopwatchStart_(clock.Now()) {
  file_ = OpenForMode(fileName_, writeMode);
  WriteGlobalHeaderIfEmpty(file_.get(), snapLength_, fileName_);
  writerThread_ = std::make_unique<TBufferWriter>(*this);
  writerThread_->Start();
}

TLibpcapWriter::~TLibpcapWriter() {
  writerThread_->Terminate();
  wake_.Set();
  writerThread_->Join();
  // Frames queued after the thread's last drain; once the thread has ended this is the only writer.
  Drain();
}

platform::Clock::Wall::time_point TLibpcapWriter::CaptureTime() const {
  // The stopwatch, not the wall clock, so a clock adjustment during the run cannot reorder records.
  return startTime_ + std::chrono::floor<std::chrono::milliseconds>(clock_.Now() - stopwatchStart_);
}

std::int32_t TLibpcapWriter::Write(const void* frame, std::int32_t length) {
  if (length < 0 || (frame == nullptr && length > 0)) return length;
  auto item = std::make_unique<TQueueItem>();
  item->CaptureTime = CaptureTime();
  item->Length = length;
  item->StoredLength = std::min(static_cast<std::uint32_t>(length), snapLength_);
  item->Bytes = std::make_unique_for_overwrite<std::uint8_t[]>(item->StoredLength);
  if (item->StoredLength > 0) std::memcpy(item->Bytes.get(), frame, item->StoredLength);
  {
    platform::ScopedLock guard(lock_);
    // After a failed record nothing more is written, so keeping frames would only grow the queue.
    if (lastError_) return length;
    queue_.push_back(std::move(item));
  }
  wake_.Set();
  return length;
}

std::optional<std::string> TLibpcapWriter::LastError() const {
  platform::ScopedLock guard(lock_);
  return lastError_;
}

bool TLibpcapWriter::Drain() noexcept {
  for (;;) {
    PQueueItem item;
    {
      platform::ScopedLock guard(lock_);
      if (lastError_) return false;
      if (queue_.empty()) return true;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      WriteRecord(*item);
    } catch (const std::exception& error) {
      Fail(error.what());
      return false;
    }
  }
}

void TLibpcapWriter::Fail(std::string text) noexcept {
  std::deque<PQueueItem> dropped;
  platform::ScopedLock guard(lock_);
  lastError_ = std::move(text);
  dropped.swap(queue_);
}

void TLibpcapWriter::WriteRecord(const TQueueItem& item) {
  const auto sinceEpoch = std::chrono::floor<std::chrono::milliseconds>(item.CaptureTime.time_since_epoch());
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  std::array<std::uint8_t, kRecordHeaderSize> header;
  PutLe32(&header[0], static_cast<std::uint32_t>(wholeSeconds.count()));
  PutLe32(&header[4], static_cast<std::uint32_t>((sinceEpoch - wholeSeconds).count() * 1000));
  PutLe32(&header[8], item.StoredLength);
  PutLe32(&header[12], static_cast<std::uint32_t>(item.Length));
  WriteAll(file_.get(), header.data(), header.size(), fileName_);
  WriteAll(file_.get(), item.Bytes.get(), item.StoredLength, fileName_);
}

}  // namespace capture
