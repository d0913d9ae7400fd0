/*
 * Tests the veth and link helpers against the kernel inside throwaway namespaces. Each test builds
 * pairs, looks links up by name and by index, and changes MTU, state and IPv6 settings through a
 * NetlinkSocket, checking the kernel's view after each step. The last test checks the exact
 * message of each refused request. SetUp skips every test unless the process runs as root.
 */
#include "driver/linux/VethLinks.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "driver/linux/Ipv6Switch.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"
#include "tests/driver_linux/Namespaces.h"

namespace driver::linux_binding {
namespace {

using driver_linux_test::RunInNamespace;
using platform::FileDescriptor;
using platform::FindLink;
using platform::ListLinks;
using platform::NetlinkSocket;
using platform::SystemError;

// Each test works in an anonymous namespace of its own thread: it vanishes with everything in
// it when the thread ends, whatever the test left behind.
class VethLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

// Reads only the first line, which holds a sysctl file's single value; a missing file gives an
// empty string.
std::string ReadProc(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

TEST_F(VethLinksTest, VethPairLifecycle) {
  RunInNamespace("", [] {
    NetlinkSocket netlink;
    CreateVethPair(netlink, "nla", "nlb", 2000);
    const auto a = FindLink(netlink, "nla");
    const auto b = FindLink(netlink, "nlb");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->Kind, "veth");
    EXPECT_EQ(a->Mtu, 2000u);
    EXPECT_EQ(b->Mtu, 2000u);
    EXPECT_TRUE(a->HasMac);
    EXPECT_NE(a->Mac, b->Mac);
    // A new pair starts down.
    EXPECT_EQ(a->Flags & IFF_UP, 0u);

    // Lookup by index must agree with lookup by name.
    const auto byIndex = FindLink(netlink, a->Index);
    ASSERT_TRUE(byIndex.has_value());
    EXPECT_EQ(byIndex->Name, "nla");
    EXPECT_EQ(byIndex->Mac, a->Mac);

    SetLinkMtu(netlink, a->Index, 1400);
    SetLinkUp(netlink, a->Index, true);
    SetLinkUp(netlink, b->Index, true);
    const auto up = FindLink(netlink, a->Index);
    EXPECT_EQ(up->Mtu, 1400u);
    EXPECT_NE(up->Flags & IFF_UP, 0u);
    SetLinkUp(netlink, a->Index, false);
    EXPECT_EQ(FindLink(netlink, a->Index)->Flags & IFF_UP, 0u);

    DisableIpv6("nla");
    // Disabling IPv6 on one end leaves the peer's setting alone.
    EXPECT_EQ(ReadProc("/proc/sys/net/ipv6/conf/nla/disable_ipv6"), "1");
    EXPECT_EQ(ReadProc("/proc/sys/net/ipv6/conf/nlb/disable_ipv6"), "0");

    DeleteLink(netlink, a->Index);
    // The peer goes with it.
    EXPECT_FALSE(FindLink(netlink, "nla").has_value());
    EXPECT_FALSE(FindLink(netlink, b->Index).has_value());
  });
}

TEST_F(VethLinksTest, ListLinksSeesOnlyTheSocketsNamespace) {
  RunInNamespace("", [] {
    NetlinkSocket netlink;
    const auto before = ListLinks(netlink);
    // A fresh namespace holds only loopback, so the count after creating the pair is exactly two
    // more.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].Name, "lo");
    CreateVethPair(netlink, "nlc", "nld");
    const auto after = ListLinks(netlink);
    EXPECT_EQ(after.size(), 3u);
  });
}

TEST_F(VethLinksTest, PeerMovesIntoAnotherNamespace) {
  RunInNamespace("", [] {
    NetlinkSocket here;
    int otherNamespace = -1;
    std::unique_ptr<NetlinkSocket> there;
    // A socket and a handle of a second anonymous namespace, kept after its thread ends.
    RunInNamespace("", [&] {
      there = std::make_unique<NetlinkSocket>();
      // The open handle keeps the namespace alive after the inner thread ends, and the socket made
      // there stays bound to it.
      otherNamespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    ASSERT_GE(otherNamespace, 0);
    FileDescriptor keep(otherNamespace);
    // With the handle passed, nlf must be visible only through the other namespace's socket.
    CreateVethPair(here, "nle", "nlf", 0, keep.get());
    EXPECT_TRUE(FindLink(here, "nle").has_value());
    EXPECT_FALSE(FindLink(here, "nlf").has_value());
    EXPECT_TRUE(FindLink(*there, "nlf").has_value());
  });
}

TEST_F(VethLinksTest, RefusedRequestsNameTheRequestAndTheKernelsReason) {
  RunInNamespace("", [] {
    NetlinkSocket netlink;
    CreateVethPair(netlink, "nlg", "nlh");
    const int index = FindLink(netlink, "nlg").value().Index;
    // The refusal names the link by index, so the expected text is built once the index is known.
    const std::string tooSmall = "RTM_NEWLINK " + std::to_string(index) + ": Invalid argument";
    struct Case {
      std::string Expected;
      std::function<void()> Request;
    };
    const Case cases[] = {
        {"RTM_NEWLINK nlg: File exists", [&] { CreateVethPair(netlink, "nlg", "nlx"); }},
        {"RTM_DELLINK 4242: No such device", [&] { DeleteLink(netlink, 4242); }},
        {"RTM_NEWLINK 4242: No such device", [&] { SetLinkUp(netlink, 4242, true); }},
        {tooSmall, [&] { SetLinkMtu(netlink, index, 10); }},
        {"disable_ipv6 ../x: Invalid argument", [] { DisableIpv6("../x"); }},
    };
    // Each request must throw SystemError with exactly the expected text; one that succeeds is
    // reported as a failure and the loop goes on.
    for (const auto& c : cases) {
      try {
        c.Request();
        ADD_FAILURE() << "no error for " << c.Expected;
      } catch (const SystemError& error) {
        EXPECT_EQ(error.what(), c.Expected);
      }
    }
    // The socket stays usable after refusals.
    EXPECT_TRUE(FindLink(netlink, "nlg").has_value());
    // No link with index 4242 is expected in the fresh namespace, so the lookup returns nothing
    // instead of throwing.
    EXPECT_FALSE(FindLink(netlink, 4242).has_value());
  });
}

}  // namespace
}  // namespace driver::linux_binding
