/*
 * Implements the Windows event and the multi-object wait over Win32 handles. Events are created
 * auto-reset, so a successful wait or TryConsume clears them. WaitAny gathers each Waitable's
 * handle and returns the index of the signalled one, kWaitTimeout, or kWaitFailed with errno set.
 */
#include "platform/Event.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/SystemError.h"

namespace platform {

Event::Event(bool initiallySet) : handle_(::CreateEventW(nullptr, FALSE, initiallySet ? TRUE : FALSE, nullptr)) {
  if (!handle_) ThrowLastError("CreateEvent");
}

void Event::Set() noexcept { ::SetEvent(handle_.get()); }

void Event::Reset() noexcept { ::ResetEvent(handle_.get()); }

bool Event::TryConsume() noexcept { return ::WaitForSingleObject(handle_.get(), 0) == WAIT_OBJECT_0; }

int WaitAny(std::span<Waitable* const> events, std::chrono::milliseconds timeout) {
  // Below INFINITE: a finite wait must never turn into an endless one.
  const DWORD milliseconds =
      timeout.count() < 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
  // With nothing to wait on, the call only sleeps out the timeout and then reports a timeout.
  if (events.empty()) {
    ::Sleep(milliseconds);
    return kWaitTimeout;
  }
  if (events.size() > MAXIMUM_WAIT_OBJECTS) {
    errno = ERROR_INVALID_PARAMETER;
    return kWaitFailed;
  }
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < events.size(); ++i) handles[i] = events[i]->handle();
  const DWORD count = static_cast<DWORD>(events.size());
  // The objects are auto-reset: the wait itself takes the signal of the one it returns, the lowest.
  const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, milliseconds);
  // With three handles, WAIT_OBJECT_0 + 1 returns 1; any other result falls through to the timeout
  // check and then to failure.
  if (result < WAIT_OBJECT_0 + count) return static_cast<int>(result - WAIT_OBJECT_0);
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  // A result other than WAIT_FAILED, such as an abandoned wait, is reported as
  // ERROR_INVALID_HANDLE.
  errno = result == WAIT_FAILED ? static_cast<int>(::GetLastError()) : ERROR_INVALID_HANDLE;
  return kWaitFailed;
}

int WaitAny(std::initializer_list<Waitable*> events, std::chrono::milliseconds timeout) {
  return WaitAny(std::span<Waitable* const>(events.begin(), events.size()), timeout);
}

std::string OsErrorText(int code) {
  return "System Error.  Code: " + std::to_string(code) + ".\n" + WindowsErrorText(static_cast<unsigned long>(code));
}

}  // namespace platform
