/*
 * Tests TLibpcapWriter by writing frames through it and reading the file back twice. ParseCapture
 * checks every byte and record boundary, and tshark reads the file independently (on Windows the
 * parser takes its place). Both results are compared as {original, captured} length pairs built by
 * Expected and AsTshark. A ManualClock or SteppedClock passed to the writer makes timestamps
 * exact. Each test reads the file only after the writer's scope has ended. Several tests look only
 * at the error texts the writer throws or reports through LastError.
 */
#include "capture/LibpcapWriter.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/SystemError.h"
#include "tests/common/TemporaryFolder.h"

namespace capture {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fixed path; ReadWithTshark fails the test when nothing executable is there.
constexpr const char* kTshark = "/usr/bin/tshark";

// Removes its folder on destruction, with an error_code so the destructor never throws. Copying is
// deleted so two objects never remove the same folder.
class TempDir {
 public:
  TempDir() {
    path_ = testsupport::NewTemporaryFolder("LibpcapWriterTest");
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Joins with "/", so dir / "dir.d/trace" names a file in a subfolder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Binary, so Windows line-end translation cannot change the bytes; a file that cannot be opened
// reads as empty.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file; an empty text leaves an empty file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  auto bytes = ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}

// A frame whose bytes tell it apart from frames of other lengths and seeds.
std::vector<std::uint8_t> MakeFrame(std::size_t length, unsigned seed) {
  std::vector<std::uint8_t> frame(length);
  // Byte i is seed·31 + i·7 + 1 mod 256: seed 2 gives 63, 70, 77, …
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return frame;
}

// Write must report the full length. The ASSERT only leaves this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test.
void WriteFrame(TLibpcapWriter& writer, const std::vector<std::uint8_t>& frame) {
  const auto length = static_cast<std::int32_t>(frame.size());
  ASSERT_EQ(writer.Write(frame.data(), length), length);
}

// The four 32-bit fields of a record header, in file order, then the stored bytes.
struct ParsedRecord {
  std::uint32_t seconds;
  std::uint32_t microseconds;
  std::uint32_t stored;
  std::uint32_t original;
  std::vector<std::uint8_t> bytes;
};

// The seven fields of the 24-byte global header, then every record.
struct ParsedCapture {
  std::uint32_t magic;
  std::uint16_t major;
  std::uint16_t minor;
  std::uint32_t zone;
  std::uint32_t accuracy;
  std::uint32_t snapLength;
  std::uint32_t linkType;
  std::vector<ParsedRecord> records;
};

// Little-endian, `size` bytes from `at`: {0xD4, 0xC3, 0xB2, 0xA1} gives 0xA1B2C3D4. Callers check
// that the bytes are there first.
std::uint32_t Le(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// Reads the file as a libpcap reader would; any bytes left over or missing fail the test.
void ParseCapture(const std::string& path, ParsedCapture* out) {
  const auto bytes = ReadBytes(path);
  // At least the global header is needed before any field is read.
  ASSERT_GE(bytes.size(), 24u) << path;
  out->magic = Le(bytes, 0, 4);
  out->major = static_cast<std::uint16_t>(Le(bytes, 4, 2));
  out->minor = static_cast<std::uint16_t>(Le(bytes, 6, 2));
  out->zone = Le(bytes, 8, 4);
  out->accuracy = Le(bytes, 12, 4);
  out->snapLength = Le(bytes, 16, 4);
  out->linkType = Le(bytes, 20, 4);
  out->records.clear();
  std::size_t at = 24;
  // Each record is a 16-byte header plus `stored` bytes. A header or body cut short fails, so a
  // partly written record cannot pass.
  while (at < bytes.size()) {
    ASSERT_LE(at + 16, bytes.size()) << path << ": record header cut at " << at;
    ParsedRecord record{Le(bytes, at, 4), Le(bytes, at + 4, 4), Le(bytes, at + 8, 4), Le(bytes, at + 12, 4),
                        {}};
    at += 16;
    ASSERT_LE(at + record.stored, bytes.size()) << path << ": record bytes cut at " << at;
    record.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + record.stored));
    at += record.stored;
    out->records.push_back(std::move(record));
  }
}

// The microsecond-resolution libpcap magic as a little-endian file reads it, version 2.4, zone and
// accuracy 0, and link type 1 (Ethernet).
void ExpectStandardHeader(const ParsedCapture& capture, std::uint32_t snapLength) {
  EXPECT_EQ(capture.magic, 0xA1B2C3D4u);
  EXPECT_EQ(capture.major, 2);
  EXPECT_EQ(capture.minor, 4);
  EXPECT_EQ(capture.zone, 0u);
  EXPECT_EQ(capture.accuracy, 0u);
  EXPECT_EQ(capture.snapLength, snapLength);
  EXPECT_EQ(capture.linkType, 1u);
}

// One frame as tshark prints it: frame.len, then frame.cap_len.
struct TsharkFrame {
  long length;
  long captured;
  bool operator==(const TsharkFrame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TsharkFrame& frame) {
  return out << "{" << frame.length << ", " << frame.captured << "}";
}

// Declared ahead so the Windows ReadWithTshark can use it.
std::vector<TsharkFrame> AsTshark(const ParsedCapture& capture);

#if defined(_WIN32)
// No tshark under Windows: the file is read back with the parser above, which checks every byte
// the writer put down (a text-mode "\r\n" would break the record lengths).
void ReadWithTshark(const std::string& path, std::vector<TsharkFrame>* frames) {
  // On Windows the parser's verdict stands in for tshark's, with the same length pairs.
  ParsedCapture capture;
  ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &capture));
  *frames = AsTshark(capture);
}
#else
// Reads the file with an independent reader. Its absence is a failure: the check must not vanish.
void ReadWithTshark(const std::string& path, std::vector<TsharkFrame>* frames) {
  ASSERT_EQ(::access(kTshark, X_OK), 0) << kTshark << " is needed to read the capture back";
  const std::string errors = path + ".tshark-errors";
  // Tab-separated fields, one line per frame. Standard error goes to a side file so its text can
  // be shown when tshark fails.
  const std::string command = std::string(kTshark) + " -r '" + path +
                              "' -T fields -e frame.len -e frame.cap_len 2>'" + errors + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  frames->clear();
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    TsharkFrame frame{};
    // A line that is not two numbers is recorded as a failure, but the rest is still read so the
    // comparison shows the whole picture.
    if (std::sscanf(line, "%ld\t%ld", &frame.length, &frame.captured) != 2) {
      ADD_FAILURE() << "unexpected tshark line: " << line;
      continue;
    }
    frames->push_back(frame);
  }
  // tshark must exit 0; a file it rejects fails here with its own messages.
  const int status = ::pclose(pipe);
  const std::string errorText = ReadText(errors);
  fs::remove(errors);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << errorText;
}

// What the file must hold for frames written with this snap length.
#endif

// Snap 16 with lengths {1, 17, 70000} gives {1, 1}, {17, 16}, {70000, 16}.
std::vector<TsharkFrame> Expected(const std::vector<std::size_t>& lengths, std::uint32_t snapLength) {
  std::vector<TsharkFrame> frames;
  for (auto length : lengths) {
    const auto captured = std::min<std::size_t>(length, snapLength);
    frames.push_back({static_cast<long>(length), static_cast<long>(captured)});
  }
  return frames;
}

// The parser's view in tshark's terms, from each record's original and stored lengths.
std::vector<TsharkFrame> AsTshark(const ParsedCapture& capture) {
  std::vector<TsharkFrame> frames;
  for (const auto& record : capture.records)
    frames.push_back({static_cast<long>(record.original), static_cast<long>(record.stored)});
  return frames;
}

// Most tests start the writer's clock here, so their first records carry seconds 1767323045.
const auto kBaseWall = platform::Clock::Wall::time_point(1767323045s);
static_assert(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 3h + 4min + 5s ==
              std::chrono::sys_seconds(1767323045s));

// The lengths straddle both snaps: 15, 16 and 17 around 16; 65535 and 70000 around the largest. A
// requested 0 must become 65535.
TEST(LibpcapWriterTest, StoresAtMostSnapLengthBytesAndKeepsOriginalLength) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t effective;
  };
  const std::vector<std::size_t> lengths = {1, 15, 16, 17, 60, 1514, 9000, 65535, 70000};
  for (const Case c : {Case{16, 16}, Case{65535, 65535}, Case{0, 65535}}) {
    SCOPED_TRACE("snap length " + std::to_string(c.requested));
    TempDir dir;
    const std::string path = dir / "a.pcap";
    platform::ManualClock clock(kBaseWall);
    {
      TLibpcapWriter writer(path, cwmOverwrite, c.requested, clock);
      EXPECT_EQ(writer.SnapLength(), c.effective);
      EXPECT_EQ(writer.FileName(), path);
      for (std::size_t i = 0; i < lengths.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(WriteFrame(writer, MakeFrame(lengths[i], static_cast<unsigned>(i))));
      }
      EXPECT_EQ(writer.LastError(), std::nullopt);
    }
    ParsedCapture capture;
    ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &capture));
    ExpectStandardHeader(capture, c.effective);
    EXPECT_EQ(AsTshark(capture), Expected(lengths, c.effective));
    // Bounded by both sizes so a wrong record count cannot index past either; the count itself is
    // checked by the AsTshark comparison above.
    for (std::size_t i = 0; i < capture.records.size() && i < lengths.size(); ++i) {
      auto frame = MakeFrame(lengths[i], static_cast<unsigned>(i));
      frame.resize(std::min<std::size_t>(frame.size(), c.effective));
      EXPECT_EQ(capture.records[i].bytes, frame) << "record " << i;
    }
    std::vector<TsharkFrame> frames;
    ASSERT_NO_FATAL_FAILURE(ReadWithTshark(path, &frames));
    EXPECT_EQ(frames, Expected(lengths, c.effective));
  }
}

// Each case checks the header snap length and which records survive opening in a given mode over
// no file, an empty file, or an earlier capture.
TEST(LibpcapWriterTest, OpensByWriteMode) {
  enum class Existing { none, empty, capture };
  struct Case {
    const char* name;
    int mode;
    Existing existing;
    std::uint32_t headerSnap;
    std::size_t keptRecords;
  };
  // The earlier capture is longer than what is written afterwards, so a missing truncation shows.
  constexpr std::uint32_t kOldSnap = 1500;
  const std::vector<std::size_t> oldLengths = {1000, 1000};
  const std::vector<std::size_t> newLengths = {100};
  const Case cases[] = {
      {"overwrite, no file", cwmOverwrite, Existing::none, 65535, 0},
      {"overwrite, empty file", cwmOverwrite, Existing::empty, 65535, 0},
      {"overwrite truncates", cwmOverwrite, Existing::capture, 65535, 0},
      {"append, no file", cwmAppend, Existing::none, 65535, 0},
      {"append to empty file writes the header", cwmAppend, Existing::empty, 65535, 0},
      {"append keeps the other snap length", cwmAppend, Existing::capture, kOldSnap, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "a.pcap";
    platform::ManualClock clock(kBaseWall);
    if (c.existing == Existing::empty) WriteText(path, "");
    if (c.existing == Existing::capture) {
      // The earlier writer is destroyed at the end of this block, before the one under test opens;
      // while it is open a second writer is refused.
      TLibpcapWriter old(path, cwmOverwrite, kOldSnap, clock);
      for (auto length : oldLengths) ASSERT_NO_FATAL_FAILURE(WriteFrame(old, MakeFrame(length, 1)));
    }
    {
      // Snap 0 asks for the default 65535, but appending to a capture keeps that file's header and
      // its 1500.
      TLibpcapWriter writer(path, c.mode, 0, clock);
      EXPECT_EQ(writer.FileName(), path);
      for (auto length : newLengths) ASSERT_NO_FATAL_FAILURE(WriteFrame(writer, MakeFrame(length, 2)));
    }
    std::vector<TsharkFrame> expected;
    // Only appending to a capture keeps the two old 1000-byte records.
    if (c.keptRecords > 0) expected = Expected(oldLengths, kOldSnap);
    for (const auto& frame : Expected(newLengths, 65535)) expected.push_back(frame);

    ParsedCapture capture;
    ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &capture));
    ExpectStandardHeader(capture, c.headerSnap);
    EXPECT_EQ(AsTshark(capture), expected);
    ASSERT_FALSE(capture.records.empty());
    // The last record must be the new frame (seed 2), whatever came before it.
    EXPECT_EQ(capture.records.back().bytes, MakeFrame(newLengths.back(), 2));
    std::vector<TsharkFrame> frames;
    ASSERT_NO_FATAL_FAILURE(ReadWithTshark(path, &frames));
    EXPECT_EQ(frames, expected);
  }
}

TEST(LibpcapWriterTest, RenameModeCreatesTheFirstFreeNumberedNameAndTouchesNoExistingFile) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string fileName;
    std::vector<std::string> expectedPerRun;
  };
  const Case cases[] = {
      {"free name is kept, the next run numbers", {}, "a.pcap", {"a.pcap", "a-0001.pcap"}},
      {"taken name", {"a.pcap"}, "a.pcap", {"a-0001.pcap", "a-0002.pcap"}},
      {"gaps are filled first",
       {"a.pcap", "a-0001.pcap", "a-0003.pcap"},
       "a.pcap",
       {"a-0002.pcap", "a-0004.pcap"}},
      {"free name with numbered files around", {"a-0001.pcap"}, "a.pcap", {"a.pcap", "a-0002.pcap"}},
      {"no extension", {"trace"}, "trace", {"trace-0001"}},
      {"only the last dot starts the extension", {"my.trace.pcap"}, "my.trace.pcap", {"my.trace-0001.pcap"}},
      {"a dot in the folder is no extension", {"dir.d/trace"}, "dir.d/trace", {"dir.d/trace-0001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // dir.d exists in every case, so it is always in the expected listing.
    fs::create_directory(dir / "dir.d");
    // Existing files hold text, so any change or reuse by the writer shows when they are read
    // back.
    for (const auto& name : c.existing) WriteText(dir / name, "untouched " + name);

    platform::ManualClock clock(kBaseWall);
    for (std::size_t run = 0; run < c.expectedPerRun.size(); ++run) {
      // Each run asks for the same name; the previous run's file now exists, so the next run moves
      // on. With a, a-0001 and a-0003 present, the runs get a-0002, then a-0004.
      TLibpcapWriter writer(dir / c.fileName, cwmRename, 0, clock);
      EXPECT_EQ(writer.FileName(), dir / c.expectedPerRun[run]);
      ASSERT_NO_FATAL_FAILURE(WriteFrame(writer, MakeFrame(50 + run, static_cast<unsigned>(run))));
    }

    std::set<std::string> expectedFiles = {"dir.d"};
    for (const auto& name : c.existing) {
      expectedFiles.insert(name);
      EXPECT_EQ(ReadText(dir / name), "untouched " + name);
    }
    for (std::size_t run = 0; run < c.expectedPerRun.size(); ++run) {
      const std::string path = dir / c.expectedPerRun[run];
      expectedFiles.insert(c.expectedPerRun[run]);
      ParsedCapture capture;
      ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &capture));
      ExpectStandardHeader(capture, 65535);
      ASSERT_EQ(capture.records.size(), 1u);
      EXPECT_EQ(capture.records[0].bytes, MakeFrame(50 + run, static_cast<unsigned>(run)));
      std::vector<TsharkFrame> frames;
      ASSERT_NO_FATAL_FAILURE(ReadWithTshark(path, &frames));
      EXPECT_EQ(frames, Expected({50 + run}, 65535));
    }
    std::set<std::string> files;
    // A recursive listing catches any stray file the writer might leave, such as a second numbered
    // file.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      files.insert(fs::relative(entry.path(), dir.path()).generic_string());
    }
    EXPECT_EQ(files, expectedFiles);
  }
}

// Every mode must throw the path with the system's text and create no folders.
TEST(LibpcapWriterTest, FileInMissingFolderRaisesTheSystemErrorText) {
  TempDir dir;
  const std::string path = dir / "no/such/dir/a.pcap";
  for (int mode : {cwmOverwrite, cwmAppend, cwmRename}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    try {
      TLibpcapWriter writer(path, mode, 0);
      ADD_FAILURE() << "opened " << writer.FileName();
    } catch (const platform::Error& error) {
      EXPECT_EQ(std::string(error.what()), path + ": No such file or directory");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "no"));
}

#if !defined(_WIN32)
// /dev/full: Linux only.
TEST(LibpcapWriterTest, ShortHeaderWriteRaisesTheSystemErrorText) {
  // Every write to /dev/full fails with ENOSPC, and its size is 0, so the header is due.
  for (int mode : {cwmOverwrite, cwmAppend}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    try {
      // /dev/full is empty, so both modes must write a header, and that write fails.
      TLibpcapWriter writer("/dev/full", mode, 0);
      ADD_FAILURE() << "opened /dev/full";
    } catch (const platform::Error& error) {
      EXPECT_EQ(std::string(error.what()), "/dev/full: No space left on device");
    }
  }
}

#endif

// While one writer holds the file, a second one must fail in either mode without touching the
// file, and readers must still see it.
TEST(LibpcapWriterTest, SecondWriterIsRefusedButReadersAreNot) {
  for (int mode : {cwmOverwrite, cwmAppend}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    TempDir dir;
    const std::string path = dir / "a.pcap";
    platform::ManualClock clock(kBaseWall);
    {
      // The holder always overwrites; `mode` applies only to the writer that must be refused.
      TLibpcapWriter first(path, cwmOverwrite, 0, clock);
      ASSERT_NO_FATAL_FAILURE(WriteFrame(first, MakeFrame(60, 1)));
      try {
        TLibpcapWriter second(path, mode, 0, clock);
        ADD_FAILURE() << "a second writer opened " << second.FileName();
      } catch (const platform::Error& error) {
        // The system's would-block text, which CaptureFiles turns into "another capture is writing
        // to it".
        EXPECT_EQ(std::string(error.what()), path + ": Resource temporarily unavailable");
      }
      // The header is written before the constructor returns, so a reader sees it now.
      ParsedCapture header;
      ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &header));
      EXPECT_EQ(header.magic, 0xA1B2C3D4u);
      // The holder keeps working after the refused attempt; both its frames must be in the file.
      ASSERT_NO_FATAL_FAILURE(WriteFrame(first, MakeFrame(70, 2)));
    }
    // The refused writer neither truncated nor wrote anything.
    ParsedCapture capture;
    ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &capture));
    EXPECT_EQ(AsTshark(capture), Expected({60, 70}, 65535));
    std::vector<TsharkFrame> frames;
    ASSERT_NO_FATAL_FAILURE(ReadWithTshark(path, &frames));
    EXPECT_EQ(frames, Expected({60, 70}, 65535));
  }
}

TEST(LibpcapWriterTest, EveryFrameWrittenFromTwoThreadsIsInTheFileInEachThreadsOrder) {
  constexpr int kThreads = 2;
  constexpr std::uint32_t kPerThread = 5000;
  constexpr std::size_t kLength = 60;
  TempDir dir;
  const std::string path = dir / "a.pcap";
  platform::ManualClock clock(kBaseWall);
  {
    TLibpcapWriter writer(path, cwmOverwrite, 0, clock);
    // Both threads start writing together. Not with std::latch: the MinGW standard library of the
    // Windows builds waits on atomics without a futex beneath, and there a latch's wake-up can be
    // missed (a thread then waits for ever at the start).
    std::mutex startLock;
    std::condition_variable startChanged;
    // Counts the threads at the gate; the last one notifies. The wait's predicate also covers a
    // notify that comes before a thread waits.
    int arrived = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        {
          std::unique_lock guard(startLock);
          if (++arrived == kThreads) startChanged.notify_all();
          startChanged.wait(guard, [&] { return arrived == kThreads; });
        }
        std::vector<std::uint8_t> frame(kLength, 0);
        // Byte 0 is the thread, bytes 1–4 the sequence, little-endian: seq 258 is 02 01 00 00.
        frame[0] = static_cast<std::uint8_t>(t);
        for (std::uint32_t seq = 0; seq < kPerThread; ++seq) {
          for (std::size_t i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
          writer.Write(frame.data(), kLength);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  ParsedCapture capture;
  ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &capture));
  // 2 × 5000 records: none lost or merged.
  ASSERT_EQ(capture.records.size(), kThreads * kPerThread);
  std::uint32_t next[kThreads] = {};
  for (const auto& record : capture.records) {
    ASSERT_EQ(record.bytes.size(), kLength);
    const int t = record.bytes[0];
    ASSERT_LT(t, kThreads);
    // Each thread's numbers must be consecutive, so its order is kept and none dropped; how the
    // two threads interleave is left free.
    ASSERT_EQ(Le(record.bytes, 1, 4), next[t]) << "thread " << t;
    ++next[t];
  }
  std::vector<TsharkFrame> frames;
  ASSERT_NO_FATAL_FAILURE(ReadWithTshark(path, &frames));
  EXPECT_EQ(frames, std::vector<TsharkFrame>(kThreads * kPerThread, TsharkFrame{kLength, kLength}));
}

TEST(LibpcapWriterTest, StampsStartTimePlusElapsedWholeMilliseconds) {
  struct Step {
    std::chrono::nanoseconds advance;  // before the frame is written
    std::uint32_t seconds;
    std::uint32_t microseconds;
  };
  struct Case {
    const char* name;
    platform::Clock::Wall::time_point start;
    std::vector<Step> steps;
  };
  constexpr std::uint32_t kBase = 1767323045;  // 2026-01-02 03:04:05 UTC
  // The first case runs .678 + 1.500 s = 2.178, + 0.322 = 2.500, + 0.500 = 3.000. In the second,
  // elapsed 200, 1100 and 2099 µs count as 0, 1 and 2 whole ms, giving 678000, 679000 and 680000
  // µs. In the epoch case, 86400123 ms gives 86400 s and 123000 µs.
  const Case cases[] = {
      {"2026-01-02 03:04:05.678",
       kBaseWall + 678ms,
       {{0ms, kBase, 678000}, {1500ms, kBase + 2, 178000}, {322ms, kBase + 2, 500000},
        {500ms, kBase + 3, 0}}},
      // Only whole milliseconds of the stopwatch count; the start keeps its own fraction.
      {"start between milliseconds",
       kBaseWall + 678900us,
       {{200us, kBase, 678000}, {900us, kBase, 679000}, {999us, kBase, 680000}}},
      {"across a second",
       kBaseWall + 999ms,
       {{1ms, kBase + 1, 0}, {999999us, kBase + 1, 999000}}},
      {"epoch", platform::Clock::Wall::time_point{}, {{0ms, 0, 0}, {86400123ms, 86400, 123000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "a.pcap";
    platform::ManualClock clock(c.start);
    {
      TLibpcapWriter writer(path, cwmOverwrite, 0, clock);
      for (const auto& step : c.steps) {
        // Advances add up: each step's time is the sum of all advances so far.
        clock.Advance(step.advance);
        ASSERT_NO_FATAL_FAILURE(WriteFrame(writer, MakeFrame(60, 0)));
      }
    }
    ParsedCapture capture;
    ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &capture));
    ASSERT_EQ(capture.records.size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(capture.records[i].seconds, c.steps[i].seconds) << "frame " << i;
      EXPECT_EQ(capture.records[i].microseconds, c.steps[i].microseconds) << "frame " << i;
    }
  }
}

// Wall and monotonic time set apart, as when the system clock is adjusted during a run.
class SteppedClock final : public platform::Clock {
 public:
  // Each clock returns its own field, so a test can move wall and monotonic time apart.
  Monotonic::time_point Now() const override { return monotonic; }
  Wall::time_point WallNow() const override { return wall; }
  Monotonic::time_point monotonic{};
  Wall::time_point wall{};
};

// Only the wall time at creation counts. Start .250 + 10 ms monotonic gives .260, despite the hour
// taken off. Adding 1 s more gives kBase + 1 and 260000 µs, despite three hours added.
TEST(LibpcapWriterTest, WallClockStepsAfterCreationDoNotMoveTimestamps) {
  TempDir dir;
  const std::string path = dir / "a.pcap";
  SteppedClock clock;
  clock.wall = kBaseWall + 250ms;
  {
    TLibpcapWriter writer(path, cwmOverwrite, 0, clock);
    clock.wall -= 1h;
    clock.monotonic += 10ms;
    ASSERT_NO_FATAL_FAILURE(WriteFrame(writer, MakeFrame(60, 0)));
    clock.wall += 3h;
    clock.monotonic += 1s;
    ASSERT_NO_FATAL_FAILURE(WriteFrame(writer, MakeFrame(60, 1)));
  }
  ParsedCapture capture;
  ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &capture));
  ASSERT_EQ(capture.records.size(), 2u);
  EXPECT_EQ(capture.records[0].seconds, 1767323045u);
  EXPECT_EQ(capture.records[0].microseconds, 260000u);
  EXPECT_EQ(capture.records[1].seconds, 1767323046u);
  EXPECT_EQ(capture.records[1].microseconds, 260000u);
}

// Lowers the process's file size limit so that writes past the current end fail with EFBIG,
// and restores it (and SIGXFSZ, which would otherwise end the process) afterwards.
#if !defined(_WIN32)
// RLIMIT_FSIZE: Linux only.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered, so the destructor can raise it back. ok_ is false when
  // setrlimit refuses, and the test asserts it.
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  // The limit goes back before the handler, so SIGXFSZ stays ignored while any write could still
  // exceed the limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  sighandler_t previousHandler_;
  bool ok_ = false;
};

TEST(LibpcapWriterTest, AfterAFailedRecordTheFileIsLeftAsItIsAndLaterFramesAreDropped) {
  TempDir dir;
  const std::string path = dir / "a.pcap";
  platform::ManualClock clock(kBaseWall);
  {
    TLibpcapWriter earlier(path, cwmOverwrite, 0, clock);
    ASSERT_NO_FATAL_FAILURE(WriteFrame(earlier, MakeFrame(60, 1)));
  }
  // Header 24 + record header 16 + frame 60 = 100 bytes. With this as the limit, any appended byte
  // fails with EFBIG.
  const auto sizeBefore = fs::file_size(path);
  {
    FileSizeLimit limit(sizeBefore);
    ASSERT_TRUE(limit.ok());
    // Append over a file that already has its header opens without writing anything, so it
    // succeeds under the limit.
    TLibpcapWriter writer(path, cwmAppend, 0, clock);
    // Write reports the full length even though the record is not written, so the failure shows
    // only through LastError.
    ASSERT_NO_FATAL_FAILURE(WriteFrame(writer, MakeFrame(70, 2)));
    // The failure happens on the writer thread and nothing signals it; wait for it, bounded.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls every 1 ms, for at most 30 s.
    while (!writer.LastError() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(writer.LastError(), path + ": File too large");
    // Later frames are still accepted by Write, but the first error stays in place and nothing
    // more reaches the file.
    ASSERT_NO_FATAL_FAILURE(WriteFrame(writer, MakeFrame(80, 3)));
    EXPECT_EQ(writer.LastError(), path + ": File too large");
  }
  // Unchanged size: no partial record of the 70-byte frame was left behind.
  EXPECT_EQ(fs::file_size(path), sizeBefore);
  ParsedCapture capture;
  ASSERT_NO_FATAL_FAILURE(ParseCapture(path, &capture));
  EXPECT_EQ(AsTshark(capture), Expected({60}, 65535));
  std::vector<TsharkFrame> frames;
  ASSERT_NO_FATAL_FAILURE(ReadWithTshark(path, &frames));
  EXPECT_EQ(frames, Expected({60}, 65535));
}

#endif

}  // namespace
}  // namespace capture
