/*
 * Table-driven tests of DecideSend and DecideReceive. These combine an adapter's mode flags, the
 * frame's direction and destination, and a static filter's answer into one verdict. OneFilter
 * stands in for the filter table: it gives one fixed action for every frame and counts how often
 * it is asked, so each case can tell whether the decision consulted the filters. Each case puts
 * the destination in the packet's first six bytes, then checks both the verdict and the filter
 * index the decision writes back.
 */
#include "driver/core/Verdicts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FakeDataPlane.h"

namespace {

using driver::FilterAction;
using driver::Verdict;
using drivertest::kBroadcast;
using drivertest::kForeignAddress;
using drivertest::kMulticast;
using drivertest::kOwnAddress;

// A static filter table whose every frame matches one filter.
class OneFilter final : public driver::StaticClassifier {
 public:
  explicit OneFilter(FilterAction action) : action_(action) {}
  // Reports index 7 for any action except NoMatch, which reports -1. A matched filter therefore
  // shows up in the index the decision writes back. `calls` counts each consultation.
  driver::Classification Classify(wire::AdapterHandle, const driver::FrameRef&) noexcept override {
    ++calls;
    return {action_, action_ == FilterAction::NoMatch ? -1 : 7};
  }
  int calls = 0;

 private:
  FilterAction action_;
};

// One row of the table. `outgoing` selects DecideSend when true and DecideReceive when false.
// `filter` is what OneFilter answers if it is asked.
struct VerdictCase {
  std::uint32_t mode;
  bool outgoing;
  driver::MacAddress destination;
  FilterAction filter;
  Verdict expected;
};

// Builds a failure label from the mode, the direction, the first and last destination bytes, and
// the filter's name. The names are indexed by FilterAction's integer value, so they must stay in
// the enum's order.
std::string Describe(const VerdictCase& c) {
  const char* filters[] = {"no match", "pass", "drop", "redirect"};
  return "mode " + std::to_string(c.mode) + (c.outgoing ? " out" : " in") + " to " +
         std::to_string(c.destination[0]) + ":.." + std::to_string(c.destination[5]) + " filter " +
         filters[static_cast<int>(c.filter)];
}

constexpr auto kNone = FilterAction::NoMatch;
// Short names for the mode flags keep the rows readable. Rows combine them with |.
constexpr std::uint32_t SR = driver::MODE_SEND_REDIRECT, RR = driver::MODE_RECV_REDIRECT,
                        SL = driver::MODE_SEND_LISTEN, RL = driver::MODE_RECV_LISTEN,
                        RF = driver::MODE_RECV_FOREIGN;

// Example readings: under SR a sent frame redirects unless the filter says pass or drop, while
// under SL a filter's redirect still yields Listen. With SR|SL, Redirect wins over Listen. RF
// alone redirects only received unicast frames for another station and skips the filters, but
// RF|RL asks them, so a filter's Pass gives Pass. RF|RR yields Redirect.
const VerdictCase kCases[] = {
    {0, true, kForeignAddress, kNone, Verdict::Pass},
    {0, false, kForeignAddress, kNone, Verdict::Pass},
    // Send redirect, with the filter's say.
    {SR, true, kForeignAddress, kNone, Verdict::Redirect},
    {SR, true, kForeignAddress, FilterAction::Pass, Verdict::Pass},
    {SR, true, kForeignAddress, FilterAction::Drop, Verdict::Drop},
    {SR, true, kForeignAddress, FilterAction::Redirect, Verdict::Redirect},
    {SR, false, kOwnAddress, kNone, Verdict::Pass},
    // Receive redirect.
    {RR, false, kOwnAddress, kNone, Verdict::Redirect},
    {RR, false, kOwnAddress, FilterAction::Pass, Verdict::Pass},
    {RR, false, kOwnAddress, FilterAction::Drop, Verdict::Drop},
    {RR, false, kOwnAddress, FilterAction::Redirect, Verdict::Redirect},
    {RR, true, kForeignAddress, FilterAction::Drop, Verdict::Pass},
    {SR | RR, true, kForeignAddress, kNone, Verdict::Redirect},
    {SR | RR, false, kOwnAddress, kNone, Verdict::Redirect},
    // Listen.
    {SL, true, kForeignAddress, kNone, Verdict::Listen},
    {SL, true, kForeignAddress, FilterAction::Drop, Verdict::Drop},
    {SL, true, kForeignAddress, FilterAction::Redirect, Verdict::Listen},
    {SL, false, kOwnAddress, kNone, Verdict::Pass},
    {RL, false, kOwnAddress, kNone, Verdict::Listen},
    {RL, false, kOwnAddress, FilterAction::Pass, Verdict::Pass},
    {RL, true, kForeignAddress, kNone, Verdict::Pass},
    {SR | SL, true, kForeignAddress, kNone, Verdict::Redirect},
    {RR | RL, false, kOwnAddress, kNone, Verdict::Redirect},
    // Foreign unicast: only unicast frames for another station.
    {RF, false, kForeignAddress, kNone, Verdict::RedirectForeign},
    {RF, false, kOwnAddress, kNone, Verdict::Pass},
    {RF, false, kBroadcast, kNone, Verdict::Pass},
    {RF, false, kMulticast, kNone, Verdict::Pass},
    {RF, false, kForeignAddress, FilterAction::Drop, Verdict::RedirectForeign},  // filters not asked
    {RF, true, kForeignAddress, kNone, Verdict::Pass},
    {RF | RL, false, kForeignAddress, kNone, Verdict::RedirectForeign},
    {RF | RL, false, kOwnAddress, kNone, Verdict::Listen},
    {RF | RL, false, kForeignAddress, FilterAction::Pass, Verdict::Pass},
    {RF | RR, false, kForeignAddress, kNone, Verdict::Redirect},
};

TEST(Verdicts, EachModeDecidesAsItsFlagsSay) {
  for (const VerdictCase& c : kCases) {
    OneFilter filters(c.filter);
    // The packet is zeroed, has no static filter index, and is 60 bytes long. Its only content is
    // the destination address at the start of the frame.
    wire::PacketBuffer packet{};
    packet.StaticFilterIndex = -1;
    packet.Length = 60;
    std::memcpy(packet.Frame, c.destination.data(), c.destination.size());
    // The index starts at -1, so a decision that leaves it alone can be told apart from one that
    // records filter 7.
    std::int32_t index = -1;
    const Verdict verdict = c.outgoing
                                ? driver::DecideSend(c.mode, 1, driver::RefOf(packet), index, filters)
                                : driver::DecideReceive(c.mode, 1, driver::RefOf(packet), kOwnAddress, index, filters);
    EXPECT_EQ(verdict, c.expected) << Describe(c);
    // The index records the filter whenever one was asked and matched.
    const bool asked = filters.calls > 0;
    EXPECT_EQ(index, asked && c.filter != kNone ? 7 : -1) << Describe(c);
  }
}

// Under RF, a 5-byte frame cannot hold the whole 6-byte destination, so it passes. At exactly 6
// bytes the same address counts as foreign.
TEST(Verdicts, RuntFramesAreNeverForeign) {
  driver::NoStaticFilters filters;
  wire::PacketBuffer packet{};
  std::int32_t index = -1;
  std::memcpy(packet.Frame, kForeignAddress.data(), 6);
  packet.Length = 5;
  EXPECT_EQ(driver::DecideReceive(RF, 1, driver::RefOf(packet), kOwnAddress, index, filters), Verdict::Pass);
  packet.Length = 6;
  EXPECT_EQ(driver::DecideReceive(RF, 1, driver::RefOf(packet), kOwnAddress, index, filters), Verdict::RedirectForeign);
}

}  // namespace
