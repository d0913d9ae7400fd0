#include "config/Profile.h"
#include "tests/engine/EngineFixture.h"

namespace engine_test {
namespace {

// A profile's filter and groups, handed to the engine, act on the next frame.
TEST_F(EngineTest, ALoadedProfileFilterActsOnTheNextFrame) {
  const std::string profile = R"(<?xml version="1.0" encoding="utf-8"?>
<simulator-profile>
  <loss><enabled>true</enabled><type>1</type><impact>1</impact></loss>
  <groups><group name="peers"><item>10.77.0.9</item></group></groups>
  <filter>
    <enabled>1</enabled><protocol>2</protocol><vlanid>0</vlanid>
    <source><address><type>5</type><groupid>0</groupid></address><port><type>0</type></port></source>
    <destination><address><type>3</type></address><port><type>0</type></port></destination>
  </filter>
</simulator-profile>)";
  selection::TTrafficFilter filter;
  selection::TGroupList groups;
  selection::ResetFilter(filter);
  filter.Groups = &groups;
  config::TProfileState state{settings, rates, filter, groups};
  config::ReadProfileDocument(profile, state);
  engine::ApplyFilter(engine, filter, groups);
  Apply();
  // The engine holds its own copy: the caller's values may change or go without touching it.
  groups.Clear();
  filter.Scope = selection::fsEverything;

  testing_frames::FrameLayout udpFromPeer;
  udpFromPeer.protocol = 17;
  udpFromPeer.src = "10.77.0.9";
  testing_frames::FrameLayout tcpFromPeer = udpFromPeer;
  tcpFromPeer.protocol = 6;
  testing_frames::FrameLayout udpFromOther = udpFromPeer;
  udpFromOther.src = "10.77.0.8";

  Push(Packet(PACKET_FLAG_ON_RECEIVE, testing_frames::Build(udpFromPeer)));   // matches: emulated, lost
  Push(Packet(PACKET_FLAG_ON_RECEIVE, testing_frames::Build(tcpFromPeer)));   // another protocol: passes
  Push(Packet(PACKET_FLAG_ON_RECEIVE, testing_frames::Build(udpFromOther)));  // not in the group: passes
  ExpectSent(0, 2);
  EXPECT_EQ(Counters().InDropped, 1u);

  // Saving writes the caller's values; the engine's copy stays as applied.
  config::ReadProfileDocument(profile, state);
  const std::string saved = config::WriteProfileDocument(state);
  EXPECT_NE(saved.find("<group name=\"peers\">"), std::string::npos);
  EXPECT_NE(saved.find("<protocol>2</protocol>"), std::string::npos);
}

}  // namespace
}  // namespace engine_test
