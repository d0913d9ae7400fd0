/*
 * Tests the wire codec. EncodeRequest turns a code, input bytes, an output capacity, packet
 * buffers and a slot count into a message with a 24-byte header, and DecodeRequest parses it back,
 * giving Framing for a bad header and Malformed for inconsistent fields. Each buffer travels as
 * its 52 header bytes followed only by its Length frame bytes, up to kMaxFrameSize. EncodeResponse
 * and DecodeResponse do the same for a status, output bytes and frames copied into the caller's
 * slots, and the decoders write nothing when they refuse.
 */
#include "wire/Codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using wire::PacketBuffer;

// Every frame byte is seed + i (mod 256) and the header fields are non-zero, so a byte copied to
// the wrong place or dropped shows up in the comparison.
PacketBuffer Buffer(std::uint32_t length, std::uint8_t seed) {
  PacketBuffer buffer{};
  buffer.DriverReserved[0] = static_cast<std::uintptr_t>(0x1122334455667788u);  // as wide as a pointer
  buffer.Direction = wire::PACKET_FLAG_ON_RECEIVE;
  buffer.Length = length;
  buffer.Dot1q = 0x00010064;
  buffer.StaticFilterIndex = -1;
  for (std::size_t i = 0; i < wire::kMaxFrameSize; ++i) buffer.Frame[i] = static_cast<std::uint8_t>(seed + i);
  return buffer;
}

// The header fields and the frame bytes a buffer carries inline.
std::vector<std::uint8_t> Carried(const PacketBuffer& buffer) {
  // The comparison covers only the bytes InlineSize counts, so frame bytes past Length are
  // ignored.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&buffer);
  return {bytes, bytes + wire::InlineSize(buffer)};
}

// Writes the value's bytes in host order at `offset`; tests use it to corrupt one header field.
template <typename T>
void Poke(std::vector<std::uint8_t>& message, std::size_t offset, T value) {
  std::memcpy(message.data() + offset, &value, sizeof value);
}

// An encoding failure is recorded by EXPECT_TRUE, but the message is still returned.
std::vector<std::uint8_t> Request(std::uint32_t code, const std::vector<std::uint8_t>& input,
                                  const std::vector<const PacketBuffer*>& buffers, std::uint32_t capacity = 0,
                                  std::uint32_t slots = 0) {
  std::vector<std::uint8_t> message;
  EXPECT_TRUE(wire::EncodeRequest({code, input, capacity, buffers, slots}, message));
  return message;
}

TEST(Codec, RequestWithInlineBuffersRoundTrips) {
  const PacketBuffer a = Buffer(60, 1), b = Buffer(1514, 2), c = Buffer(0, 3), oversized = Buffer(4000, 4);
  const std::vector<std::uint8_t> input{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto message = Request(0x83002110, input, {&a, &b, &c, &oversized}, 17);
  // 24 header + 9 input + 4 × 52 buffer headers + 60 + 1514 + 0 + 1514 frame bytes = 3329; the
  // buffer with Length 4000 carries no more than the full 1514.
  EXPECT_EQ(message.size(), 24 + input.size() + 4 * 52 + 60 + 1514 + 0 + 1514) << "only the used frame bytes travel";

  wire::DecodedRequest decoded;
  ASSERT_EQ(wire::DecodeRequest(message, decoded), wire::DecodeStatus::Ok);
  EXPECT_EQ(decoded.Code, 0x83002110u);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded.Input.begin(), decoded.Input.end()), input);
  EXPECT_EQ(decoded.OutputCapacity, 17u);
  EXPECT_EQ(decoded.OutputSlots, 0u);
  ASSERT_EQ(decoded.Buffers.size(), 4u);
  const PacketBuffer* sent[] = {&a, &b, &c, &oversized};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Carried(decoded.Buffers[i]), Carried(*sent[i])) << i;
    const std::uint32_t length = decoded.Buffers[i].Length;
    // The Length of 4000 comes back as sent, even though fewer frame bytes travelled.
    EXPECT_EQ(length, sent[i]->Length) << "an oversized length stays, for the driver to refuse";
  }
  // In the source this byte is 61 (seed 1 + 60); the decoded buffer has 0 there.
  EXPECT_EQ(decoded.Buffers[0].Frame[60], 0) << "bytes past the frame do not travel";
}

TEST(Codec, NoAnswerFlagTravelsAndIsOtherwiseClear) {
  const PacketBuffer a = Buffer(60, 1);
  const PacketBuffer* buffers[] = {&a};
  wire::RequestView view{0x83002110, {}, 0, buffers, 0};
  view.NoAnswer = true;
  std::vector<std::uint8_t> message;
  ASSERT_TRUE(wire::EncodeRequest(view, message));
  std::uint16_t flags = 0;
  // The flags are the 16 bits at offset 6.
  std::memcpy(&flags, message.data() + 6, sizeof flags);
  EXPECT_EQ(flags, wire::kFlagNoAnswer);
  wire::DecodedRequest decoded;
  ASSERT_EQ(wire::DecodeRequest(message, decoded), wire::DecodeStatus::Ok);
  EXPECT_TRUE(decoded.NoAnswer);
  ASSERT_EQ(decoded.Buffers.size(), 1u);
  EXPECT_EQ(Carried(decoded.Buffers[0]), Carried(a));

  view.NoAnswer = false;
  ASSERT_TRUE(wire::EncodeRequest(view, message));
  ASSERT_EQ(wire::DecodeRequest(message, decoded), wire::DecodeStatus::Ok);
  EXPECT_FALSE(decoded.NoAnswer) << "a request asks for its answer unless it says otherwise";
}

// With AreaFrames set, the message is only the header: the frames go as a count, with
// kFlagFromArea set.
TEST(Codec, FramesInTheSendAreaTravelAsTheirCountAlone) {
  wire::RequestView view{0x83002110, {}, 0, {}, 0};
  view.NoAnswer = true;
  view.AreaFrames = 3;
  std::vector<std::uint8_t> message;
  ASSERT_TRUE(wire::EncodeRequest(view, message));
  EXPECT_EQ(message.size(), wire::kRequestHeaderSize);
  wire::DecodedRequest decoded;
  ASSERT_EQ(wire::DecodeRequest(message, decoded), wire::DecodeStatus::Ok);
  EXPECT_EQ(decoded.AreaFrames, 3u);
  EXPECT_TRUE(decoded.Buffers.empty());
  EXPECT_TRUE(decoded.NoAnswer);

  // The flag set by hand where it cannot stand: with an answer, with slots, or with bytes after.
  const auto withFlags = [&](std::uint16_t flags, std::size_t extra) {
    std::vector<std::uint8_t> changed = message;
    std::memcpy(changed.data() + 6, &flags, sizeof flags);
    changed.resize(changed.size() + extra, 0);
    return wire::DecodeRequest(changed, decoded);
  };
  // kFlagFromArea without kFlagNoAnswer is refused.
  EXPECT_EQ(withFlags(wire::kFlagFromArea, 0), wire::DecodeStatus::Malformed);
  EXPECT_EQ(withFlags(wire::kFlagFromArea | wire::kFlagNoAnswer | wire::kFlagOutputSlots, 0),
            wire::DecodeStatus::Malformed);
  // 52 bytes after the header, as much as one buffer header, are refused when kFlagFromArea is
  // set.
  EXPECT_EQ(withFlags(wire::kFlagFromArea | wire::kFlagNoAnswer, 52), wire::DecodeStatus::Malformed);
  EXPECT_EQ(withFlags(wire::kFlagFromArea | wire::kFlagNoAnswer, 0), wire::DecodeStatus::Ok);

  view.NoAnswer = false;
  // The encoder also refuses a count above kMaxBuffers.
  EXPECT_FALSE(wire::EncodeRequest(view, message)) << "only a send without answer takes its frames from the area";
  view.NoAnswer = true;
  view.AreaFrames = wire::kMaxBuffers + 1;
  EXPECT_FALSE(wire::EncodeRequest(view, message));
}

TEST(Codec, ReadRequestOffersSlotsWithoutBytes) {
  // Input and capacity are both 528 and 64 slots are offered; the message is 24 + 528 bytes, since
  // slots add no bytes.
  const auto message = Request(0x83002118, std::vector<std::uint8_t>(528, 0xAB), {}, 528, 64);
  EXPECT_EQ(message.size(), 24u + 528u);
  wire::DecodedRequest decoded;
  ASSERT_EQ(wire::DecodeRequest(message, decoded), wire::DecodeStatus::Ok);
  EXPECT_EQ(decoded.OutputSlots, 64u);
  EXPECT_TRUE(decoded.Buffers.empty());
  EXPECT_EQ(decoded.OutputCapacity, 528u);
}

// The limits are 64 buffers, no null buffer pointer, at most 65536 input bytes and 65536 of
// capacity, and at most 64 slots; the last call shows all of them reached at once is still
// accepted.
TEST(Codec, EncoderRefusesWhatBreaksTheLimits) {
  std::vector<std::uint8_t> message;
  const PacketBuffer buffer = Buffer(10, 0);
  const std::vector<const PacketBuffer*> tooMany(65, &buffer);
  const std::vector<const PacketBuffer*> withNull{&buffer, nullptr};
  const std::vector<std::uint8_t> bigInput(65537);
  EXPECT_FALSE(wire::EncodeRequest({1, {}, 0, tooMany, 0}, message));
  EXPECT_FALSE(wire::EncodeRequest({1, {}, 0, withNull, 0}, message));
  EXPECT_FALSE(wire::EncodeRequest({1, bigInput, 0, {}, 0}, message));
  EXPECT_FALSE(wire::EncodeRequest({1, {}, 65537, {}, 0}, message));
  EXPECT_FALSE(wire::EncodeRequest({1, {}, 0, {}, 65}, message));
  EXPECT_TRUE(wire::EncodeRequest({1, std::vector<std::uint8_t>(65536), 65536, {}, 64}, message));
}

TEST(Codec, MalformedRequests) {
  const PacketBuffer a = Buffer(100, 7);
  // The good message is the 24-byte header, 24 input bytes, one 52-byte buffer header and 100
  // frame bytes, so its buffer's Length sits at 24 + 24 + 20.
  const auto good = Request(0x83002110, std::vector<std::uint8_t>(24, 1), {&a});
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    wire::DecodeStatus expected;
  };
  // Header size, magic and version give Framing; everything else gives Malformed. The flags are at
  // 6, the input length at 12, the capacity at 16 and the buffer count at 20. Setting
  // kFlagOutputSlots by hand leaves the buffer's bytes after the input, and that is refused.
  const std::vector<Case> cases = {
      {"empty", [](auto& m) { m.clear(); }, wire::DecodeStatus::Framing},
      {"header cut short", [](auto& m) { m.resize(23); }, wire::DecodeStatus::Framing},
      {"wrong magic", [](auto& m) { m[0] ^= 1; }, wire::DecodeStatus::Framing},
      {"response magic", [](auto& m) { Poke(m, 0, wire::kResponseMagic); }, wire::DecodeStatus::Framing},
      {"other version", [](auto& m) { Poke<std::uint16_t>(m, 4, 2); }, wire::DecodeStatus::Framing},
      {"reserved flag", [](auto& m) { Poke<std::uint16_t>(m, 6, 0x0004); }, wire::DecodeStatus::Malformed},
      {"input over the limit", [](auto& m) { Poke<std::uint32_t>(m, 12, 65537); }, wire::DecodeStatus::Malformed},
      {"input longer than the message", [](auto& m) { Poke<std::uint32_t>(m, 12, 5000); }, wire::DecodeStatus::Malformed},
      {"capacity over the limit", [](auto& m) { Poke<std::uint32_t>(m, 16, 65537); }, wire::DecodeStatus::Malformed},
      {"65 buffers", [](auto& m) { Poke<std::uint32_t>(m, 20, 65); }, wire::DecodeStatus::Malformed},
      {"huge buffer count", [](auto& m) { Poke<std::uint32_t>(m, 20, 0xFFFFFFFF); }, wire::DecodeStatus::Malformed},
      {"more buffers than carried", [](auto& m) { Poke<std::uint32_t>(m, 20, 2); }, wire::DecodeStatus::Malformed},
      {"fewer buffers than carried", [](auto& m) { Poke<std::uint32_t>(m, 20, 0); }, wire::DecodeStatus::Malformed},
      {"frame cut short", [](auto& m) { m.pop_back(); }, wire::DecodeStatus::Malformed},
      {"trailing byte", [](auto& m) { m.push_back(0); }, wire::DecodeStatus::Malformed},
      {"buffer length beyond the bytes", [](auto& m) { Poke<std::uint32_t>(m, 24 + 24 + 20, 101); },
       wire::DecodeStatus::Malformed},
      {"slots with bytes after the input", [](auto& m) { Poke<std::uint16_t>(m, 6, wire::kFlagOutputSlots); },
       wire::DecodeStatus::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = good;
    c.change(message);
    wire::DecodedRequest decoded;
    EXPECT_EQ(wire::DecodeRequest(message, decoded), c.expected);
  }
}

// The good message is 24 + 32 + 2 × 52 + 300 + 20 = 480 bytes, and each of its 480 shorter
// prefixes, empty included, must be refused.
TEST(Codec, EveryCutOfARequestIsRefused) {
  const PacketBuffer a = Buffer(300, 1), b = Buffer(20, 2);
  const auto good = Request(0x83002114, std::vector<std::uint8_t>(32, 9), {&a, &b});
  for (std::size_t size = 0; size < good.size(); ++size) {
    wire::DecodedRequest decoded;
    EXPECT_NE(wire::DecodeRequest(std::span(good.data(), size), decoded), wire::DecodeStatus::Ok) << size;
  }
}

TEST(Codec, ResponseRoundTripsIntoTheSlots) {
  const std::vector<PacketBuffer> frames{Buffer(60, 1), Buffer(1514, 2)};
  const std::vector<std::uint8_t> output{9, 8, 7, 6};
  std::vector<std::uint8_t> message;
  // The status is taken as a plain number here; the test does not depend on its meaning.
  ASSERT_TRUE(wire::EncodeResponse(0x80000005, output, frames, message));

  std::vector<PacketBuffer> into(3);
  // Filling the slots with 0xEE shows every byte the decoder writes.
  std::memset(static_cast<void*>(into.data()), 0xEE, sizeof(PacketBuffer) * into.size());
  std::vector<PacketBuffer*> slots{&into[0], &into[1], &into[2]};
  wire::DecodedResponse decoded;
  ASSERT_EQ(wire::DecodeResponse(message, slots, decoded), wire::DecodeStatus::Ok);
  EXPECT_EQ(decoded.Status, 0x80000005u);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded.Output.begin(), decoded.Output.end()), output);
  EXPECT_EQ(decoded.BufferCount, 2u);
  EXPECT_EQ(Carried(into[0]), Carried(frames[0]));
  EXPECT_EQ(Carried(into[1]), Carried(frames[1]));
  // Only Length frame bytes are copied into a slot; the slot's bytes after them keep their 0xEE.
  EXPECT_EQ(into[0].Frame[60], 0xEE) << "the slot past the frame is left alone";
  EXPECT_EQ(into[2].Frame[0], 0xEE) << "an unused slot is left alone";
}

// Each broken response must be refused before any slot is touched, so the decoder checks the whole
// message before copying.
TEST(Codec, MalformedResponsesWriteNoSlot) {
  const std::vector<PacketBuffer> frames{Buffer(60, 1), Buffer(70, 2)};
  std::vector<std::uint8_t> good;
  ASSERT_TRUE(wire::EncodeResponse(0, std::vector<std::uint8_t>(8, 1), frames, good));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::size_t slots;
    wire::DecodeStatus expected;
  };
  const std::vector<Case> cases = {
      {"header cut short", [](auto& m) { m.resize(19); }, 2, wire::DecodeStatus::Framing},
      {"request magic", [](auto& m) { Poke(m, 0, wire::kRequestMagic); }, 2, wire::DecodeStatus::Framing},
      {"other version", [](auto& m) { Poke<std::uint16_t>(m, 4, 9); }, 2, wire::DecodeStatus::Framing},
      {"reserved field", [](auto& m) { Poke<std::uint16_t>(m, 6, 1); }, 2, wire::DecodeStatus::Malformed},
      {"more buffers than slots", [](auto&) {}, 1, wire::DecodeStatus::Malformed},
      {"output beyond the message", [](auto& m) { Poke<std::uint32_t>(m, 12, 60000); }, 2, wire::DecodeStatus::Malformed},
      {"second frame cut short", [](auto& m) { m.pop_back(); }, 2, wire::DecodeStatus::Malformed},
      {"trailing byte", [](auto& m) { m.push_back(0); }, 2, wire::DecodeStatus::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = good;
    c.change(message);
    std::vector<PacketBuffer> into(2);
    std::memset(static_cast<void*>(into.data()), 0xEE, sizeof(PacketBuffer) * into.size());
    std::vector<PacketBuffer*> slots{&into[0], &into[1]};
    wire::DecodedResponse decoded;
    EXPECT_EQ(wire::DecodeResponse(message, std::span(slots.data(), c.slots), decoded), c.expected);
    // Direction still filled with 0xEE shows the first slot was not written.
    EXPECT_EQ(into[0].Direction, 0xEEEEEEEEu) << "no slot written";
  }
}

}  // namespace
