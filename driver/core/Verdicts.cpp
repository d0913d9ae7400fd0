/*
 * Turns an adapter's mode bits and the static filter table into one frame's verdict, once for
 * sending and once for receiving. The filters are consulted only when the mode redirects or
 * listens in that direction. A filter's Pass or Drop then settles the frame, while Redirect or no
 * match falls through to the mode bits in a fixed order of priority.
 */
#include "driver/core/Verdicts.h"

#include <algorithm>
#include <optional>

namespace driver {

namespace {

// Pass and drop are final; a redirect by the filter or no match leaves the decision to the mode.
std::optional<Verdict> FilterVerdict(wire::AdapterHandle adapter, const FrameRef& frame, std::int32_t& filterIndex,
                                     StaticClassifier& filters) noexcept {
  const Classification match = filters.Classify(adapter, frame);
  // The index is recorded for Redirect as well, so the caller learns which filter matched even
  // when the mode makes the decision.
  if (match.Action != FilterAction::NoMatch) filterIndex = match.Index;
  switch (match.Action) {
    case FilterAction::Pass:
      return Verdict::Pass;
    case FilterAction::Drop:
      return Verdict::Drop;
    case FilterAction::NoMatch:
    case FilterAction::Redirect:
      break;
  }
  return std::nullopt;
}

bool IsForeignUnicast(const FrameRef& frame, const MacAddress& own) noexcept {
  if (frame.Bytes.size() < own.size()) return false;
  // Bit 0 of the first destination byte is the group bit: 01:00:5e:... is multicast and never
  // foreign. A frame shorter than an address is never foreign either.
  const bool unicast = (frame.Bytes[0] & 0x01) == 0;
  return unicast && !std::equal(own.begin(), own.end(), frame.Bytes.begin());
}

}  // namespace

Verdict DecideSend(std::uint32_t mode, wire::AdapterHandle adapter, const FrameRef& frame, std::int32_t& filterIndex,
                   StaticClassifier& filters) noexcept {
  if (mode & (MODE_SEND_REDIRECT | MODE_SEND_LISTEN)) {
    if (const auto verdict = FilterVerdict(adapter, frame, filterIndex, filters)) return *verdict;
  }
  if (mode & MODE_SEND_REDIRECT) return Verdict::Redirect;
  if (mode & MODE_SEND_LISTEN) return Verdict::Listen;
  return Verdict::Pass;
}

Verdict DecideReceive(std::uint32_t mode, wire::AdapterHandle adapter, const FrameRef& frame, const MacAddress& own,
                      std::int32_t& filterIndex, StaticClassifier& filters) noexcept {
  if (mode & (MODE_RECV_REDIRECT | MODE_RECV_LISTEN)) {
    if (const auto verdict = FilterVerdict(adapter, frame, filterIndex, filters)) return *verdict;
  }
  if (mode & MODE_RECV_REDIRECT) return Verdict::Redirect;
  // Redirect is checked first, so with both redirect and foreign set, every frame comes back as
  // Redirect and RedirectForeign never appears.
  if ((mode & MODE_RECV_FOREIGN) && IsForeignUnicast(frame, own)) return Verdict::RedirectForeign;
  if (mode & MODE_RECV_LISTEN) return Verdict::Listen;
  return Verdict::Pass;
}

}  // namespace driver
