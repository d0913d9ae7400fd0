// Files on Windows: atomic replacement, whole-file reads, the writers' open and lock, file identity.
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/File.h"
#include "platform/FileDescriptor.h"
#include "platform/ReadFile.h"
#include "platform/SystemError.h"
#include "tests/common/TemporaryFolder.h"

namespace {

class WindowsFilesTest : public ::testing::Test {
 protected:
  // Each test gets a temporary folder of its own.
  WindowsFilesTest() : folder_(testsupport::NewTemporaryFolder("linkwarp-files")) {}
  ~WindowsFilesTest() override {
    // The error_code form of remove_all keeps a cleanup failure from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string File(const std::string& name) const { return folder_ + "\\" + name; }
  static std::string Read(const std::string& path) {
    // Binary mode, so the bytes compare exactly as they are on disk.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Lists every entry in the folder, so a left-over temporary file shows up.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::string folder_;
};

// Line breaks and zero bytes must reach the disk as they are, never as text-mode "\r\n".
const std::string kBinary("line\nbreak\r\nzero\0end\x1A", 22);

TEST_F(WindowsFilesTest, ReplacesTheContentWholeAndLeavesNoTemporaryFile) {
  const std::string path = File("profile.xml");
  platform::ReplaceFileAtomically(path, "first", 0666);
  EXPECT_EQ(Read(path), "first");
  platform::ReplaceFileAtomically(path, kBinary, 0666);
  EXPECT_EQ(Read(path), kBinary);
  // An empty content still leaves an empty file, not a missing one.
  platform::ReplaceFileAtomically(path, "", 0666);
  EXPECT_EQ(Read(path), "");
  // After three replacements only the target itself is in the folder.
  EXPECT_EQ(Names(), std::vector<std::string>{"profile.xml"});
}

TEST_F(WindowsFilesTest, AFailedReplacementNamesTheCallAndKeepsTheOldFile) {
  const std::string path = File("kept.xml");
  platform::ReplaceFileAtomically(path, "old", 0666);
  // A folder where the file should be: the move over it fails.
  std::filesystem::create_directory(File("folder.xml"));
  try {
    // The message must name the failing step: here the final rename, since a folder stands in the
    // target's place.
    platform::ReplaceFileAtomically(File("folder.xml"), "new", 0666);
    ADD_FAILURE() << "replacing a folder succeeded";
  } catch (const platform::SystemError& error) {
    EXPECT_NE(std::string(error.what()).find("rename "), std::string::npos) << error.what();
  }
  try {
    // Here creating the file fails first, since its folder does not exist.
    platform::ReplaceFileAtomically(File("missing\\a.xml"), "new", 0666);
    ADD_FAILURE() << "writing into a missing folder succeeded";
  } catch (const platform::SystemError& error) {
    EXPECT_NE(std::string(error.what()).find("create "), std::string::npos) << error.what();
  }
  EXPECT_EQ(Read(path), "old");
  // kept.xml and folder.xml: neither failure left a temporary file behind.
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(WindowsFilesTest, ReadFileGivesTheBytesOrTheErrno) {
  const std::string path = File("data.bin");
  platform::ReplaceFileAtomically(path, kBinary, 0666);
  const platform::FileBytes whole = platform::ReadFile(path, 1024);
  EXPECT_EQ(whole.Error, 0);
  EXPECT_EQ(whole.Bytes, kBinary);
  // With the third argument true, a file past the limit is cut to it: 4 of the 22 bytes, "line".
  const platform::FileBytes cut = platform::ReadFile(path, 4, true);
  EXPECT_EQ(cut.Bytes, "line");
  // Without it, the same 22-byte file over a 4-byte limit gives EFBIG.
  const platform::FileBytes tooLong = platform::ReadFile(path, 4);
  EXPECT_EQ(tooLong.Error, EFBIG);
  const platform::FileBytes missing = platform::ReadFile(File("none.bin"), 1024);
  // A missing file reports both that it was not opened and the errno of the open.
  EXPECT_FALSE(missing.Opened);
  EXPECT_EQ(missing.Error, ENOENT);
}

TEST_F(WindowsFilesTest, OpenedFilesAreBinaryAndTheLockKeepsOutASecondWriterOnly) {
  const std::string path = File("capture \xC3\xA9.pcap");  // UTF-8 names reach the system as such
  // O_EXCL makes this create a new file and fail if one already exists.
  platform::FileDescriptor first(platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666));
  ASSERT_TRUE(first.valid()) << platform::ErrorText(errno);
  // The ReadFile below would differ from kBinary if these line breaks had been translated on the
  // way to disk.
  ASSERT_EQ(::_write(first.get(), kBinary.data(), static_cast<unsigned>(kBinary.size())),
            static_cast<int>(kBinary.size()));
  ASSERT_EQ(platform::LockExclusiveNoWait(first.get()), 0);

  platform::FileDescriptor second(platform::OpenFile(path, O_RDWR, 0666));
  ASSERT_TRUE(second.valid());
  errno = 0;
  // A second descriptor to the same file cannot take the lock and gets EWOULDBLOCK at once instead
  // of waiting.
  EXPECT_EQ(platform::LockExclusiveNoWait(second.get()), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // The data stays readable while the lock is held.
  EXPECT_EQ(platform::ReadFile(path, 1024).Bytes, kBinary);
  // The file exists now, so an O_EXCL create fails with EEXIST.
  EXPECT_EQ(platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666), -1);
  EXPECT_EQ(errno, EEXIST);

  // Closing the first descriptor releases its lock.
  first.reset();
  EXPECT_EQ(platform::LockExclusiveNoWait(second.get()), 0) << "the lock ends with its descriptor";
  // An invalid descriptor fails with EBADF.
  EXPECT_EQ(platform::LockExclusiveNoWait(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(WindowsFilesTest, SameExistingFileComparesIdentityNotNames) {
  const std::string a = File("a.pcap"), b = File("b.pcap");
  platform::ReplaceFileAtomically(a, "x", 0666);
  platform::ReplaceFileAtomically(b, "x", 0666);
  std::filesystem::create_hard_link(a, File("link.pcap"));
  EXPECT_EQ(platform::SameExistingFile(a, a), std::optional<bool>(true));
  // Mixed separators and a "." part still name the same file.
  EXPECT_EQ(platform::SameExistingFile(a, folder_ + "/./a.pcap"), std::optional<bool>(true));
  // A hard link is a second name of the same file, so it compares equal.
  EXPECT_EQ(platform::SameExistingFile(a, File("link.pcap")), std::optional<bool>(true));
  // Equal content in two files is still two files.
  EXPECT_EQ(platform::SameExistingFile(a, b), std::optional<bool>(false));
  // When a path does not exist the answer is empty, neither true nor false.
  EXPECT_EQ(platform::SameExistingFile(a, File("none.pcap")), std::nullopt);
}

TEST(WindowsErrors, SystemErrorsCarryTheSystemsText) {
  try {
    platform::ThrowWindowsError("CreateFile x", 2);  // ERROR_FILE_NOT_FOUND
    ADD_FAILURE();
  } catch (const platform::SystemError& error) {
    EXPECT_EQ(error.code(), 2);
    // The message is the call's text, a colon and a space, then the system's text for the code.
    EXPECT_EQ(std::string(error.what()), "CreateFile x: " + platform::WindowsErrorText(2));
  }
  const std::string text = platform::WindowsErrorText(5);  // ERROR_ACCESS_DENIED
  EXPECT_FALSE(text.empty());
  // The system's text comes as a single line, with no line break.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // "ccess" matches whether the text starts with Access or access.
  EXPECT_NE(text.find("ccess"), std::string::npos) << text;
  EXPECT_EQ(platform::ErrorText(ENOENT), "No such file or directory");
}

}  // namespace
