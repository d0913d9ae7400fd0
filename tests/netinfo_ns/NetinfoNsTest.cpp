/*
 * Runs netinfo as root against real sockets and links in two network namespaces joined by a veth
 * pair. The helpers open, connect and accept TCP sockets in whichever namespace RunInNamespace
 * puts the calling thread in. A socket keeps its namespace afterwards, so the test thread can
 * accept a client from B on a listener made in A. The tests read TNetStat inside a namespace and
 * check owners, texts, loopback filtering and termination with and without CAP_NET_ADMIN. They
 * also check the adapter list built through NetlinkDriver with its default-route choice, and MAC
 * lookups against neighbour entries.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driverapi/DriverApi.h"
#include "netinfo/Adapters.h"
#include "netinfo/MacLookup.h"
#include "netinfo/NetStat.h"
#include "platform/FileDescriptor.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"
#include "tests/driver_linux/Namespaces.h"
#include "tests/netinfo_ns/NetlinkDriver.h"
#include "tests/netinfo_ns/TcpClient.h"

// Passes the test's own environment to the spawned client.
extern char** environ;

namespace netinfo_ns_test {
namespace {

using driver_linux_test::MustRun;
using driver_linux_test::NamespacePair;
using driver_linux_test::RunInNamespace;
using netinfo::TNetStat;
using netinfo::TNetStatEntry;
using platform::FileDescriptor;

// Bounds each wait on the network or on a child, so a broken step fails instead of hanging.
constexpr std::chrono::seconds kStepTimeout{10};
// The process name the listing is expected to report for the spawned client.
constexpr const char* kClientName = "netinfo_tcp_client";

// A process the test started, in the network namespace of the thread that started it. Killed and
// reaped on destruction if the test has not seen it exit.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // posix_spawn takes args[0] as a path without searching PATH. It returns the error number
    // instead of setting errno. The strings in args point into argv, which outlives the call.
    const int spawned = ::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ);
    if (spawned != 0) throw platform::SystemError("posix_spawn " + argv[0], spawned);
    // The pidfd becomes readable when the child exits, which is what WaitExit polls for.
    pidFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~ChildProcess() {
    // A child that was already reaped may have had its pid reused, so it is not signalled again.
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    Reap();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code, -1 when a signal ended it; nothing when it still runs after the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    if (!reaped_) {
      pollfd exited{pidFd_.get(), POLLIN, 0};
      // A timeout (0) and a poll error both leave the child unreaped and report nothing.
      if (::poll(&exited, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
      Reap();
    }
    // Once the child is reaped, the stored status is reused, so later calls return the same code
    // without waiting.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  void Reap() {
    // Retries only while waitpid is interrupted, at most 100 times. Any other outcome ends the
    // loop, and the child is then treated as reaped.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status_, 0) == pid_ || errno != EINTR) break;
    }
    reaped_ = true;
  }

  pid_t pid_ = -1;
  FileDescriptor pidFd_;
  int status_ = 0;
  bool reaped_ = false;
};

struct Endpoint {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

Endpoint EndpointOf(const std::string& address, std::uint16_t port) {
  Endpoint endpoint;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    endpoint.size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    endpoint.size = sizeof *v6;
  } else {
    throw std::runtime_error("bad address " + address);
  }
  return endpoint;
}

FileDescriptor TcpSocket(const Endpoint& endpoint) {
  // SOCK_CLOEXEC keeps the spawned client from inheriting the test's sockets, so each socket keeps
  // the single owner the tests expect.
  return FileDescriptor(platform::SystemCall("socket", ::socket(endpoint.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)));
}

// A listener on an ephemeral port of the address, in the calling thread's namespace.
FileDescriptor Listen(const std::string& address) {
  const Endpoint endpoint = EndpointOf(address, 0);
  FileDescriptor socket = TcpSocket(endpoint);
  platform::SystemCall("bind", ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint.storage), endpoint.size));
  platform::SystemCall("listen", ::listen(socket.get(), 8));
  return socket;
}

// Returns the port in host order. Without peer it is the socket's own port; with peer set it is
// the connected remote end's.
std::uint16_t PortOf(int socket, bool peer = false) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  auto* name = reinterpret_cast<sockaddr*>(&address);
  platform::SystemCall("getsockname", peer ? ::getpeername(socket, name, &size) : ::getsockname(socket, name, &size));
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

FileDescriptor Accept(int listener) {
  pollfd ready{listener, POLLIN, 0};
  // Waits up to kStepTimeout for a pending connection, so accept4 is never left blocking.
  if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kStepTimeout).count())) <= 0) {
    throw std::runtime_error("no connection arrived");
  }
  return FileDescriptor(platform::SystemCall("accept4", ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)));
}

FileDescriptor Connect(const std::string& address, std::uint16_t port, const std::string& from = "") {
  const Endpoint endpoint = EndpointOf(address, port);
  FileDescriptor socket = TcpSocket(endpoint);
  // The source address is bound with port 0 before connecting. This fixes the local address and
  // leaves the port to the kernel.
  if (!from.empty()) {
    const Endpoint source = EndpointOf(from, 0);
    platform::SystemCall("bind", ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&source.storage), source.size));
  }
  platform::SystemCall("connect",
                       ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint.storage), endpoint.size));
  return socket;
}

TNetStat ConnectionsIn(const std::string& ns) {
  TNetStat table;
  // The table is filled inside the namespace and handed back to the caller's thread; its entries
  // keep what was read there.
  RunInNamespace(ns, [&] { table.RefreshConnections(); });
  return table;
}

std::optional<TNetStatEntry> FindByLocalPort(const TNetStat& table, std::uint16_t port) {
  for (const auto& entry : table) {
    // LocalPort is stored in network byte order, hence ntohs before comparing with a host-order
    // port.
    if (ntohs(entry.LocalPort) == port) return entry;
  }
  return std::nullopt;
}

std::vector<std::string> Lines(const TNetStat& table) {
  std::vector<std::string> lines;
  // Each line reads "local > remote", using the entries' own text forms, which is how the expected
  // lines below are built.
  for (const auto& entry : table) lines.push_back(entry.LocalText() + " > " + entry.RemoteText());
  return lines;
}

std::string OwnExecutableName() {
  char path[4096];
  // readlink does not NUL-terminate its output, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  const std::string text(path, static_cast<std::size_t>(n));
  // With no slash, rfind returns npos and npos + 1 wraps to 0, which keeps the whole text.
  return text.substr(text.rfind('/') + 1);
}

// Takes CAP_NET_ADMIN out of the calling thread's effective set. Capabilities belong to each
// thread, so the rest of the process keeps it.
void DropNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  platform::SystemCall("capget", ::syscall(SYS_capget, &header, data));
  // Capability n sits in word n / 32 at bit n % 32. Only its effective bit is cleared, and the
  // permitted set is left as it was.
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  platform::SystemCall("capset", ::syscall(SYS_capset, &header, data));
}

// Two namespaces joined by a veth, with IPv4 (10.77.<n>.1/.2) and ULA IPv6 (fd77:<n>::1/::2).
class NetinfoNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // NamespacePair and the ip commands need root; without it the test is skipped rather than
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    pair_ = std::make_unique<NamespacePair>();
    // nodad skips duplicate address detection, so the IPv6 addresses are usable at once instead of
    // tentative.
    MustRun({"ip", "-n", pair_->A(), "-6", "addr", "add", AddressA6() + "/64", "dev", NamespacePair::kInside, "nodad"});
    MustRun({"ip", "-n", pair_->B(), "-6", "addr", "add", AddressB6() + "/64", "dev", NamespacePair::kOutside, "nodad"});
  }

  std::string AddressA6() const { return "fd77:" + std::to_string(pair_->Subnet()) + "::1"; }
  std::string AddressB6() const { return "fd77:" + std::to_string(pair_->Subnet()) + "::2"; }
  std::string Subnet(int host) const { return "10.77." + std::to_string(pair_->Subnet()) + "." + std::to_string(host); }
  const std::string& A() const { return pair_->A(); }
  const std::string& B() const { return pair_->B(); }

  std::unique_ptr<NamespacePair> pair_;
};

struct TerminationCase {
  const char* name;
  bool ipv6;
  bool atServer;    // terminate the server's end in A, or the client's own end in B
  int clientExit;   // how the client sees its connection end
};

// Lets gtest print each case by its name in failure messages.
void PrintTo(const TerminationCase& c, std::ostream* out) { *out << c.name; }

class ConnectionTermination : public NetinfoNamespaces, public ::testing::WithParamInterface<TerminationCase> {};

TEST_P(ConnectionTermination, ConnectionIsListedWithItsProcessAndEndsInAReset) {
  const TerminationCase& c = GetParam();
  const std::string server = c.ipv6 ? AddressA6() : pair_->AddressA();
  const std::string client = c.ipv6 ? AddressB6() : pair_->AddressB();

  // Created in A and then used from the test thread; the socket stays in A.
  FileDescriptor listener;
  RunInNamespace(A(), [&] { listener = Listen(server); });
  const std::uint16_t port = PortOf(listener.get());
  std::unique_ptr<ChildProcess> process;
  RunInNamespace(B(), [&] {
    // Spawned from a thread inside B, so the client runs in B's namespace.
    process = std::make_unique<ChildProcess>(std::vector<std::string>{NETINFO_TCP_CLIENT, server, std::to_string(port)});
  });
  const FileDescriptor accepted = Accept(listener.get());
  // The client's port is only known from the accepted socket's peer address.
  const std::uint16_t clientPort = PortOf(accepted.get(), true);

  // The client's end, seen from its own namespace.
  TNetStat inB = ConnectionsIn(B());
  // Exactly one entry is expected: the child's connected socket.
  ASSERT_EQ(inB.Count(), 1u) << ::testing::PrintToString(Lines(inB));
  TNetStatEntry& clientEnd = inB[0];
  EXPECT_EQ(clientEnd.ProcessId, static_cast<std::uint32_t>(process->pid()));
  EXPECT_EQ(clientEnd.ProcessName(), kClientName);
  EXPECT_EQ(clientEnd.ProtocolText(), "TCP");
  EXPECT_EQ(clientEnd.LocalText(), client + " : " + std::to_string(clientPort));
  EXPECT_EQ(clientEnd.RemoteText(), server + " : " + std::to_string(port));
  EXPECT_EQ(clientEnd.StateText(), "ESTABLISHED");
  EXPECT_EQ(clientEnd.IsIPv6(), c.ipv6);

  // The server's end; its listener is not a connection.
  TNetStat inA = ConnectionsIn(A());
  ASSERT_EQ(inA.Count(), 1u) << ::testing::PrintToString(Lines(inA));
  TNetStatEntry& serverEnd = inA[0];
  // The accepted socket belongs to the test process itself, so the test's own pid and executable
  // name are expected.
  EXPECT_EQ(serverEnd.ProcessId, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(serverEnd.ProcessName(), OwnExecutableName());
  EXPECT_EQ(serverEnd.LocalText(), server + " : " + std::to_string(port));
  EXPECT_EQ(serverEnd.RemoteText(), client + " : " + std::to_string(clientPort));
  EXPECT_EQ(serverEnd.StateText(), "ESTABLISHED");

  const std::string& where = c.atServer ? A() : B();
  // victim refers into inA or inB, and both live until the test ends.
  const TNetStatEntry& victim = c.atServer ? serverEnd : clientEnd;
  RunInNamespace(where, [&] { victim.TerminateConnection(); });
  // The expected exit code depends on which end is cut: kClientReset for the server's end,
  // kClientAborted for the client's own end.
  EXPECT_EQ(process->WaitExit(kStepTimeout), c.clientExit);
  // Afterwards the connection is gone from the namespace where it was terminated.
  EXPECT_EQ(ConnectionsIn(where).Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BothFamiliesBothEnds, ConnectionTermination,
    ::testing::Values(TerminationCase{"IPv4_ServerEnd", false, true, kClientReset},
                      TerminationCase{"IPv4_ClientEnd", false, false, kClientAborted},
                      TerminationCase{"IPv6_ServerEnd", true, true, kClientReset},
                      TerminationCase{"IPv6_ClientEnd", true, false, kClientAborted}),
    [](const ::testing::TestParamInfo<TerminationCase>& param) { return std::string(param.param.name); });

TEST_F(NetinfoNamespaces, ConnectionsBetweenLoopbackEndsAreNotListed) {
  std::vector<std::string> lines;
  std::string expectedClient;
  std::string expectedServer;
  RunInNamespace(A(), [&] {
    const FileDescriptor listener = Listen("0.0.0.0");
    const std::uint16_t port = PortOf(listener.get());
    const FileDescriptor plain = Connect("127.0.0.1", port);
    const FileDescriptor plainAccepted = Accept(listener.get());
    const FileDescriptor other = Connect("127.0.0.2", port, "127.0.0.2");
    const FileDescriptor otherAccepted = Accept(listener.get());
    const FileDescriptor listener6 = Listen("::1");
    const FileDescriptor v6 = Connect("::1", PortOf(listener6.get()));
    const FileDescriptor v6Accepted = Accept(listener6.get());

    // Read while every socket is still open, since they all close when this lambda returns.
    TNetStat table;
    table.RefreshConnections();
    lines = Lines(table);
    const std::string client = "127.0.0.2 : " + std::to_string(PortOf(other.get()));
    const std::string server = "127.0.0.2 : " + std::to_string(port);
    expectedClient = client + " > " + server;
    expectedServer = server + " > " + client;
  });
  // Two ends of the one connection from 127.0.0.2; nothing between 127.0.0.1 or ::1 ends.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The two lines may come in either order; only that both are present is checked.
  EXPECT_NE(std::find(lines.begin(), lines.end(), expectedClient), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), expectedServer), lines.end());
}

TEST_F(NetinfoNamespaces, TerminationWithoutTheRightGivesTheSystemsText) {
  FileDescriptor listener;
  RunInNamespace(A(), [&] { listener = Listen(pair_->AddressA()); });
  const std::uint16_t port = PortOf(listener.get());
  FileDescriptor client;
  // The client connects from B to A's address, so this is a connection over the veth, not over
  // loopback.
  RunInNamespace(B(), [&] { client = Connect(pair_->AddressA(), port); });
  const FileDescriptor accepted = Accept(listener.get());

  RunInNamespace(A(), [&] {
    TNetStat table;
    table.RefreshConnections();
    const auto entry = FindByLocalPort(table, port);
    // ASSERT here returns from this lambda only.
    ASSERT_TRUE(entry.has_value());
    // This thread ends with the test step, and the right with it.
    DropNetAdmin();
    try {
      entry->TerminateConnection();
      ADD_FAILURE() << "terminated without CAP_NET_ADMIN";
    } catch (const platform::SystemError& e) {
      // Both the system's errno and its message text are expected to reach the caller.
      EXPECT_EQ(e.code(), EPERM);
      EXPECT_STREQ(e.what(), "Operation not permitted");
    }
  });
  const TNetStat after = ConnectionsIn(A());
  EXPECT_TRUE(FindByLocalPort(after, port).has_value()) << "the refused termination left the connection alone";
}

TEST_F(NetinfoNamespaces, AdapterListHidesLinksWithoutCarrierAndPreselectsTheDefaultRoute) {
  const std::string& ns = A();
  // lwc has no carrier while its peer lwd is down; lwe and lwf are up on both ends.
  MustRun({"ip", "-n", ns, "link", "add", "lwc", "type", "veth", "peer", "name", "lwd"});
  MustRun({"ip", "-n", ns, "link", "set", "lwc", "up"});
  MustRun({"ip", "-n", ns, "link", "add", "lwe", "type", "veth", "peer", "name", "lwf"});
  // The alias becomes lwe's name in the adapter list, as the expected items show.
  MustRun({"ip", "-n", ns, "link", "set", "lwe", "alias", "Test LAN"});
  MustRun({"ip", "-n", ns, "link", "set", "lwe", "up"});
  MustRun({"ip", "-n", ns, "link", "set", "lwf", "up"});
  // Addresses on lwe and lwf put the gateways of the default routes below on those links'
  // networks.
  MustRun({"ip", "-n", ns, "addr", "add", "10.77.250.1/24", "dev", "lwe"});
  MustRun({"ip", "-n", ns, "addr", "add", "10.77.251.1/24", "dev", "lwf"});

  struct Listing {
    // items pairs each shown name with its Position in list. selected is an index into items, -1
    // until set.
    std::vector<netinfo::AdapterItem> items;
    driverapi::AdapterList list{};
    int selected = -1;
  };
  const auto listAdapters = [&] {
    auto listing = std::make_unique<Listing>();
    RunInNamespace(ns, [&] {
      // The driver is created inside the namespace, so its netlink socket sees that namespace's
      // links.
      NetlinkDriver driver;
      listing->items = netinfo::BuildAdapterItems(driver, listing->list);
      listing->selected = netinfo::SelectDefaultAdapter(listing->items, listing->list);
    });
    return listing;
  };
  const auto positionOf = [](const Listing& listing, const char* name) {
    // NetlinkDriver names each adapter "\DEVICE\" plus the link name, so the lookup uses that
    // form.
    return driverapi::FindAdapterIndex(listing.list, std::string("\\DEVICE\\") + name);
  };
  const auto comboIndexOf = [&](const Listing& listing, const char* name) {
    for (std::size_t k = 0; k < listing.items.size(); ++k) {
      // Maps a position in the driver's list to an index among the shown items; -1 means the
      // adapter is hidden.
      if (listing.items[k].Position == positionOf(listing, name)) return static_cast<int>(k);
    }
    return -1;
  };

  MustRun({"ip", "-n", ns, "route", "replace", "default", "via", "10.77.251.254", "dev", "lwf"});
  auto listing = listAdapters();
  std::vector<netinfo::AdapterItem> expected = {{"lwa", positionOf(*listing, "lwa")},
                                                {"Test LAN", positionOf(*listing, "lwe")},
                                                {"lwf", positionOf(*listing, "lwf")}};
  // Items are expected in the driver's order, so the expected list is sorted by Position.
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.Position < b.Position; });
  // lwc has no carrier and lwd is down, so only lwa, lwe (shown by its alias) and lwf are offered.
  EXPECT_EQ(listing->items, expected);
  EXPECT_GT(positionOf(*listing, "lwc"), 0) << "the driver lists it; the adapter list hides it";
  // A default route through lwf makes lwf the preselected item.
  EXPECT_EQ(listing->selected, comboIndexOf(*listing, "lwf"));

  MustRun({"ip", "-n", ns, "route", "replace", "default", "via", "10.77.250.254", "dev", "lwe"});
  listing = listAdapters();
  EXPECT_EQ(listing->selected, comboIndexOf(*listing, "lwe"));

  MustRun({"ip", "-n", ns, "route", "replace", "default", "via", pair_->AddressB(), "dev", NamespacePair::kInside});
  listing = listAdapters();
  // The pair's own link, listed as lwa, now carries the default route.
  EXPECT_EQ(listing->selected, comboIndexOf(*listing, "lwa"));

  // With its peer up, lwc has a carrier and is offered.
  MustRun({"ip", "-n", ns, "link", "set", "lwd", "up"});
  listing = listAdapters();
  EXPECT_NE(comboIndexOf(*listing, "lwc"), -1);
  EXPECT_NE(comboIndexOf(*listing, "lwd"), -1);
  // Five items are expected: lwa, lwc, lwd, lwe and lwf.
  EXPECT_EQ(listing->items.size(), 5u);
}

TEST_F(NetinfoNamespaces, MacLookupAnswersOnlyForNeighboursThatAnswer) {
  std::array<std::uint8_t, 6> peerMac{};
  // The peer's MAC is read in B, where its veth end lives, to compare with what A resolves.
  RunInNamespace(B(), [&] {
    platform::NetlinkSocket netlink;
    const auto link = platform::FindLink(netlink, std::string(NamespacePair::kOutside));
    ASSERT_TRUE(link.has_value());
    peerMac = link->Mac;
  });
  const std::array<std::uint8_t, 6> staticMac = {0x02, 0x00, 0x00, 0x77, 0x00, 0x50};
  // Three neighbour entries are added in A. Per the cases below, only the permanent one resolves;
  // the stale one has no host behind it and the NOARP one gives no answer.
  MustRun({"ip", "-n", A(), "neigh", "add", Subnet(50), "lladdr", "02:00:00:77:00:50", "nud", "permanent", "dev",
           NamespacePair::kInside});
  MustRun({"ip", "-n", A(), "neigh", "add", Subnet(51), "lladdr", "02:00:00:77:00:51", "nud", "stale", "dev",
           NamespacePair::kInside});
  MustRun({"ip", "-n", A(), "neigh", "add", Subnet(52), "lladdr", "02:00:00:77:00:52", "nud", "noarp", "dev",
           NamespacePair::kInside});

  struct Case {
    const char* name;
    std::string address;
    std::optional<std::array<std::uint8_t, 6>> mac;
  };
  const std::vector<Case> cases = {
      {"the peer", pair_->AddressB(), peerMac},
      {"a permanent entry", Subnet(50), staticMac},
      {"nobody there", Subnet(99), std::nullopt},
      {"a stale entry nobody answers for", Subnet(51), std::nullopt},
      {"a NOARP entry", Subnet(52), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RunInNamespace(A(), [&] {
      // Every lookup here is IPv4.
      const auto address = selection::TIPAddr::Create(selection::TextToIPv4(c.address));
      const auto started = std::chrono::steady_clock::now();
      try {
        const selection::THWAddr mac = netinfo::LookupMacAddress(address);
        ASSERT_TRUE(c.mac.has_value()) << "resolved to " << selection::HWAddrToText(mac);
        EXPECT_EQ(mac.FValue, *c.mac);
      } catch (const platform::Error& e) {
        EXPECT_FALSE(c.mac.has_value());
        EXPECT_STREQ(e.what(), "Unable to convert the IP address to a MAC address");
      }
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // How long each lookup took, for the record: never asserted.
      RecordProperty("lookup_" + std::to_string(i) + "_ms", static_cast<int>(waited.count()));
    });
  }
}

}  // namespace
}  // namespace netinfo_ns_test
