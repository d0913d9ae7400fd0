/*
 * Turns requests and responses into byte messages and back. Each message is a fixed header, then
 * the input or output bytes, then inline packet buffers, each a header followed by as many frame
 * bytes as its Length gives. Fields go in the host's byte order through memcpy. The decoders read
 * through Reader, which refuses any take larger than what is left, and report Framing for an
 * incomplete header or wrong magic or version, and Malformed for a bad value or length.
 * DecodeResponse fills slots the caller provides.
 */
#include "wire/Codec.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace wire {

namespace {

// Bytes taken from the front of a message; every take is checked against what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  template <typename T>
  std::optional<T> Take() noexcept {
    // Copying out of the span with memcpy lets T sit at any alignment in the message.
    if (bytes_.size() < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes_.data(), sizeof value);
    bytes_ = bytes_.subspan(sizeof value);
    return value;
  }
  std::optional<std::span<const std::uint8_t>> Bytes(std::size_t count) noexcept {
    if (bytes_.size() < count) return std::nullopt;
    const auto taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }
  std::size_t Left() const noexcept { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

template <typename T>
void Put(std::vector<std::uint8_t>& message, T value) {
  const auto at = message.size();
  message.resize(at + sizeof value);
  std::memcpy(message.data() + at, &value, sizeof value);
}

void PutBytes(std::vector<std::uint8_t>& message, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  message.insert(message.end(), bytes, bytes + size);
}

std::size_t FrameBytes(std::uint32_t length) noexcept {
  // A header that claims more than kMaxFrameSize still has only kMaxFrameSize frame bytes taken
  // after it.
  return std::min<std::size_t>(length, kMaxFrameSize);
}

void PutBuffer(std::vector<std::uint8_t>& message, const PacketBuffer& buffer) {
  PutBytes(message, &buffer, InlineSize(buffer));
}

struct InlineBuffer {
  std::span<const std::uint8_t> Header;
  std::span<const std::uint8_t> Frame;
};

// The next inline buffer: its header, then as many frame bytes as its length says.
std::optional<InlineBuffer> NextBuffer(Reader& reader) noexcept {
  const auto header = reader.Bytes(kBufferHeaderSize);
  if (!header) return std::nullopt;
  std::uint32_t length;
  // Length is read from the raw header bytes at its offset in PacketBuffer, since the header has
  // not yet been copied anywhere.
  std::memcpy(&length, header->data() + offsetof(PacketBuffer, Length), sizeof length);
  const auto frame = reader.Bytes(FrameBytes(length));
  if (!frame) return std::nullopt;
  return InlineBuffer{*header, *frame};
}

// One inline buffer into `into`: header, then its frame bytes; the rest of `into` is left alone.
bool TakeBuffer(Reader& reader, PacketBuffer& into) noexcept {
  const auto buffer = NextBuffer(reader);
  if (!buffer) return false;
  const auto& header = buffer->Header;
  const auto& frame = buffer->Frame;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&into);
  std::memcpy(bytes, header.data(), header.size());
  if (!frame.empty()) std::memcpy(bytes + kBufferHeaderSize, frame.data(), frame.size());
  return true;
}

}  // namespace

std::size_t InlineSize(const PacketBuffer& buffer) noexcept { return UsedBytes(buffer); }

bool EncodeRequest(const RequestView& request, std::vector<std::uint8_t>& message) {
  if (request.Input.size() > kMaxInput || request.OutputCapacity > kMaxOutput || request.Buffers.size() > kMaxBuffers ||
      request.OutputSlots > kMaxBuffers)
    return false;
  for (const PacketBuffer* buffer : request.Buffers)
    if (buffer == nullptr) return false;
  // Inline buffers win: OutputSlots and AreaFrames are ignored whenever Buffers is non-empty, and
  // AreaFrames is also ignored when OutputSlots is set.
  const bool slots = request.Buffers.empty() && request.OutputSlots != 0;
  const bool area = request.Buffers.empty() && !slots && request.AreaFrames != 0;
  // Send-area frames may only go with NoAnswer, and at most kMaxBuffers of them. With no buffers,
  // slots or area frames, the count is simply 0.
  if (area && (!request.NoAnswer || request.AreaFrames > kMaxBuffers)) return false;
  std::uint16_t flags = request.NoAnswer ? kFlagNoAnswer : 0;
  if (slots) flags |= kFlagOutputSlots;
  if (area) flags |= kFlagFromArea;
  message.clear();
  Put(message, kRequestMagic);
  Put(message, kVersion);
  Put(message, flags);
  Put(message, request.Code);
  Put(message, static_cast<std::uint32_t>(request.Input.size()));
  Put(message, request.OutputCapacity);
  // The count field means slots, area frames or inline buffers, depending on the mode. For
  // example, no buffers, no slots, AreaFrames 3 and NoAnswer give the flags NoAnswer|FromArea and
  // a count of 3.
  Put(message, static_cast<std::uint32_t>(slots ? request.OutputSlots : area ? request.AreaFrames : request.Buffers.size()));
  PutBytes(message, request.Input.data(), request.Input.size());
  for (const PacketBuffer* buffer : request.Buffers) PutBuffer(message, *buffer);
  return true;
}

DecodeStatus DecodeRequest(std::span<const std::uint8_t> message, DecodedRequest& request) {
  Reader reader(message);
  const auto magic = reader.Take<std::uint32_t>();
  const auto version = reader.Take<std::uint16_t>();
  const auto flags = reader.Take<std::uint16_t>();
  const auto code = reader.Take<std::uint32_t>();
  const auto inputLength = reader.Take<std::uint32_t>();
  const auto capacity = reader.Take<std::uint32_t>();
  const auto count = reader.Take<std::uint32_t>();
  // Reader takes in order, so a present count proves every earlier field present. A short header
  // or a wrong magic or version leaves request untouched.
  if (!count || *magic != kRequestMagic || *version != kVersion) return DecodeStatus::Framing;

  // The buffers' storage is kept from one message to the next: a server decodes into the same
  // request object, and a batch of frames then costs no allocation.
  std::vector<PacketBuffer> buffers = std::move(request.Buffers);
  // From here on, every failure returns an empty request, and the storage held in the local
  // buffers is freed with it.
  request = DecodedRequest{};
  if ((*flags & ~(kFlagOutputSlots | kFlagNoAnswer | kFlagFromArea)) != 0 || *inputLength > kMaxInput ||
      *capacity > kMaxOutput || *count > kMaxBuffers)
    return DecodeStatus::Malformed;
  // Frames in the send area come only with a send that wants no answer, and never with slots.
  const bool area = (*flags & kFlagFromArea) != 0;
  if (area && ((*flags & kFlagNoAnswer) == 0 || (*flags & kFlagOutputSlots) != 0)) return DecodeStatus::Malformed;
  const auto input = reader.Bytes(*inputLength);
  if (!input) return DecodeStatus::Malformed;

  std::uint32_t slots = 0;
  std::uint32_t areaFrames = 0;
  if ((*flags & kFlagOutputSlots) != 0) {
    // The count says how many buffers the answer may fill. No buffer bytes follow, so any bytes
    // left over fail the check below.
    slots = *count;
  } else if (area) {
    areaFrames = *count;
    // clear keeps the capacity for a later inline batch.
    buffers.clear();
  } else {
    // Each inline buffer takes at least its header: a count the message cannot hold allocates nothing.
    if (reader.Left() < std::size_t{*count} * kBufferHeaderSize) return DecodeStatus::Malformed;
    // Every buffer gets its header and frame bytes below; what lies past a frame is never used.
    buffers.resize(*count);
    for (auto& buffer : buffers)
      if (!TakeBuffer(reader, buffer)) return DecodeStatus::Malformed;
  }
  // Bytes after the last buffer make the whole message malformed rather than being ignored.
  if (reader.Left() != 0) return DecodeStatus::Malformed;

  request.Code = *code;
  request.Input = *input;
  request.OutputCapacity = *capacity;
  request.Buffers = std::move(buffers);
  request.OutputSlots = slots;
  request.NoAnswer = (*flags & kFlagNoAnswer) != 0;
  request.AreaFrames = areaFrames;
  return DecodeStatus::Ok;
}

bool EncodeResponse(std::uint32_t status, std::span<const std::uint8_t> output,
                    std::span<const PacketBuffer> buffers, std::vector<std::uint8_t>& message) {
  if (output.size() > kMaxOutput || buffers.size() > kMaxBuffers) return false;
  message.clear();
  Put(message, kResponseMagic);
  Put(message, kVersion);
  // This is the reserved field, always 0; DecodeResponse refuses any other value.
  Put(message, std::uint16_t{0});
  Put(message, status);
  Put(message, static_cast<std::uint32_t>(output.size()));
  Put(message, static_cast<std::uint32_t>(buffers.size()));
  PutBytes(message, output.data(), output.size());
  for (const PacketBuffer& buffer : buffers) PutBuffer(message, buffer);
  return true;
}

DecodeStatus DecodeResponse(std::span<const std::uint8_t> message, std::span<PacketBuffer* const> slots,
                            DecodedResponse& response) {
  Reader reader(message);
  const auto magic = reader.Take<std::uint32_t>();
  const auto version = reader.Take<std::uint16_t>();
  const auto reserved = reader.Take<std::uint16_t>();
  const auto status = reader.Take<std::uint32_t>();
  const auto bytesReturned = reader.Take<std::uint32_t>();
  const auto count = reader.Take<std::uint32_t>();
  if (!count || *magic != kResponseMagic || *version != kVersion) return DecodeStatus::Framing;
  // The answer may carry fewer buffers than the caller gave slots, but never more; BufferCount
  // tells how many were filled.
  if (*reserved != 0 || *bytesReturned > kMaxOutput || *count > slots.size()) return DecodeStatus::Malformed;
  const auto output = reader.Bytes(*bytesReturned);
  if (!output) return DecodeStatus::Malformed;

  // Checked completely before any slot is written.
  Reader check = reader;
  for (std::uint32_t i = 0; i < *count; ++i)
    if (slots[i] == nullptr || !NextBuffer(check)) return DecodeStatus::Malformed;
  if (check.Left() != 0) return DecodeStatus::Malformed;
  // TakeBuffer cannot fail here, since the same buffers passed on the copy, so its result is
  // ignored.
  for (std::uint32_t i = 0; i < *count; ++i) TakeBuffer(reader, *slots[i]);

  // response is written only on success; on any failure it keeps its earlier values.
  response.Status = *status;
  response.Output = *output;
  response.BufferCount = *count;
  return DecodeStatus::Ok;
}

}  // namespace wire
