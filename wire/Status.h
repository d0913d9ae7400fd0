#pragma once

#include <cstdint>

// The completion statuses of control requests, as NTSTATUS numbers: the client library and the
// wire protocol carry them unchanged.
namespace wire {

using NtStatus = std::uint32_t;

inline constexpr NtStatus STATUS_SUCCESS = 0x00000000;
// A warning: a batch send that skipped frames still sent the others (a caller still sees a failure).
inline constexpr NtStatus STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NtStatus STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NtStatus STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NtStatus STATUS_ADDRESS_ALREADY_EXISTS = 0xC000020A;

// Warnings and errors both have the top bit set; successes and informational statuses do not.
constexpr bool IsFailure(NtStatus status) noexcept { return status >= 0x80000000u; }

}  // namespace wire
