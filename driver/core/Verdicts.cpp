#include "driver/core/Verdicts.h"

#include <algorithm>
#include <optional>

namespace driver {

namespace {

// Pass and drop are final; a redirect by the filter or no match leaves the decision to the mode.
std::optional<Verdict> FilterVerdict(wire::AdapterHandle adapter, wire::PacketBuffer& packet,
                                     StaticClassifier& filters) noexcept {
  const Classification match = filters.Classify(adapter, packet);
  if (match.Action != FilterAction::NoMatch) packet.StaticFilterIndex = match.Index;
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

bool IsForeignUnicast(const wire::PacketBuffer& packet, const MacAddress& own) noexcept {
  if (packet.Length < own.size()) return false;
  const bool unicast = (packet.Frame[0] & 0x01) == 0;
  return unicast && !std::equal(own.begin(), own.end(), packet.Frame);
}

}  // namespace

Verdict DecideSend(std::uint32_t mode, wire::AdapterHandle adapter, wire::PacketBuffer& packet,
                   StaticClassifier& filters) noexcept {
  if (mode & (MODE_SEND_REDIRECT | MODE_SEND_LISTEN)) {
    if (const auto verdict = FilterVerdict(adapter, packet, filters)) return *verdict;
  }
  if (mode & MODE_SEND_REDIRECT) return Verdict::Redirect;
  if (mode & MODE_SEND_LISTEN) return Verdict::Listen;
  return Verdict::Pass;
}

Verdict DecideReceive(std::uint32_t mode, wire::AdapterHandle adapter, wire::PacketBuffer& packet,
                      const MacAddress& own, StaticClassifier& filters) noexcept {
  if (mode & (MODE_RECV_REDIRECT | MODE_RECV_LISTEN)) {
    if (const auto verdict = FilterVerdict(adapter, packet, filters)) return *verdict;
  }
  if (mode & MODE_RECV_REDIRECT) return Verdict::Redirect;
  if ((mode & MODE_RECV_FOREIGN) && IsForeignUnicast(packet, own)) return Verdict::RedirectForeign;
  if (mode & MODE_RECV_LISTEN) return Verdict::Listen;
  return Verdict::Pass;
}

}  // namespace driver
