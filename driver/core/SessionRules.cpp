/*
 * Decides two things about a request before it runs: whether it is refused because of the adapter
 * it names, and whether a change to the static filter table touches adapters that other sessions
 * own. RefusedOnAdapter looks up the adapter named by the handle at the start of the input and
 * checks it against the calling session or the data plane. FilterChangeReachesOthers reads the
 * adapters named by the incoming filter records and by the current table. It must therefore run
 * before the change is applied, since an old table or a removed position can only be read while it
 * is still there.
 */
#include <algorithm>
#include <cstddef>
#include <vector>

#include "driver/core/AdapterTable.h"
#include "wire/ControlCodes.h"
#include "driver/core/DataPlane.h"
#include "driver/core/RecordBytes.h"
#include "driver/core/Requests.h"
#include "driver/core/StaticFilters.h"

namespace driver {

namespace {

// The adapter handle opens the input of every request this file checks per adapter.
constexpr std::size_t kHandleField = sizeof(wire::AdapterHandle);
constexpr std::size_t kFilterRecord = sizeof(wire::StaticFilter);
// Where the records of a whole table start, after its count field.
constexpr std::size_t kTableRecordsAt = offsetof(wire::StaticFilterTable, Filters);
constexpr std::size_t kAdapterField = offsetof(wire::StaticFilter, Adapter);

// Requests that take or change what an adapter's owner holds: its frames, its queue, its events,
// its receive filter.
bool OwnersOnly(std::uint32_t code) {
  switch (code) {
    case wire::IOCTL_TSRDRV_READ_PACKET:
    case wire::IOCTL_TSRDRV_READ_BATCH:
    case wire::IOCTL_TSRDRV_FLUSH_QUEUE:
    case wire::IOCTL_TSRDRV_SET_PACKET_EVENT:
    case wire::IOCTL_TSRDRV_SET_FILTER_CHANGE_EVENT:
    case wire::IOCTL_TSRDRV_SET_OID:
      return true;
    default:
      return false;
  }
}

// Requests that hand frames up to the protocols; the adapter must be one the data plane indicates
// to.
bool IndicatesUp(std::uint32_t code) {
  return code == wire::IOCTL_TSRDRV_SEND_TO_PROTOCOLS || code == wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS;
}

// The adapters named by the filter records a change brings in (the new table, or the one filter
// added), or by the filters it takes out (the old table, or the removed one).
std::vector<wire::AdapterHandle> AdaptersChanged(DriverParts& parts, std::uint32_t code, const RequestArgs& args) {
  std::vector<wire::AdapterHandle> changed;
  // A record cut off by the end of the input names no adapter and is skipped.
  const auto recordAt = [&](std::size_t offset) {
    if (args.Input.size() >= offset + kFilterRecord)
      changed.push_back(LoadField<wire::AdapterHandle>(args.Input, offset + kAdapterField));
  };
  switch (code) {
    case wire::IOCTL_TSRDRV_SET_FILTER_TABLE: {
      if (args.Input.size() >= kTableRecordsAt) {
        // The stated count is trusted only as far as whole records fit. For example, a count of 5
        // over room for 2.5 records reads just 2.
        const std::size_t count = LoadField<std::uint32_t>(args.Input, 0);
        for (std::size_t i = 0; i < count && kTableRecordsAt + (i + 1) * kFilterRecord <= args.Input.size(); ++i)
          recordAt(kTableRecordsAt + i * kFilterRecord);
      }
      // The filters being replaced are added too, since an adapter that loses its filters is
      // changed as well.
      const auto old = parts.Filters.NamedAdapters();
      changed.insert(changed.end(), old.begin(), old.end());
      break;
    }
    case wire::IOCTL_TSRDRV_RESET_FILTER_TABLE:
      changed = parts.Filters.NamedAdapters();
      break;
    case wire::IOCTL_TSRDRV_ADD_FILTER_FRONT:
    case wire::IOCTL_TSRDRV_ADD_FILTER_BACK:
      recordAt(0);
      break;
    case wire::IOCTL_TSRDRV_INSERT_FILTER:
      // An inserted filter's record follows the 32-bit position it goes to.
      recordAt(sizeof(std::uint32_t));
      break;
    case wire::IOCTL_TSRDRV_REMOVE_FILTER:
      if (args.Input.size() >= sizeof(std::uint32_t)) {
        const auto named = parts.Filters.NamedAdapters();
        // The index refers to the current table, whose order NamedAdapters keeps; an index past
        // its end adds nothing.
        const auto index = LoadField<std::uint32_t>(args.Input, 0);
        if (index < named.size()) changed.push_back(named[index]);
      }
      break;
    default:
      break;
  }
  return changed;
}

}  // namespace

// nullopt leaves the request to run; only the two request groups above, with a whole handle, are
// checked.
std::optional<RequestResult> RefusedOnAdapter(DriverParts& parts, std::uint32_t code, const RequestArgs& args) {
  const bool ownersOnly = OwnersOnly(code);
  if ((!ownersOnly && !IndicatesUp(code)) || args.Input.size() < kHandleField) return std::nullopt;
  // An unknown or stopped adapter is left to the request itself to refuse.
  const AdapterRef adapter = FindNamed(parts, args);
  if (!adapter) return std::nullopt;
  // A session that does not hold the adapter open gets the same answer as a malformed record.
  if (ownersOnly && !adapter->OpenTo(args.Session)) return kRequestFailed;
  if (!ownersOnly && !parts.Plane.IndicatesToProtocols(*adapter)) return RequestResult{wire::STATUS_NOT_SUPPORTED, 0};
  return std::nullopt;
}

bool ChangesFilterTable(std::uint32_t code) {
  switch (code) {
    case wire::IOCTL_TSRDRV_SET_FILTER_TABLE:
    case wire::IOCTL_TSRDRV_RESET_FILTER_TABLE:
    case wire::IOCTL_TSRDRV_ADD_FILTER_FRONT:
    case wire::IOCTL_TSRDRV_ADD_FILTER_BACK:
    case wire::IOCTL_TSRDRV_REMOVE_FILTER:
    case wire::IOCTL_TSRDRV_INSERT_FILTER:
      return true;
    default:
      return false;
  }
}

// An empty result from OwnedByOthers ends the check before any record is read.
bool FilterChangeReachesOthers(DriverParts& parts, std::uint32_t code, const RequestArgs& args) {
  const std::vector<wire::AdapterHandle> others = parts.Adapters.OwnedByOthers(args.Session);
  if (others.empty()) return false;
  const std::vector<wire::AdapterHandle> changed = AdaptersChanged(parts, code, args);
  return std::any_of(changed.begin(), changed.end(), [&](wire::AdapterHandle named) {
    // Handle 0 names no adapter, so such a filter matches every adapter's frames and always
    // reaches the others.
    return named == 0 || std::find(others.begin(), others.end(), named) != others.end();
  });
}

}  // namespace driver
