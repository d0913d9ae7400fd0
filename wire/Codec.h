#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/Records.h"

// The control socket's messages (PROTOCOL.md beside the daemon), encoded and decoded as pure functions on
// bytes. Decoding trusts nothing in the message: every length is checked against the bytes there
// before it is used, and nothing allocated grows beyond the protocol's limits.
namespace wire {

inline constexpr std::uint32_t kRequestMagic = 0x51525354;   // "TSRQ"
inline constexpr std::uint32_t kResponseMagic = 0x41525354;  // "TSRA"
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint16_t kFlagOutputSlots = 0x0001;
// A batch send the client does not wait for: the daemon injects and sends nothing back.
inline constexpr std::uint16_t kFlagNoAnswer = 0x0002;
// With kFlagNoAnswer on a batch send: the frames are not inline but in the connection's send area
// (wire/SendArea.h), the count field says how many.
inline constexpr std::uint16_t kFlagFromArea = 0x0004;

inline constexpr std::size_t kRequestHeaderSize = 24;
inline constexpr std::size_t kResponseHeaderSize = 20;
inline constexpr std::size_t kBufferHeaderSize = offsetof(PacketBuffer, Frame);  // 52
inline constexpr std::uint32_t kMaxBuffers = kBatchSlots;
inline constexpr std::uint32_t kMaxInput = 65536;
inline constexpr std::uint32_t kMaxOutput = 65536;
inline constexpr std::size_t kMaxRequestSize = kRequestHeaderSize + kMaxInput + kMaxBuffers * sizeof(PacketBuffer);
inline constexpr std::size_t kMaxResponseSize = kResponseHeaderSize + kMaxOutput + kMaxBuffers * sizeof(PacketBuffer);

// A request as the client builds it; nothing is copied until it is encoded.
struct RequestView {
  std::uint32_t Code = 0;
  std::span<const std::uint8_t> Input;
  std::uint32_t OutputCapacity = 0;
  // Buffers that travel inline after the input, in slot order.
  std::span<const PacketBuffer* const> Buffers;
  // Buffers the client offers for the answer (reads); used only when Buffers is empty.
  std::uint32_t OutputSlots = 0;
  bool NoAnswer = false;
  // Frames of an unanswered batch send that wait in the connection's send area; used only when
  // Buffers is empty and OutputSlots 0.
  std::uint32_t AreaFrames = 0;
};

enum class DecodeStatus {
  Ok,
  Malformed,  // a request: answer STATUS_INVALID_PARAMETER and go on with the next message
  Framing,    // not a message of this protocol: close the connection
};

// A decoded request. Input points into the message, which must outlive it; the buffers are copies
// (frame bytes past each Length zero), at most kMaxBuffers of them.
struct DecodedRequest {
  std::uint32_t Code = 0;
  std::span<const std::uint8_t> Input;
  std::uint32_t OutputCapacity = 0;
  std::vector<PacketBuffer> Buffers;
  std::uint32_t OutputSlots = 0;
  bool NoAnswer = false;
  // The frames to take from the connection's send area (kFlagFromArea); Buffers is then empty.
  std::uint32_t AreaFrames = 0;
};

struct DecodedResponse {
  std::uint32_t Status = 0;
  std::span<const std::uint8_t> Output;  // points into the message
  std::uint32_t BufferCount = 0;         // buffers written into the caller's slots
};

// Fails only on limits the request breaks (input, capacity or buffers over their maxima); the
// message is written into `message`, whose capacity is reused.
bool EncodeRequest(const RequestView& request, std::vector<std::uint8_t>& message);
DecodeStatus DecodeRequest(std::span<const std::uint8_t> message, DecodedRequest& request);

// The response carries Output and then `buffers` inline. Output over kMaxOutput or more than
// kMaxBuffers buffers fail.
bool EncodeResponse(std::uint32_t status, std::span<const std::uint8_t> output,
                    std::span<const PacketBuffer> buffers, std::vector<std::uint8_t>& message);
// Writes the n-th inline buffer (header and its frame bytes) into *slots[n]; more buffers than
// slots, or a null slot that would receive one, are Malformed, and then no slot is written.
DecodeStatus DecodeResponse(std::span<const std::uint8_t> message, std::span<PacketBuffer* const> slots,
                            DecodedResponse& response);

// The bytes one buffer occupies inline.
std::size_t InlineSize(const PacketBuffer& buffer) noexcept;

}  // namespace wire
