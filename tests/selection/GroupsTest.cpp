/*
 * Tests TGroupList, the named groups of IP addresses a traffic filter can refer to by position. It
 * checks that Assign makes an independent copy, that deleting a group moves the later ones down so
 * a filter's stored position no longer finds its group, and that positions outside the list are
 * refused. One test builds a frame with FrameBuilder and matches it through TTrafficFilter.
 */
#include "selection/Groups.h"

#include <gtest/gtest.h>

#include "selection/TrafficFilter.h"
#include "tests/selection/FrameBuilder.h"

using namespace selection;

namespace {

// Parses with TextToIPv4 from the same library the groups use.
TIPAddr V4(const char* text) { return TIPAddr::Create(TextToIPv4(text)); }

TEST(GroupList, AssignMakesAnIndependentDeepCopy) {
  TGroupList live;
  live.Add("web");
  live.Addresses(0).Add(V4("10.77.0.1"));
  live.Addresses(0).Add(V4("10.77.0.1"));  // duplicates are allowed
  live.Add("web");                         // so are duplicate names
  TIn6_addr v6{};
  ASSERT_TRUE(TextToIn6Addr("fd00::5", v6));
  live.Addresses(1).Add(TIPAddr::Create(v6));

  TGroupList copy;
  copy.Add("stale");
  // Assign replaces the earlier "stale" contents rather than adding to them.
  copy.Assign(live);
  EXPECT_EQ(copy, live);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Addresses(0).Count(), 2u);

  // Changing the copy must not reach the live list.
  copy.Addresses(0).Add(V4("10.77.0.2"));
  copy.Rename(1, "db");
  EXPECT_EQ(live.Addresses(0).Count(), 2u);
  EXPECT_EQ(live.Name(1), "web");
  // Each copy holds its own address list objects.
  EXPECT_NE(&copy.Addresses(0), &live.Addresses(0));

  copy.Assign(copy);  // self-assignment keeps the contents
  EXPECT_EQ(copy.Count(), 2);
}

// The filter stores group position 2. Once A is deleted, C moves to 1 and position 2 no longer
// exists, so a frame from C's address stops matching.
TEST(GroupList, DeletingMovesLaterGroupsDownAndLeavesFilterReferencesDangling) {
  TGroupList groups;
  for (const char* name : {"A", "B", "C"}) groups.Add(name);
  groups.Addresses(2).Add(V4("10.77.0.3"));

  TTrafficFilter filter;
  // ResetFilter runs before the fields are set, so nothing else in the filter narrows the match.
  ResetFilter(filter);
  filter.Groups = &groups;
  filter.Protocol = fpIPv4Any;
  filter.Source.AddressKind = akGroup;
  filter.Source.GroupId = 2;
  TLocalAddresses local;
  testing_frames::FrameLayout layout;
  // The source address is C's only address; the default frame is IPv4 TCP, which fpIPv4Any covers.
  layout.src = "10.77.0.3";
  const auto frame = testing_frames::Build(layout);
  EXPECT_TRUE(filter.MatchFrame(frame, false, local));

  groups.Delete(0);
  ASSERT_EQ(groups.Count(), 2);
  EXPECT_EQ(groups.Name(0), "B");
  EXPECT_EQ(groups.Name(1), "C");
  EXPECT_FALSE(filter.MatchFrame(frame, false, local));
}

// Contains is false outside 0..Count()-1, while the accessors and editors throw std::out_of_range
// there. The failed calls leave the count unchanged.
TEST(GroupList, PositionsOutsideTheListAreRefused) {
  TGroupList groups;
  groups.Add("only");
  EXPECT_FALSE(groups.Contains(-1));
  EXPECT_FALSE(groups.Contains(1));
  EXPECT_THROW(groups.Addresses(1), std::out_of_range);
  EXPECT_THROW(groups.Delete(-1), std::out_of_range);
  EXPECT_THROW(groups.Rename(5, "x"), std::out_of_range);
  EXPECT_EQ(groups.Count(), 1);
}

}  // namespace
