#include "tests/engine/EngineFixture.h"

namespace engine_test {
namespace {

TEST_F(EngineTest, PassThroughWithNothingEnabled) {
  Apply();
  for (int i = 0; i < 5; ++i) Push(Packet(PACKET_FLAG_ON_SEND, 60, static_cast<std::uint8_t>(i)));
  for (int i = 0; i < 3; ++i) Push(Packet(PACKET_FLAG_ON_RECEIVE, 70));
  ExpectSent(5, 3);
  const auto sent = driver.SentToAdapter();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].Bytes[0], 4);
  EXPECT_EQ(sent[4].Bytes.size(), 60u);
  const auto c = Counters();
  EXPECT_EQ(c.OutReleasedPackets, 5u);
  EXPECT_EQ(c.InReleasedPackets, 3u);
  EXPECT_EQ(c.OutReleasedBytes, 300u);
  EXPECT_EQ(engine.SecondBytesIn.load(), 210u);
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace engine_test
