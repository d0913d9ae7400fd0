/*
 * Checks how the netinfo process table reads a /proc-shaped tree. It turns descriptor link text
 * into socket inodes, maps socket inodes to the processes holding them, and names a process from
 * its exe link or its comm file. The FakeProc fixture builds a fresh tree for each test under a
 * temporary root. Each lookup is given that root in place of the real /proc.
 */
#include "netinfo/ProcessTable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// A /proc look-alike under a temporary directory, removed afterwards.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the path of the
    // directory it created.
    char pattern[] = "/tmp/netinfo-proc-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  // remove_all deletes the symlinks themselves without following them, so the dangling links below
  // are removed cleanly.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Link targets are never created, so each fd entry dangles and only the link's text carries what
  // is tested.
  void Descriptor(const std::string& process, int fd, const std::string& target) {
    std::filesystem::create_directories(root_ + "/" + process + "/fd");
    std::filesystem::create_symlink(target, root_ + "/" + process + "/fd/" + std::to_string(fd));
  }
  void Exe(const std::string& process, const std::string& target) {
    std::filesystem::create_directories(root_ + "/" + process);
    std::filesystem::create_symlink(target, root_ + "/" + process + "/exe");
  }
  void Comm(const std::string& process, const std::string& text) {
    std::filesystem::create_directories(root_ + "/" + process);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // any lookup reads it.
    std::ofstream(root_ + "/" + process + "/comm") << text;
  }

  std::string root_;
};

TEST(SocketInode, OnlyDescriptorLinksOfSockets) {
  struct Case {
    const char* link;
    std::optional<std::uint64_t> inode;
  };
  // The largest uint64 value parses, and one more overflows and is refused. Empty, non-digit and
  // unclosed brackets are refused too, as is every link that is not a socket.
  const Case cases[] = {
      {"socket:[12345]", 12345},
      {"socket:[18446744073709551615]", 18446744073709551615ull},
      {"socket:[]", std::nullopt},
      {"socket:[12x]", std::nullopt},
      {"socket:[12", std::nullopt},
      {"socket:[18446744073709551616]", std::nullopt},
      {"pipe:[12345]", std::nullopt},
      {"/dev/null", std::nullopt},
      {"anon_inode:[eventfd]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(netinfo::SocketInodeOfLink(c.link), c.inode);
  }
}

TEST_F(FakeProc, SocketOwnersFromDescriptorLinks) {
  Descriptor("120", 3, "socket:[900]");
  Descriptor("120", 4, "pipe:[901]");
  Descriptor("120", 5, "socket:[902]");
  // A socket inherited by a child: the lower id wins whichever is read first.
  Descriptor("77", 9, "socket:[902]");
  Descriptor("300", 1, "socket:[902]");
  Descriptor("self", 3, "socket:[903]");  // not a process directory
  Descriptor("0", 3, "socket:[904]");
  std::filesystem::create_directories(root_ + "/55");  // a process without a readable fd list

  // 900 belongs to 120 and 901 is a pipe. 902 goes to 77, the lowest of 120, 77 and 300. 903 under
  // "self", 904 under process 0 and the empty process 55 contribute nothing.
  const auto owners = netinfo::FindSocketOwners(root_);
  EXPECT_EQ(owners, (netinfo::SocketOwners{{900, 120}, {902, 77}}));
  // A root that does not exist yields an empty map rather than an error.
  EXPECT_TRUE(netinfo::FindSocketOwners(root_ + "/missing").empty());
}

TEST_F(FakeProc, ProcessNameFromExecutableThenCommand) {
  Exe("10", "/usr/bin/curl");
  Exe("11", "/opt/app/server (deleted)");
  Exe("12", "/");  // no file name: try the command name
  Comm("12", "kworker/0:1\n");
  Comm("13", "sshd\n");
  Comm("14", "");
  struct Case {
    std::uint32_t id;
    const char* name;
  };
  // 10 takes the exe file name and 11 loses the " (deleted)" suffix. 12 and 13 use comm without
  // its newline. 14, with an empty comm, and 15, with no directory, fall back to "PID <id>". Id 0
  // is "System" without any files.
  for (const Case c : {Case{10, "curl"}, Case{11, "server"}, Case{12, "kworker/0:1"}, Case{13, "sshd"},
                       Case{14, "PID 14"}, Case{15, "PID 15"}, Case{0, "System"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(netinfo::ProcessNameOf(c.id, root_), c.name);
  }
}

}  // namespace
