// Where the daemon creates its socket: a directory only root can change, nothing but a stale
// socket replaced, and no by-path change that another user's symlink could redirect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "ServerRig.h"
#include "driver/server/ControlServer.h"
#include "driver/server/SocketFile.h"
#include "platform/SystemError.h"

namespace {

using serverrig::ServerRig;
using serverrig::TempDir;

constexpr uid_t kOtherUser = 65534;

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

std::string ContentOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The message Start threw, or "" when it started.
std::string StartFailure(driver::server::ControlServer& server) {
  try {
    server.Start();
  } catch (const platform::Error& error) {
    return error.what();
  }
  return "";
}

// A root-only file a symlink can point at: its mode and owner must never change.
struct Secret {
  Secret() {
    std::ofstream(path) << "secret";
    ::chmod(path.c_str(), 0400);
  }
  bool Untouched() const {
    const struct stat info = StatOf(path);
    return (info.st_mode & 07777) == 0400 && info.st_uid == 0 && info.st_gid == 0 && ContentOf(path) == "secret";
  }
  TempDir dir;
  std::string path = dir.path() + "/target";
};

struct DirectoryCase {
  const char* Name;
  mode_t Mode;
  bool OtherOwner;
  bool Served;
};

class SocketDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(SocketDirectory, OnlyADirectoryNobodyElseCanChangeIsUsed) {
  const DirectoryCase& c = GetParam();
  if (c.OtherOwner && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ServerRig rig;
  TempDir place;
  ASSERT_EQ(::chmod(place.path().c_str(), c.Mode), 0);
  if (c.OtherOwner) {
    ASSERT_EQ(::chown(place.path().c_str(), kOtherUser, kOtherUser), 0);
  }
  const std::string path = place.path() + "/TSRDRV.sock";
  driver::server::ControlServer server(path, rig.device);
  const std::string failure = StartFailure(server);
  if (c.Served) {
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(driverapi::TsrApi::Connect(path)->IsDriverLoaded());
  } else {
    EXPECT_NE(failure.find("socket directory " + place.path() + " must be owned by root and writable by nobody else"),
              std::string::npos)
        << failure;
    EXPECT_TRUE(std::filesystem::is_empty(place.path())) << "nothing was made there";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketDirectory,
                         ::testing::Values(DirectoryCase{"Private", 0700, false, true},
                                           DirectoryCase{"ReadableByAll", 0755, false, true},
                                           DirectoryCase{"GroupWritable", 0775, false, false},
                                           DirectoryCase{"WorldWritable", 0757, false, false},
                                           DirectoryCase{"StickyLikeTmp", 01777, false, false},
                                           DirectoryCase{"AnotherUsers", 0755, true, false}),
                         [](const auto& param) { return std::string(param.param.Name); });

TEST(SocketPlace, WhatIsNotASocketIsRefusedAndLeftAsItWas) {
  ServerRig rig;
  Secret secret;
  struct Case {
    const char* Name;
    std::function<void(const std::string&)> Make;
  };
  const Case cases[] = {
      {"regular file", [](const std::string& path) { std::ofstream(path) << "keep me"; }},
      {"symlink to a root-only file", [&](const std::string& path) { ::symlink(secret.path.c_str(), path.c_str()); }},
      {"dangling symlink", [](const std::string& path) { ::symlink("/nonexistent/x", path.c_str()); }},
      {"directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }},
      {"fifo", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir place;
    const std::string path = place.path() + "/TSRDRV.sock";
    c.Make(path);
    const struct stat before = StatOf(path);
    driver::server::ControlServer server(path, rig.device);
    EXPECT_EQ(StartFailure(server), path + " exists and is not a socket; refusing to replace it");
    server.Stop();
    const struct stat after = StatOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(path + ".new", ignored));
    if (std::string(c.Name) == "regular file") {
      EXPECT_EQ(ContentOf(path), "keep me");
    }
  }
  EXPECT_TRUE(secret.Untouched());
}

TEST(SocketPlace, ALiveSocketIsAnotherDaemonsAndStays) {
  ServerRig rig;
  driver::server::ControlServer second(rig.socketPath, rig.device);
  EXPECT_EQ(StartFailure(second), rig.socketPath + " is served by another daemon");
  second.Stop();
  EXPECT_TRUE(rig.Client()->IsDriverLoaded()) << "the first one still serves";
}

// Another user who can write the socket's directory swaps a symlink to a root-only file in at the
// names the socket passes through, as fast as it can, while the server starts again and again.
// Whatever the server does, the target keeps its mode and owner: here the directory is refused.
TEST(SocketPlace, AnotherUsersSymlinkSwapsNeverReachARootFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ServerRig rig;
  Secret secret;
  TempDir place;
  ASSERT_EQ(::chown(place.path().c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
  const std::string path = place.path() + "/TSRDRV.sock";
  const std::string link = place.path() + "/link";
  const std::string temporary = path + ".new";  // where the socket was bound before it was renamed

  const pid_t attacker = ::fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    // Only system calls from here on: the parent's threads may hold locks this copy inherits.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
    for (;;) {
      ::symlink(secret.path.c_str(), link.c_str());
      ::rename(link.c_str(), temporary.c_str());
    }
  }
  int started = 0;
  for (int attempt = 0; attempt < 3000 && secret.Untouched(); ++attempt) {
    driver::server::ControlServer server(path, rig.device);
    if (StartFailure(server).empty()) ++started;
    server.Stop();
  }
  ::kill(attacker, SIGKILL);
  int status = 0;
  ::waitpid(attacker, &status, 0);
  EXPECT_TRUE(secret.Untouched()) << "mode " << std::oct << (StatOf(secret.path).st_mode & 07777);
  EXPECT_EQ(started, 0) << "a directory another user can write is refused";
}

}  // namespace
