/*
 * Checks platform::ReplaceFileAtomically inside a fresh folder under /tmp that the fixture creates
 * for each test and deletes afterwards. The tests cover the mode of a new file against that of a
 * replaced one, writing through a symbolic link, a write cut short by a file size limit in a
 * forked child, and the error text when the folder is missing. After each replace, Names checks
 * that only the target name is left in the folder, so a temporary file left beside it would fail
 * the test.
 */
#include "platform/AtomicFile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/SystemError.h"

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  AtomicFileTest() {
    char pattern[] = "/tmp/atomic-file-test-XXXXXX";
    // mkdtemp fills the XXXXXX of pattern in place with the name of the folder it created, and
    // folder_ copies that name before the buffer goes out of scope.
    folder_ = ::mkdtemp(pattern);
  }
  ~AtomicFileTest() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  std::string File(const std::string& name) const { return folder_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Entries that start with '.' are skipped, which drops "." and ".."; any temporary file left by
  // a replace would still be listed.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder_.c_str());
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
  }

  std::string folder_;
};

TEST_F(AtomicFileTest, ReplacesTheContentAndKeepsTheExistingPermissions) {
  const std::string path = File("profile.xml");
  platform::ReplaceFileAtomically(path, "first", 0666);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The umask can only be read by setting it, so the old mask is put back at once. A created file
  // gets 0666 minus the mask: with a mask of 022 that is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // The second replace passes 0666 again, yet the file must keep 0640, so the mode argument counts
  // only when the file does not exist yet.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  platform::ReplaceFileAtomically(path, "second", 0666);
  EXPECT_EQ(Read(path), "second");
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"profile.xml"});
}

TEST_F(AtomicFileTest, FollowsASymbolicLinkAndKeepsIt) {
  const std::string target = File("real.xml"), link = File("link.xml");
  platform::ReplaceFileAtomically(target, "old", 0600);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  platform::ReplaceFileAtomically(link, "new", 0600);
  struct stat info {};
  // lstat looks at the link itself, which must still be a link after the replace, while the new
  // text must land in the file it points to.
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(Read(target), "new");
}

TEST_F(AtomicFileTest, AWriteThatFailsHalfWayLeavesTheOldFileAndNoTemporaryOne) {
  const std::string path = File("profile.xml");
  platform::ReplaceFileAtomically(path, "the previous profile", 0666);
  // The size limit and the ignored SIGXFSZ stay in the child. Exit 0 means a SystemError with
  // EFBIG, 2 means another error code, and 1 means the oversized replace did not throw.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes beyond 4 KiB fail with EFBIG instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      platform::ReplaceFileAtomically(path, std::string(100000, 'x'), 0666);
    } catch (const platform::SystemError& error) {
      ::_exit(error.code() == EFBIG ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(path), "the previous profile");
  EXPECT_EQ(Names(), std::vector<std::string>{"profile.xml"});
}

TEST_F(AtomicFileTest, AMissingFolderNamesTheCallAndTheSystemText) {
  try {
    platform::ReplaceFileAtomically(File("missing/p.xml"), "x", 0666);
    FAIL() << "no error";
  } catch (const platform::SystemError& error) {
    EXPECT_EQ(error.code(), ENOENT);
    // The message holds the call, the temporary name (the target plus ".tmp-XXXXXX" with the Xs
    // unfilled) and the system's text.
    EXPECT_EQ(std::string(error.what()), "create " + File("missing/p.xml") + ".tmp-XXXXXX: No such file or directory");
  }
}

}  // namespace
