/*
 * Turns filter-table control requests into calls on the static filter table, first checking that
 * each request's input holds the fixed records it reads. Each change's TableChange becomes a
 * status through Answer: success, the caller's no-memory status, or the generic failure for an
 * out-of-range position.
 */
#include <cstddef>

#include "driver/core/RecordBytes.h"
#include "driver/core/Requests.h"
#include "driver/core/StaticFilters.h"

namespace driver {

namespace {

constexpr std::size_t kFilterRecord = sizeof(wire::StaticFilter);                    // 184
constexpr std::size_t kTableRecordsAt = offsetof(wire::StaticFilterTable, Filters);  // 8
constexpr std::size_t kValueRecord = 4;                                                   // index or switch
constexpr std::size_t kInsertRecord = kValueRecord + kFilterRecord;                       // position, filter

// Set reports a full table as STATUS_INSUFFICIENT_RESOURCES, while the single-filter changes pass
// STATUS_UNSUCCESSFUL.
RequestResult Answer(TableChange change, wire::NtStatus noMemory) {
  switch (change) {
    case TableChange::Done:
      return Succeeded();
    case TableChange::NoMemory:
      return {noMemory, 0};
    case TableChange::OutOfRange:
      break;
  }
  return kRequestFailed;
}

}  // namespace

RequestResult SetFilterTable(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < sizeof(wire::StaticFilterTable)) return kRequestFailed;
  const std::size_t count = LoadField<std::uint32_t>(args.Input, 0);
  // An empty table is refused, and bytes past the count-th filter are ignored: for a count of 2
  // the input needs kTableRecordsAt + 2 * kFilterRecord bytes, and only that span reaches Set.
  if (count == 0 || args.Input.size() < kTableRecordsAt + count * kFilterRecord) return kRequestFailed;
  return Answer(parts.Filters.Set(args.Input.subspan(kTableRecordsAt, count * kFilterRecord)),
                wire::STATUS_INSUFFICIENT_RESOURCES);
}

RequestResult ResetFilterTable(DriverParts& parts) {
  parts.Filters.Reset();
  return Succeeded();
}

RequestResult GetFilterTableSize(DriverParts& parts, const RequestArgs& args) {
  return AnswerU32(args, parts.Filters.Count());
}

RequestResult GetFilterTable(DriverParts& parts, const RequestArgs& args, bool resetStatistics) {
  // On success the answer reports the full output size as written.
  if (!parts.Filters.Read(args.Output, resetStatistics)) return kRequestFailed;
  return Succeeded(args.Output.size());
}

RequestResult AddFilter(DriverParts& parts, const RequestArgs& args, bool front) {
  if (args.Input.size() < kFilterRecord) return kRequestFailed;
  const auto filter = LoadField<wire::StaticFilter>(args.Input, 0);
  return Answer(front ? parts.Filters.AddFront(filter) : parts.Filters.AddBack(filter), wire::STATUS_UNSUCCESSFUL);
}

RequestResult RemoveFilter(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kValueRecord) return kRequestFailed;
  // The index is the input's first 32-bit value; a position outside the table comes back as
  // kRequestFailed through Answer.
  return Answer(parts.Filters.Remove(LoadField<std::uint32_t>(args.Input, 0)), wire::STATUS_UNSUCCESSFUL);
}

RequestResult InsertFilter(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kInsertRecord) return kRequestFailed;
  const auto position = LoadField<std::uint32_t>(args.Input, 0);
  // The filter record follows the 4-byte position.
  const auto filter = LoadField<wire::StaticFilter>(args.Input, kValueRecord);
  return Answer(parts.Filters.Insert(position, filter), wire::STATUS_UNSUCCESSFUL);
}

RequestResult EnableFlowCache(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kValueRecord) return kRequestFailed;
  // Any nonzero switch value turns the cache on; zero turns it off.
  parts.Filters.EnableFlowCache(LoadField<std::uint32_t>(args.Input, 0) != 0);
  return Succeeded();
}

RequestResult EnableFragmentCache(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kValueRecord) return kRequestFailed;
  // Same switch rule as the flow cache.
  parts.Filters.EnableFragmentCache(LoadField<std::uint32_t>(args.Input, 0) != 0);
  return Succeeded();
}

}  // namespace driver
