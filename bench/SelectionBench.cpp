/*
 * Times three selection paths with Google Benchmark: a traffic filter matching a frame, a
 * port-blocking check on a frame, and parsing a port list text. Each benchmark sets up its
 * configuration and frame once, checks beforehand that the frame gets the expected answer
 * (skipping with an error otherwise), and times only the call inside the loop, where DoNotOptimize
 * keeps the result from being discarded.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "selection/PortBlocking.h"
#include "selection/TrafficFilter.h"
#include "tests/selection/FrameBuilder.h"

namespace {

using namespace selection;

// "IPv4 TCP", source "Whole IP range", destination "Port list" of five ports, direction "Both",
// and a frame that only the reverse test matches: the longest path through MatchFrame.
void BM_MatchFrame(benchmark::State& state) {
  TGroupList groups;
  TLocalAddresses local;
  TTrafficFilter filter;
  ResetFilter(filter);
  filter.Groups = &groups;
  filter.Scope = fsOnlyMatching;
  filter.Protocol = fpIPv4Tcp;
  filter.Source.AddressKind = akIPRange;
  filter.Source.Address1 = TIPAddr::Create(TextToIPv4("10.77.0.0"));
  filter.Source.Address2 = TIPAddr::Create(TextToIPv4("10.77.0.255"));
  filter.Destination.PortKind = pkList;
  filter.Destination.Ports = {22, 80, 443, 8080, 8443};

  testing_frames::FrameLayout layout;
  layout.src = "10.77.1.5";
  layout.srcPort = 443;
  layout.dst = "10.77.0.10";
  layout.dstPort = 40000;
  const auto frame = testing_frames::Build(layout);
  if (filter.MatchFrame(frame, false, local) || !filter.MatchFrame(frame, true, local))
    state.SkipWithError("the frame must match by the reverse test only");

  for (auto _ : state) {
    bool match = filter.MatchFrame(frame, true, local);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_MatchFrame);

void BM_IsBlocked(benchmark::State& state) {
  TPortBlocking blocking;
  blocking.Enabled = true;
  blocking.SetPortListText(
      "20, 21, 22, 23, 25, 53, 67-69, 110, 119, 123, 135-139, u161, u162, t389, t445, 465, 587, 993, "
      "995, 3389");
  testing_frames::FrameLayout layout;
  layout.srcPort = 49152;
  layout.dstPort = 8080;
  const auto frame = testing_frames::Build(layout);
  // Neither 49152 nor 8080 appears in the list, so each timed call walks the whole check without a
  // hit.
  if (blocking.IsBlocked(frame.data(), frame.size())) state.SkipWithError("the frame must not be blocked");

  for (auto _ : state) {
    bool blocked = blocking.IsBlocked(frame.data(), frame.size());
    benchmark::DoNotOptimize(blocked);
  }
}
BENCHMARK(BM_IsBlocked);

// The hostile list: the widest range over and over. Its cost must grow with the text alone.
void BM_SetPortListTextWideRanges(benchmark::State& state) {
  // Each "1-65535," entry is eight characters, so 8 << 10 = 8192 bytes gives 1024 entries plus the
  // closing one without a comma, 1025 ranges.
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "1-65535,";
  text += "1-65535";
  TPortBlocking blocking;
  for (auto _ : state) {
    blocking.SetPortListText(text);
    benchmark::DoNotOptimize(blocking.PortList);
  }
  // Throughput is reported per byte of list text, so the two sizes should show the same rate if
  // the cost grows with the text alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SetPortListTextWideRanges)->Arg(8 << 10)->Arg(400 << 10);

}  // namespace

BENCHMARK_MAIN();
