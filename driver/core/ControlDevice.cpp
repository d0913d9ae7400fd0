/*
 * Gives each client's open handle a session number and routes its requests by control code, with
 * that number written into the arguments. A request first passes an adapter-ownership check.
 * Filter-table changes then go through ChangeFilterTable under filterLock_, and every other code
 * is dispatched directly. Close undoes what a session holds, and the last close resets everything.
 * Session calls back into the device and forgets it on close, so each number is closed once.
 */
#include "driver/core/ControlDevice.h"

#include "driver/core/AdapterTable.h"
#include "wire/ControlCodes.h"
#include "driver/core/RingRequests.h"
#include "driver/core/StaticFilters.h"

namespace driver {

ControlDevice::Session ControlDevice::Open() {
  platform::ScopedLock guard(openLock_);
  ++openCount_;
  // The first session is 1 and numbers only grow, so 0 never names a session and stays free to
  // mean no owner.
  return Session(this, ++lastSession_);
}

int ControlDevice::OpenCount() const {
  platform::ScopedLock guard(openLock_);
  return openCount_;
}

void ControlDevice::Close(std::uint64_t session) {
  // Rings are let go before any device lock is taken.
  if (rings_ != nullptr) rings_->Release(session);
  platform::ScopedLock guard(openLock_);
  // openLock_ stays held through the reset below, with filterLock_ taken second as the lock order
  // requires.
  parts_.Adapters.ReleaseSession(session);
  platform::ScopedLock filters(filterLock_);
  if (filterSession_ == session) EmptyFilterTable();
  // Example: with sessions 1 and 2 open, closing 2 leaves openCount_ at 1 and undoes only what 2
  // held. Closing 1 then reaches 0 and resets every adapter and the filter table.
  if (--openCount_ == 0) {
    parts_.Adapters.ResetAll();
    EmptyFilterTable();
  }
}

void ControlDevice::EmptyFilterTable() {
  parts_.Filters.Reset();
  // 0 marks the table as held by no session, so no later close empties it again.
  filterSession_ = 0;
}

RequestResult ControlDevice::ChangeFilterTable(std::uint32_t code, const RequestArgs& args) {
  platform::ScopedLock guard(filterLock_);
  // The check and the change happen under one hold of filterLock_. A change that would reach an
  // adapter another session owns fails before the table is touched.
  if (FilterChangeReachesOthers(parts_, code, args)) return kRequestFailed;
  RequestResult result;
  switch (code) {
    case wire::IOCTL_TSRDRV_SET_FILTER_TABLE:
      result = SetFilterTable(parts_, args);
      break;
    case wire::IOCTL_TSRDRV_RESET_FILTER_TABLE:
      result = driver::ResetFilterTable(parts_);
      break;
    case wire::IOCTL_TSRDRV_ADD_FILTER_FRONT:
    case wire::IOCTL_TSRDRV_ADD_FILTER_BACK:
      result = AddFilter(parts_, args, code == wire::IOCTL_TSRDRV_ADD_FILTER_FRONT);
      break;
    case wire::IOCTL_TSRDRV_REMOVE_FILTER:
      result = RemoveFilter(parts_, args);
      break;
    case wire::IOCTL_TSRDRV_INSERT_FILTER:
      result = InsertFilter(parts_, args);
      break;
    default:
      return kRequestFailed;
  }
  // Even a failed Set has changed the table (it is left empty).
  if (parts_.Filters.Count() == 0) {
    filterSession_ = 0;
  } else if (result.Status == wire::STATUS_SUCCESS) {
    filterSession_ = args.Session;
  }
  return result;
}

RequestResult ControlDevice::Handle(std::uint32_t code, const RequestArgs& request, std::uint64_t session) {
  RequestArgs args = request;
  // The device's own number replaces whatever session the caller put in the request, so ownership
  // always follows the session the request came through.
  args.Session = session;
  // Ownership is checked before dispatch, so the handlers below see only requests the adapter's
  // owner allows.
  if (const auto refused = RefusedOnAdapter(parts_, code, args)) return *refused;
  if (ChangesFilterTable(code)) return ChangeFilterTable(code, args);
  switch (code) {
    case wire::IOCTL_TSRDRV_GET_VERSION:
      return GetVersion(args);
    case wire::IOCTL_TSRDRV_GET_ADAPTER_LIST:
      return GetAdapterList(parts_, args);
    case wire::IOCTL_TSRDRV_SEND_TO_ADAPTER:
      return SendPacket(parts_, args, false);
    case wire::IOCTL_TSRDRV_SEND_TO_PROTOCOLS:
      return SendPacket(parts_, args, true);
    case wire::IOCTL_TSRDRV_READ_PACKET:
      return ReadPacket(parts_, args);
    case wire::IOCTL_TSRDRV_SET_ADAPTER_MODE:
      return SetAdapterMode(parts_, args);
    case wire::IOCTL_TSRDRV_FLUSH_QUEUE:
      return FlushQueue(parts_, args);
    case wire::IOCTL_TSRDRV_SET_PACKET_EVENT:
      return SetPacketEvent(parts_, args);
    case wire::IOCTL_TSRDRV_SET_OID:
      return OidRequest(parts_, args, true);
    case wire::IOCTL_TSRDRV_QUERY_OID:
      return OidRequest(parts_, args, false);
    case wire::IOCTL_TSRDRV_SET_WAN_EVENT:
      return SetWanEvent(parts_, args);
    case wire::IOCTL_TSRDRV_SET_ADAPTER_LIST_EVENT:
      return SetAdapterListEvent(parts_, args);
    case wire::IOCTL_TSRDRV_GET_QUEUE_SIZE:
      return GetQueueSize(parts_, args);
    case wire::IOCTL_TSRDRV_GET_ADAPTER_MODE:
      return GetAdapterMode(parts_, args);
    case wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER:
      return SendBatch(parts_, args, false);
    case wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS:
      return SendBatch(parts_, args, true);
    case wire::IOCTL_TSRDRV_READ_BATCH:
      return ReadBatch(parts_, args);
    case wire::IOCTL_TSRDRV_SET_FILTER_CHANGE_EVENT:
      return SetFilterChangeEvent(parts_, args);
    case wire::IOCTL_TSRDRV_GET_POOL_SIZE:
      return GetPoolSize(parts_, args);
    case wire::IOCTL_TSRDRV_GET_ADAPTER_STATISTICS:
      return GetAdapterStatistics(parts_, args);
    case wire::IOCTL_TSRDRV_MAP_SHARED_MEMORY:
    case wire::IOCTL_TSRDRV_ADD_SHARED_MEMORY:
      // Without rings, both shared-memory codes answer STATUS_NOT_SUPPORTED rather than the
      // generic failure.
      if (rings_ == nullptr) return {wire::STATUS_NOT_SUPPORTED, 0};
      return MapSharedMemory(*rings_, args, code == wire::IOCTL_TSRDRV_MAP_SHARED_MEMORY);

    case wire::IOCTL_TSRDRV_GET_FILTER_TABLE_SIZE:
      return GetFilterTableSize(parts_, args);
    case wire::IOCTL_TSRDRV_GET_FILTER_TABLE:
      return GetFilterTable(parts_, args, false);
    case wire::IOCTL_TSRDRV_GET_FILTER_TABLE_RESET_STATS:
      return GetFilterTable(parts_, args, true);
    case wire::IOCTL_TSRDRV_ENABLE_FLOW_CACHE:
      return EnableFlowCache(parts_, args);
    case wire::IOCTL_TSRDRV_ENABLE_FRAGMENT_CACHE:
      return EnableFragmentCache(parts_, args);

    case wire::IOCTL_TSRDRV_GET_RAS_LINKS:
      return GetRasLinks(parts_, args);
    case wire::IOCTL_TSRDRV_READ_UNSORTED:
      return ReadUnsorted(parts_, args);
    case wire::IOCTL_TSRDRV_SEND_UNSORTED_TO_ADAPTERS:
      return SendUnsorted(parts_, args, false);
    case wire::IOCTL_TSRDRV_SEND_UNSORTED_TO_PROTOCOLS:
      return SendUnsorted(parts_, args, true);
    default:
      return kRequestFailed;
  }
}

RequestResult ControlDevice::Session::Handle(std::uint32_t code, const RequestArgs& args) {
  // A session whose device_ is null, after Close or a move, fails every request.
  return device_ != nullptr ? device_->Handle(code, args, number_) : kRequestFailed;
}

void ControlDevice::Session::Close() {
  // device_ is cleared before the device closes the number, so a second Close or the destructor
  // does nothing.
  if (device_ != nullptr) std::exchange(device_, nullptr)->Close(number_);
}

}  // namespace driver
