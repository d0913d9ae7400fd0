#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/core/AdapterTable.h"
#include "driver/core/DataPlane.h"
#include "driver/core/RecordBytes.h"
#include "driver/core/Requests.h"

namespace driver {

namespace {

// Unsorted record: pointer to the client's array of buffer pointers (8), count (4): in the
// slots, out the frames handled.
constexpr std::size_t kUnsortedRecord = 12;
constexpr std::size_t kUnsortedCount = 8;
// RasLinks: count (4), then up to 256 records of 2072 bytes.
constexpr std::size_t kRasLinksSize = 4 + 256 * 2072;

std::optional<std::uint32_t> UnsortedCount(const RequestArgs& args) {
  if (args.Input.size() < kUnsortedRecord || args.Output.size() < kUnsortedRecord) return std::nullopt;
  const auto count = LoadField<std::uint32_t>(args.Input, kUnsortedCount);
  if (!BuffersPresent(args, count)) return std::nullopt;
  return count;
}

RequestResult AnswerUnsorted(const RequestArgs& args, std::uint32_t handled) {
  std::memcpy(args.Output.data(), args.Input.data(), kUnsortedRecord);
  StoreField(args.Output, kUnsortedCount, handled);
  return {wire::STATUS_SUCCESS, kUnsortedRecord};
}

}  // namespace

RequestResult ReadUnsorted(DriverParts& parts, const RequestArgs& args) {
  const auto count = UnsortedCount(args);
  if (!count) return kRequestFailed;
  wire::AdapterList list{};
  parts.Adapters.BuildAdapterList(list);
  std::uint32_t done = 0;
  for (std::uint32_t a = 0; a < list.Count && done < *count; ++a) {
    const AdapterRef adapter = parts.Adapters.Find(list.Handles[a]);
    if (!adapter || !adapter->OpenTo(args.Session)) continue;  // another session's frames stay its own
    // Each frame names its adapter in its first pointer field.
    while (done < *count && ReadOne(parts, *adapter, *args.Packets[done]))
      args.Packets[done++]->DriverReserved[0] = adapter->Handle();
  }
  if (done == 0) return kRequestFailed;
  return AnswerUnsorted(args, done);
}

RequestResult SendUnsorted(DriverParts& parts, const RequestArgs& args, bool toProtocols) {
  const auto count = UnsortedCount(args);
  if (!count) return kRequestFailed;
  // Each adapter is looked up once; its frames go out together, in their order.
  std::vector<wire::AdapterHandle> handles;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const wire::AdapterHandle handle = args.Packets[i]->DriverReserved[0];
    if (std::find(handles.begin(), handles.end(), handle) == handles.end()) handles.push_back(handle);
  }
  std::size_t handled = 0;
  for (const wire::AdapterHandle handle : handles) {
    const AdapterRef adapter = parts.Adapters.Find(handle);
    if (!adapter) continue;  // unknown or not running: its frames are skipped
    if (toProtocols && !parts.Plane.IndicatesToProtocols(*adapter)) continue;
    platform::ScopedLock order(adapter->InjectionOrder(toProtocols));
    handled += InjectFrames(parts, *adapter, args.Packets.first(*count), toProtocols, handle, args.FrameBytes);
  }
  return AnswerUnsorted(args, static_cast<std::uint32_t>(handled));
}

RequestResult GetRasLinks(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < sizeof(wire::AdapterHandle) || args.Output.size() < sizeof(std::uint32_t))
    return kRequestFailed;
  if (!FindNamed(parts, args)) return kRequestFailed;
  // No WAN links exist here: the count is 0 and the records are zero. The record is larger than
  // a response may carry, so the answer is as much of it as the output holds.
  const std::size_t returned = std::min(args.Output.size(), kRasLinksSize);
  std::memset(args.Output.data(), 0, returned);
  return {wire::STATUS_SUCCESS, returned};
}

}  // namespace driver
