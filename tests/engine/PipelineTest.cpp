/*
 * Drives the engine pipeline through the EngineTest fixture: set settings, Apply them, Push
 * frames, then look at what TakeSent returns, the Counters, the error texts and the effect
 * samples. CaptureTest adds "before" and "after" libpcap writers in a temporary directory and
 * reads them back once they are closed. Several tests change engine.Params or reset
 * engine.Counters directly, under ParamsLock or RateLock, after Apply, to set up a state that
 * settings alone do not give. Counters build up across the cases of one test unless a case resets
 * them.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <utility>

#include "capture/LibpcapWriter.h"
#include "tests/engine/EngineFixture.h"
#include "tests/common/TemporaryFolder.h"

namespace engine_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Outgoing bytes are 5 × 60 = 300; SecondBytesIn takes the 3 × 70 = 210 incoming bytes.
TEST_F(EngineTest, PassThroughWithNothingEnabled) {
  Apply();
  for (int i = 0; i < 5; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 60, static_cast<std::uint8_t>(i)));
  for (int i = 0; i < 3; ++i) Push(Packet(PACKET_FLAG_ON_RECEIVE, 70));
  const auto sent = ExpectSent(5, 3).Out;
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].Bytes[0], 4);
  EXPECT_EQ(sent[4].Bytes.size(), 60u);
  const auto c = Counters();
  EXPECT_EQ(c.OutReleasedPackets, 5u);
  EXPECT_EQ(c.InReleasedPackets, 3u);
  EXPECT_EQ(c.OutReleasedBytes, 300u);
  EXPECT_EQ(engine.SecondBytesIn.load(), 210u);
  EXPECT_TRUE(errors.Texts().empty());
}

// --- Helpers ----------------------------------------------------------------------------------

// A directory of its own in the temporary folder, removed with everything in it.
class TempDir {
 public:
  // Each instance gets a new folder with this prefix, so tests never share files.
  TempDir() {
    path_ = testsupport::NewTemporaryFolder("linkwarp-engine");
  }
  ~TempDir() {
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot escape the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The frames stored in a libpcap file: a 24-byte file header, then records of a 16-byte header
// (stored length at offset 8, little-endian) and the stored bytes.
std::vector<Bytes> ReadCapture(const std::string& path) {
  // Reads the whole file as raw bytes, with no newline translation.
  std::ifstream file(path, std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<Bytes> records;
  // A file shorter than the file header fails the test and yields no records.
  if (data.size() < 24) {
    ADD_FAILURE() << path << " has no file header";
    return records;
  }
  std::size_t at = 24;
  // Reads records while a whole 16-byte record header remains.
  while (at + 16 <= data.size()) {
    std::uint32_t stored = 0;
    // Builds the length from little-endian bytes: 0x3C 0x00 0x00 0x00 gives 60.
    for (std::size_t i = 0; i < 4; ++i) stored |= std::uint32_t{data[at + 8 + i]} << (8 * i);
    at += 16;
    // A record whose bytes run past the end stops the loop, so the check below reports it.
    if (at + stored > data.size()) break;
    records.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + stored));
    at += stored;
  }
  // The cursor lands exactly on the end only if every record was complete.
  EXPECT_EQ(at, data.size()) << path << ": a record is cut short";
  return records;
}

// The payload defaults to 20 bytes; the ports make frames tell apart.
Bytes TcpFrame(std::uint16_t srcPort, std::uint16_t dstPort, std::size_t payload = 20) {
  testing_frames::FrameLayout layout;
  layout.srcPort = srcPort;
  layout.dstPort = dstPort;
  layout.payload = payload;
  return testing_frames::Build(layout);
}

// Checks every counter, plus the credits and PreviousDelay, so that untouched frames prove they
// left no trace.
void ExpectNothingCounted(const engine::TEngineCounters& c) {
  const std::uint64_t counted[] = {
      c.InProcessed,  c.OutProcessed, c.InReleasedPackets, c.OutReleasedPackets, c.InReleasedBytes,
      c.OutReleasedBytes, c.InDropped, c.OutDropped,       c.InDelayed,          c.OutDelayed,
      c.InDuplicated, c.OutDuplicated, c.InReordered,      c.OutReordered,       c.InCorrupted,
      c.OutCorrupted, c.BerBits};
  for (std::size_t i = 0; i < std::size(counted); ++i) EXPECT_EQ(counted[i], 0u) << "counter " << i;
  EXPECT_EQ(c.InCredit, 0);
  EXPECT_EQ(c.OutCredit, 0);
  EXPECT_EQ(c.PreviousDelay, 0);
}

// An engine whose two capture files sit in a temporary directory.
class CaptureTest : public EngineTest {
 protected:
  // Closes the writers while the dir member still exists, so the files are shut before the
  // directory is removed.
  ~CaptureTest() override {
    platform::ScopedLock rate(engine.RateLock);
    engine.CaptureBefore.reset();
    engine.CaptureAfter.reset();
  }

  // Installs the writers under RateLock, the lock this file holds for every other access to them.
  void OpenCaptures() {
    platform::ScopedLock rate(engine.RateLock);
    engine.CaptureBefore = std::make_unique<capture::TLibpcapWriter>(dir.File("before.pcap"), 0, 0);
    engine.CaptureAfter = std::make_unique<capture::TLibpcapWriter>(dir.File("after.pcap"), 0, 0);
  }

  // Closes both writers, which puts every queued frame on disk, and reads the files back.
  std::pair<std::vector<Bytes>, std::vector<Bytes>> CloseCaptures() {
    {
      platform::ScopedLock rate(engine.RateLock);
      engine.CaptureBefore.reset();
      engine.CaptureAfter.reset();
    }
    // Reads the files only after both writers are reset, so their contents are complete.
    return {ReadCapture(dir.File("before.pcap")), ReadCapture(dir.File("after.pcap"))};
  }

  // Declared as a member, so it is destroyed after the destructor body has closed the writers.
  TempDir dir;
};

// --- Direction and filter scope ---------------------------------------------------------------

struct ScopeCase {
  const char* Name;
  // Compared against config direction constants.
  std::int32_t Direction;  // the direction choice
  // Filter scope, written straight into engine.Params.Filter.
  std::uint8_t Scope;
  // Driver flag for the direction the pushed frames travel in.
  std::uint32_t FrameDirection;
  // Whether the case expects the frames to be emulated (and so lost) or to pass untouched.
  bool Emulated;
};

// Lets gtest print a parameter by its case name.
void PrintTo(const ScopeCase& param, std::ostream* out) { *out << param.Name; }

class ScopeTest : public CaptureTest, public ::testing::WithParamInterface<ScopeCase> {};

// Since every emulated frame is lost, each case shows whether the direction choice and filter
// scope let frames in.
TEST_P(ScopeTest, OnlyFramesInDirectionAndScopeAreEmulated) {
  const ScopeCase& param = GetParam();
  settings.Direction = param.Direction;
  // Every emulated frame is lost, so a frame that comes out was not emulated.
  settings.Loss.Enabled = true;
  settings.Loss.Type = config::kAmountFixedNumber;
  settings.Loss.Impact = 1;
  Apply();
  {
    // Changes the filter after Apply, so the protocol is ARP whatever the settings held.
    platform::ScopedLock params(engine.ParamsLock);
    engine.Params.Filter.Scope = param.Scope;
    engine.Params.Filter.Protocol = selection::fpArp;  // none of the IPv4 frames below matches
  }
  OpenCaptures();
  std::vector<Bytes> frames;
  // Ports 2000 to 2005 and payloads of 10 to 15 bytes make each frame distinct.
  for (std::uint16_t i = 0; i < 6; ++i) {
    frames.push_back(TcpFrame(static_cast<std::uint16_t>(2000 + i), 443, 10u + i));
    Push(Packet(param.FrameDirection, frames.back()));
  }
  const SentFrames sent = TakeSent();
  const auto [before, after] = CloseCaptures();
  const bool outgoing = param.FrameDirection == PACKET_FLAG_ON_SEND;
  const auto& way = outgoing ? sent.Out : sent.In;
  // No frame may come out in the opposite direction.
  EXPECT_TRUE((outgoing ? sent.In : sent.Out).empty());
  const auto c = Counters();
  // "After" stays empty in every case: emulated frames are all lost and passed-through frames are
  // not captured.
  EXPECT_TRUE(after.empty());
  // An emulated frame is captured "before", counted as processed and dropped in its own direction,
  // and leaves one effect sample.
  if (param.Emulated) {
    EXPECT_TRUE(way.empty());
    EXPECT_EQ(before, frames);
    EXPECT_EQ(outgoing ? c.OutProcessed : c.InProcessed, frames.size());
    EXPECT_EQ(outgoing ? c.OutDropped : c.InDropped, frames.size());
    EXPECT_EQ(engine.Effects.Count(), static_cast<int>(frames.size()));
  } else {
    ASSERT_EQ(way.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(way[i].Bytes, frames[i]) << i;
      EXPECT_EQ(way[i].Direction, param.FrameDirection) << i;
    }
    EXPECT_TRUE(before.empty());
    ExpectNothingCounted(c);
    EXPECT_EQ(engine.SecondBytesIn.load() + engine.SecondBytesOut.load(), 0u);
    EXPECT_EQ(engine.Effects.Count(), 0);
  }
  EXPECT_TRUE(errors.Texts().empty());
}

// Test names come from each case's Name through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, ScopeTest,
    ::testing::Values(
        ScopeCase{"IncomingOnlyPassesOutgoing", config::kDirectionIncoming, selection::fsEverything,
                  PACKET_FLAG_ON_SEND, false},
        ScopeCase{"IncomingOnlyEmulatesIncoming", config::kDirectionIncoming, selection::fsEverything,
                  PACKET_FLAG_ON_RECEIVE, true},
        ScopeCase{"OutgoingOnlyPassesIncoming", config::kDirectionOutgoing, selection::fsEverything,
                  PACKET_FLAG_ON_RECEIVE, false},
        ScopeCase{"OutgoingOnlyEmulatesOutgoing", config::kDirectionOutgoing, selection::fsEverything,
                  PACKET_FLAG_ON_SEND, true},
        ScopeCase{"EverythingIgnoresTheFilter", config::kDirectionBoth, selection::fsEverything,
                  PACKET_FLAG_ON_SEND, true},
        ScopeCase{"OnlyMatchingPassesUnmatchedOutgoing", config::kDirectionBoth, selection::fsOnlyMatching,
                  PACKET_FLAG_ON_SEND, false},
        ScopeCase{"OnlyMatchingPassesUnmatchedIncoming", config::kDirectionBoth, selection::fsOnlyMatching,
                  PACKET_FLAG_ON_RECEIVE, false},
        ScopeCase{"NotMatchingEmulatesUnmatched", config::kDirectionBoth, selection::fsNotMatching,
                  PACKET_FLAG_ON_RECEIVE, true}),
    [](const ::testing::TestParamInfo<ScopeCase>& param) { return std::string(param.param.Name); });

// --- Port blocking and capture ----------------------------------------------------------------

TEST_F(CaptureTest, BlockedFrameIsCapturedBeforeOnlyCountedAsDroppedAndNotSent) {
  // Blocks port 80 only, so the frame to port 81 passes.
  settings.Blocking.Enabled = true;
  settings.Blocking.PortList = "80";
  Apply();
  OpenCaptures();
  const Bytes blocked = TcpFrame(1025, 80);
  const Bytes passing = TcpFrame(1025, 81);
  Push(Packet(PACKET_FLAG_ON_SEND, blocked));
  Push(Packet(PACKET_FLAG_ON_SEND, passing));
  Push(Packet(PACKET_FLAG_ON_RECEIVE, blocked));
  const SentFrames sent = TakeSent();
  const auto [before, after] = CloseCaptures();

  // "Before" captures all three frames in arrival order, blocked ones in both directions included;
  // "after" holds only the one that was sent.
  EXPECT_EQ(before, (std::vector<Bytes>{blocked, passing, blocked}));
  EXPECT_EQ(after, std::vector<Bytes>{passing});
  ASSERT_EQ(sent.Out.size(), 1u);
  EXPECT_EQ(sent.Out[0].Bytes, passing);
  EXPECT_TRUE(sent.In.empty());
  const auto c = Counters();
  // Each blocked frame is counted as dropped in its own direction.
  EXPECT_EQ(c.OutDropped, 1u);
  EXPECT_EQ(c.InDropped, 1u);
  // Blocked frames never reach the impairments.
  EXPECT_EQ(c.OutProcessed, 1u);
  EXPECT_EQ(c.InProcessed, 0u);
  EXPECT_EQ(c.OutReleasedPackets, 1u);
  EXPECT_EQ(c.InReleasedPackets, 0u);
}

// Direction 3 counts as unknown here: the frame is dropped with one error text, and the next frame
// still goes through.
TEST_F(EngineTest, UnknownDirectionIsReportedAndTheFrameDropped) {
  Apply();
  Push(Packet(3, 60));
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 7));
  const SentFrames sent = TakeSent();
  EXPECT_EQ(Ids(sent.Out), std::vector<int>{7});
  EXPECT_TRUE(sent.In.empty());
  const auto texts = errors.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // The message must carry a source location with a numeric line.
  EXPECT_TRUE(std::regex_match(
      texts[0], std::regex(R"(Unknown device flags received from the driver \(GUI\.MainView, line [0-9]+\))")))
      << texts[0];
  EXPECT_EQ(Counters().OutProcessed, 1u);
}

// --- Loss -------------------------------------------------------------------------------------

TEST_F(EngineTest, FixedNumberLossDropsEveryNthFrameOfEachDirection) {
  // With n = 3 each direction loses frames 3, 6, 9 and 12 and sends the other 8; with n = 1
  // nothing is sent.
  for (int n : {1, 3, 4}) {
    SCOPED_TRACE(n);
    settings.Loss.Enabled = true;
    settings.Loss.Type = config::kAmountFixedNumber;
    settings.Loss.Impact = n;
    Apply();
    {
      platform::ScopedLock rate(engine.RateLock);
      engine.Counters = {};  // as at Start: the count runs from there
    }
    std::vector<int> expectedOut, expectedIn;
    for (int k = 1; k <= 12; ++k) {
      Push(Packet(PACKET_FLAG_ON_SEND, 60, static_cast<std::uint8_t>(k)));
      // Incoming ids start at 101 so the two directions can be told apart.
      Push(Packet(PACKET_FLAG_ON_RECEIVE, 60, static_cast<std::uint8_t>(100 + k)));
      if (k % n != 0) {
        expectedOut.push_back(k);
        expectedIn.push_back(100 + k);
      }
    }
    const SentFrames sent = TakeSent();
    EXPECT_EQ(Ids(sent.Out), expectedOut);
    EXPECT_EQ(Ids(sent.In), expectedIn);
    const auto c = Counters();
    EXPECT_EQ(c.OutDropped, 12u - expectedOut.size());
    EXPECT_EQ(c.InDropped, 12u - expectedIn.size());
  }
}

// BurstLo equals BurstHi, so every burst has one fixed length.
TEST_F(EngineTest, PercentageLossLosesWholeBurstsOfTheFixedLength) {
  struct Case {
    int From, To;  // as entered
    std::size_t Burst;
  };
  for (const Case& k : {Case{2, 2, 2}, Case{3, 3, 3}}) {
    SCOPED_TRACE(k.Burst);
    settings.Loss.Enabled = true;
    settings.Loss.Type = config::kAmountPercentage;
    settings.Loss.Impact = 250;
    settings.Loss.BurstLo = k.From;
    settings.Loss.BurstHi = k.To;
    Apply();
    // Both directions share one burst, so the runs are counted over the frames of both.
    std::vector<std::size_t> runs;
    std::size_t run = 0, lost = 0;
    const int frames = 3000;
    for (int i = 0; i < frames; ++i) {
      // A push counts as lost if either direction's drop counter rose.
      const std::uint64_t droppedBefore = Counters().InDropped + Counters().OutDropped;
      Push(Packet(i % 2 ? PACKET_FLAG_ON_RECEIVE : PACKET_FLAG_ON_SEND, 60));
      if (Counters().InDropped + Counters().OutDropped > droppedBefore) {
        ++run;
        ++lost;
      } else if (run > 0) {
        runs.push_back(run);
        run = 0;
      }
    }
    if (run > 0) runs.push_back(run);  // the last burst may be cut off by the end of the stream
    // More than 50 runs keep the modulo check from passing by chance.
    ASSERT_GT(runs.size(), 50u);
    // Bursts that follow each other merge into one run, so a full run is a multiple of the burst
    // length; the last run is skipped because it may be cut short.
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_EQ(runs[i] % k.Burst, 0u) << "run " << i;
    const SentFrames sent = TakeSent();
    // Every frame that was not lost is sent, in one direction or the other.
    EXPECT_EQ(sent.Out.size() + sent.In.size(), frames - lost);
  }
}

TEST_F(EngineTest, LossValueAtResolutionLosesEveryFrameWhateverTheBurstBounds) {
  struct Case {
    int Resolution, From, To;
  };
  // The bounds include equal, wide, reversed (10 to 3) and very large values; in each case an
  // impact equal to the resolution must lose all frames.
  for (const Case& k : {Case{1000, 1, 1}, Case{1000, 2, 2}, Case{1000, 1, 5}, Case{1000, 3, 10},
                        Case{1000, 1000, 1000}, Case{4294, 1, 1}, Case{4294, 10, 3}, Case{100, 1, 5}}) {
    SCOPED_TRACE(testing::Message() << k.Resolution << " " << k.From << ".." << k.To);
    settings.LossResolution = k.Resolution;
    settings.Loss.Enabled = true;
    settings.Loss.Type = config::kAmountPercentage;
    settings.Loss.Impact = k.Resolution;
    settings.Loss.BurstLo = k.From;
    settings.Loss.BurstHi = k.To;
    Apply();
    {
      // Resets the counters so that each case counts only its own 500 frames.
      platform::ScopedLock rate(engine.RateLock);
      engine.Counters = {};
    }
    // Two outgoing frames to each incoming one.
    for (int i = 0; i < 500; ++i) Push(Packet(i % 3 ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE, 60));
    const auto c = Counters();
    EXPECT_EQ(c.InDropped + c.OutDropped, 500u);
    EXPECT_EQ(c.InReleasedPackets + c.OutReleasedPackets, 0u);
  }
  // Over every case, nothing was sent.
  const SentFrames sent = TakeSent();
  EXPECT_TRUE(sent.Out.empty());
  EXPECT_TRUE(sent.In.empty());
}

// --- Corruption -------------------------------------------------------------------------------

TEST_F(EngineTest, CorruptionFlipsOneBitBelowBit7AndNeverInTheLastByte) {
  settings.Corruption.Enabled = true;
  settings.Corruption.Type = config::kCorruptionPercentage;
  // With an impact of 1000, the test expects every frame to be corrupted.
  settings.Corruption.Impact = 1000;
  Apply();
  const int frames = 300;
  std::uint64_t total = 0;
  // The lengths 1, 2 and 3 exercise the first-byte and last-byte edges.
  for (std::size_t length : {1u, 2u, 3u, 60u, 1514u}) {
    SCOPED_TRACE(length);
    for (int i = 0; i < frames; ++i) Push(Packet(PACKET_FLAG_ON_SEND, length, static_cast<std::uint8_t>(i)));
    total += frames;
    const SentFrames sent = TakeSent();
    ASSERT_EQ(sent.Out.size(), static_cast<std::size_t>(frames));
    std::set<int> bits;
    std::size_t highestOffset = 0;
    for (int i = 0; i < frames; ++i) {
      // Packet is rebuilt from the same length and seed, so it matches the frame that was pushed.
      const auto original = Packet(PACKET_FLAG_ON_SEND, length, static_cast<std::uint8_t>(i));
      const Bytes& out = sent.Out[static_cast<std::size_t>(i)].Bytes;
      ASSERT_EQ(out.size(), length);
      std::vector<std::size_t> changed;
      for (std::size_t b = 0; b < length; ++b)
        if (out[b] != original.Frame[b]) changed.push_back(b);
      ASSERT_EQ(changed.size(), 1u) << "frame " << i;
      const std::size_t offset = changed[0];
      const unsigned flipped = out[offset] ^ original.Frame[offset];
      // flipped & (flipped − 1) is zero only for a single set bit: 0x08 & 0x07 = 0, but 0x0C &
      // 0x0B = 0x08.
      ASSERT_EQ(flipped & (flipped - 1), 0u) << "more than one bit in frame " << i;
      EXPECT_LT(flipped, 0x80u) << "bit 7 changed in frame " << i;
      // A one-byte frame has only its last byte, and that byte is the one flipped.
      if (length == 1) {
        EXPECT_EQ(offset, 0u);
      } else {
        EXPECT_LT(offset, length - 1) << "last byte changed in frame " << i;
      }
      for (int bit = 0; bit < 8; ++bit)
        if (flipped == (1u << bit)) bits.insert(bit);
      highestOffset = std::max(highestOffset, offset);
    }
    // The draws reach every bit below 7 and, on short frames, the byte before the last.
    EXPECT_EQ(bits.size(), 7u);
    if (length <= 3) {
      // The highest offset is the byte before the last: 0 for 2 bytes, 1 for 3 bytes, and 0 for a
      // single byte.
      EXPECT_EQ(highestOffset, length == 1 ? 0 : length - 2);
    }
  }
  // OutCorrupted counts every frame of every length.
  EXPECT_EQ(Counters().OutCorrupted, total);
}

// Pushes one frame and answers whether it was counted as corrupted.
class CorruptionTest : public EngineTest {
 protected:
  // Reads OutCorrupted before and after one outgoing push.
  bool PushCorrupted(std::size_t length) {
    const std::uint64_t before = Counters().OutCorrupted;
    Push(Packet(PACKET_FLAG_ON_SEND, length));
    return Counters().OutCorrupted > before;
  }
};

TEST_F(CorruptionTest, BitErrorRatioCorruptsOnceEnoughBitsHavePassed) {
  struct Case {
    const char* Ratio;
    int Period;  // with 1500-byte frames, 12000 bits each
  };
  // 1e-5 means one error per 100000 bits, which takes 9 frames of 12000 bits (108000). The bit
  // count restarts after each error, so frames 9, 18 and 27 are hit. 1e-4 hits every frame, 5e-5
  // every second frame, and 1E-6, with an upper-case E, every 84th frame.
  for (const Case& k : {Case{"1e-5", 9}, Case{"1e-4", 1}, Case{"5e-5", 2}, Case{"1E-6", 84}}) {
    SCOPED_TRACE(k.Ratio);
    settings.Corruption.Enabled = true;
    settings.Corruption.Type = config::kCorruptionBitErrorRatio;
    settings.Corruption.BerValue = k.Ratio;
    Apply();
    {
      platform::ScopedLock rate(engine.RateLock);
      // Resets the counters between ratios so each starts at zero.
      engine.Counters = {};
    }
    std::vector<int> corrupted, expected;
    for (int frame = 1; frame <= 3 * k.Period; ++frame) {
      if (PushCorrupted(1500)) corrupted.push_back(frame);
      if (frame % k.Period == 0) expected.push_back(frame);
    }
    EXPECT_EQ(corrupted, expected);
  }
}

TEST_F(CorruptionTest, BitErrorRateCorruptsTheFirstFramesOfEachSecondUpToItsAllowance) {
  struct Case {
    const char* Count;
    std::int32_t Unit;
    int Seconds, FramesPerSecond;
    std::vector<std::pair<int, int>> Expected;  // (second, frame within it) of corrupted frames
  };
  // Ten per second hits frames 0 to 9 of each second. One per minute hits the first frame of
  // seconds 60, 120 and 180. Two per hour hits seconds 1800 and 3600.
  const std::vector<Case> cases = {
      {"10", config::kBerPerSecond, 2, 15,
       {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9},
        {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}, {2, 9}}},
      {"1", config::kBerPerMinute, 180, 2, {{60, 0}, {120, 0}, {180, 0}}},
      {"2", config::kBerPerHour, 3600, 1, {{1800, 0}, {3600, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.Count << " per unit " << k.Unit);
    settings.Corruption.Enabled = true;
    settings.Corruption.Type = config::kCorruptionBitErrorRate;
    settings.Corruption.BerValue = k.Count;
    settings.Corruption.BerUnit = k.Unit;
    Apply();
    {
      platform::ScopedLock rate(engine.RateLock);
      engine.Counters = {};
    }
    // Before the helper's first tick the clock stands at 0 seconds: no error is due.
    EXPECT_FALSE(PushCorrupted(100));
    std::vector<std::pair<int, int>> corrupted;
    for (int second = 1; second <= k.Seconds; ++second) {
      // Each call is one second tick of the clock the rate works from.
      engine::AdvanceBerClock(engine);
      for (int frame = 0; frame < k.FramesPerSecond; ++frame)
        if (PushCorrupted(100)) corrupted.emplace_back(second, frame);
    }
    EXPECT_EQ(corrupted, k.Expected);
  }
}

// --- Reordering and duplication ---------------------------------------------------------------

class ReorderingTest : public EngineTest {
 protected:
  // Apply runs last, so the gap and impact take effect together.
  void EnableReordering(int value, int gap) {
    settings.Reordering.Enabled = true;
    settings.Reordering.Impact = value;
    settings.Reordering.Gap = gap;
    Apply();
  }
  // Keeps reordering on but selects no further frame.
  void HoldNoMore() {
    platform::ScopedLock params(engine.ParamsLock);
    // Zero selects no frame, while frames already held still count down their gap.
    engine.Params.ReorderingValue = 0;
  }
};

TEST_F(ReorderingTest, HeldFrameLeavesAfterGapFramesOfItsOwnDirection) {
  struct Case {
    int Gap;
    std::vector<int> Out;
  };
  // Frame 1 is held until gap outgoing frames have left: with gap 3 it leaves after 2, 3 and 4.
  for (const Case& k : {Case{1, {2, 1, 3, 4, 5}}, Case{3, {2, 3, 4, 1, 5}}, Case{4, {2, 3, 4, 5, 1}}}) {
    SCOPED_TRACE(k.Gap);
    EnableReordering(1000, k.Gap);
    Push(Packet(PACKET_FLAG_ON_SEND, 60, 1));
    HoldNoMore();
    for (int i = 2; i <= 5; ++i) {
      // Incoming frames in between do not count for an outgoing held frame.
      Push(Packet(PACKET_FLAG_ON_RECEIVE, 60, static_cast<std::uint8_t>(100 + i)));
      Push(Packet(PACKET_FLAG_ON_SEND, 60, static_cast<std::uint8_t>(i)));
    }
    const SentFrames sent = TakeSent();
    EXPECT_EQ(Ids(sent.Out), k.Out);
    // Incoming frames pass in order and unheld.
    EXPECT_EQ(Ids(sent.In), (std::vector<int>{102, 103, 104, 105}));
  }
  // One frame held in each of the three cases; the counters are not reset between them.
  EXPECT_EQ(Counters().OutReordered, 3u);
  EXPECT_EQ(Counters().InReordered, 0u);
}

TEST_F(ReorderingTest, SelectingEveryFrameHoldsAllUntilDisabledWhichDiscardsThem) {
  // Both 999 and 1000 select every frame here.
  for (int value : {999, 1000}) {
    SCOPED_TRACE(value);
    EnableReordering(value, 2);
    {
      platform::ScopedLock rate(engine.RateLock);
      engine.Counters = {};
    }
    for (int i = 1; i <= 5; ++i) {
      Push(Packet(PACKET_FLAG_ON_SEND, 60, static_cast<std::uint8_t>(i)));
      Push(Packet(PACKET_FLAG_ON_RECEIVE, 60, static_cast<std::uint8_t>(10 + i)));
    }
    SentFrames sent = TakeSent();
    EXPECT_TRUE(sent.Out.empty());
    EXPECT_TRUE(sent.In.empty());
    auto c = Counters();
    EXPECT_EQ(c.OutReordered, 5u);
    EXPECT_EQ(c.InReordered, 5u);

    // Turning reordering off, applied only to that part, throws away the ten held frames: they are
    // never sent and are not counted again.
    settings.Reordering.Enabled = false;
    Apply(engine::ssReordering);
    Push(Packet(PACKET_FLAG_ON_SEND, 60, 50));
    Push(Packet(PACKET_FLAG_ON_RECEIVE, 60, 60));
    Push(Packet(PACKET_FLAG_ON_SEND, 60, 51));
    sent = TakeSent();
    EXPECT_EQ(Ids(sent.Out), (std::vector<int>{50, 51}));
    EXPECT_EQ(Ids(sent.In), std::vector<int>{60});
    c = Counters();
    EXPECT_EQ(c.OutReleasedPackets, 2u);
    EXPECT_EQ(c.InReleasedPackets, 1u);
    EXPECT_EQ(c.OutReordered, 5u);
    // Reads the reorder queues under RateLock.
    platform::ScopedLock rate(engine.RateLock);
    EXPECT_TRUE(engine.ReorderQueueOut->Empty());
    EXPECT_TRUE(engine.ReorderQueueIn->Empty());
  }
}

TEST_F(ReorderingTest, FrameChosenWhileTheReorderQueueIsFullGoesOnInOrder) {
  // The reorder queues are recreated with 10 slots before reordering is enabled.
  RecreateQueues(10);
  EnableReordering(1000, 5);
  for (int i = 1; i <= 12; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 60, static_cast<std::uint8_t>(i)));
  const SentFrames sent = TakeSent();
  // Frames 1 to 10 fill the queue and stay held; frames 11 and 12 find it full and go on in order.
  EXPECT_EQ(Ids(sent.Out), (std::vector<int>{11, 12}));
  EXPECT_EQ(Counters().OutReordered, 10u);
}

TEST_F(ReorderingTest, FrameChosenForDuplicationAndReorderingIsSentOnce) {
  settings.Duplication.Enabled = true;
  settings.Duplication.Type = config::kAmountFixedNumber;
  settings.Duplication.Impact = 1;
  EnableReordering(1000, 1);
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 1));
  {
    // Stops new choices, so frame 2 only serves to count down frame 1's gap.
    platform::ScopedLock params(engine.ParamsLock);
    engine.Params.ReorderingValue = 0;
    engine.Params.DuplicationEnabled = false;
  }
  Push(Packet(PACKET_FLAG_ON_SEND, 60, 2));
  const SentFrames sent = TakeSent();
  // Frame 1 comes out once, after frame 2, although it was counted as duplicated.
  EXPECT_EQ(Ids(sent.Out), (std::vector<int>{2, 1}));
  const auto c = Counters();
  EXPECT_EQ(c.OutDuplicated, 1u);
  EXPECT_EQ(c.OutReordered, 1u);
  EXPECT_EQ(c.OutReleasedPackets, 2u);
  engine::TEffectRing::Snapshot samples;
  ASSERT_EQ(engine.Effects.TakeSnapshot(samples), 2);
  // The second entry of the snapshot carries both flags.
  EXPECT_EQ(samples[1], engine::kEffectDuplicated | engine::kEffectReordered);
}

TEST_F(EngineTest, DuplicatedBridgeFrameCountsBothCopiesInItsOwnDirection) {
  // A transit frame entering through the emulated adapter is incoming and leaves through the other
  // adapter; the copy must not take the direction the first copy was sent with.
  settings.Duplication.Enabled = true;
  settings.Duplication.Type = config::kAmountFixedNumber;
  settings.Duplication.Impact = 1;
  Apply();
  // The frame is incoming but takes the route to the adapter, so it leaves as an outgoing send.
  Push(Packet(PACKET_FLAG_ON_RECEIVE, 80, 9), engine::TForwardRoute::ToAdapter);
  const SentFrames sent = TakeSent();
  ASSERT_EQ(Ids(sent.Out), (std::vector<int>{9, 9}));
  EXPECT_EQ(sent.Out[0].Direction, PACKET_FLAG_ON_SEND);
  EXPECT_EQ(sent.Out[1].Direction, PACKET_FLAG_ON_SEND);
  EXPECT_TRUE(sent.In.empty());
  const auto c = Counters();
  EXPECT_EQ(c.InProcessed, 1u);
  EXPECT_EQ(c.InDuplicated, 1u);
  EXPECT_EQ(c.InReleasedPackets, 2u);
  // 2 × 80 = 160 bytes, counted on the incoming side, as is SecondBytesIn.
  EXPECT_EQ(c.InReleasedBytes, 160u);
  EXPECT_EQ(c.OutReleasedPackets, 0u);
  EXPECT_EQ(engine.SecondBytesIn.load(), 160u);
  EXPECT_EQ(engine.SecondBytesOut.load(), 0u);
}

// --- Effect samples ---------------------------------------------------------------------------

TEST_F(EngineTest, EffectSampleHoldsTheDelayAndTheFlagsOfWhatHappened) {
  struct Case {
    const char* Name;
    std::function<void(config::TEmulationSettings&)> Setup;
    std::uint32_t Expected;
  };
  // Impact 100 with DelayFrom in ms, so every frame gets exactly that delay.
  const auto fixedDelay = [](config::TEmulationSettings& s, int ms) {
    s.Latency.Enabled = true;
    s.Latency.Kind = config::kLatencyFixed;
    s.Latency.Impact = 100;
    s.Latency.DelayFrom = ms;
  };
  // Each sample keeps the delay in ms in the upper 16 bits and the effect flags in the lower bits.
  const std::vector<Case> cases = {
      {"nothing", [](config::TEmulationSettings&) {}, 0},
      {"delayed and lost",
       [&](config::TEmulationSettings& s) {
         fixedDelay(s, 300);
         s.Loss.Enabled = true;
         s.Loss.Type = config::kAmountFixedNumber;
         s.Loss.Impact = 1;
       },
       (300u << 16) | engine::kEffectLost},
      {"corrupted and duplicated",
       [](config::TEmulationSettings& s) {
         s.Corruption.Enabled = true;
         s.Corruption.Impact = 1000;
         s.Duplication.Enabled = true;
         s.Duplication.Type = config::kAmountFixedNumber;
         s.Duplication.Impact = 1;
       },
       engine::kEffectCorrupted | engine::kEffectDuplicated},
      {"delayed and reordered",
       [&](config::TEmulationSettings& s) {
         // 60000 ms still fits in 16 bits.
         fixedDelay(s, 60000);
         s.Reordering.Enabled = true;
         s.Reordering.Impact = 1000;
       },
       (60000u << 16) | engine::kEffectReordered},
      {"delay beyond 16 bits keeps its low bits", [&](config::TEmulationSettings& s) { fixedDelay(s, 70000); },
       (70000u & 0xFFFF) << 16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    // Starts each case from default settings, so no earlier case's impairment carries over.
    settings = config::TEmulationSettings{};
    k.Setup(settings);
    Apply();
    const int before = engine.Effects.Count();
    Push(Packet(PACKET_FLAG_ON_SEND, 60));
    // Moves the clock past the delay so the release below lets the frame go.
    clock.Advance(std::chrono::milliseconds(settings.Latency.Enabled ? settings.Latency.DelayFrom : 0));
    engine::ReleaseLatencyQueue(engine);
    engine::TEffectRing::Snapshot samples;
    // One frame adds exactly one sample, even when it is duplicated or lost.
    ASSERT_EQ(engine.Effects.TakeSnapshot(samples), before + 1);
    EXPECT_EQ(samples[0], k.Expected) << std::hex << samples[0];
  }
}

}  // namespace
}  // namespace engine_test
