#include "capture/CaptureFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capture/LibpcapWriter.h"
#include "platform/SystemError.h"
#include "tests/common/TemporaryFolder.h"

namespace {

class CaptureFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = testsupport::NewTemporaryFolder("linkwarp-capture-files");
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string directory_;
};

TEST_F(CaptureFilesTest, SameFileSeesThroughLinksAndSpellings) {
  const std::string file = directory_ + "/a.pcap";
  std::ofstream(file) << "x";
  // Another file with the same bytes is still another file.
  std::ofstream(directory_ + "/c.pcap") << "x";
#if defined(_WIN32)
  // Symbolic links need a privilege on Windows; a hard link is the same file by another name too.
  std::filesystem::create_hard_link(file, directory_ + "/link.pcap");
#else
  std::filesystem::create_symlink(file, directory_ + "/link.pcap");
#endif
  const struct {
    std::string A, B;
    bool Same;
  } cases[] = {
      {file, file, true},
      {file, directory_ + "/./a.pcap", true},
      {file, directory_ + "/link.pcap", true},
      {directory_ + "/new.pcap", directory_ + "/sub/../new.pcap", true},
      {file, directory_ + "/b.pcap", false},
      {file, directory_ + "/c.pcap", false},
      {directory_ + "/new.pcap", directory_ + "/other.pcap", false},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::SameFile(c.A, c.B), c.Same) << c.A << " / " << c.B;
}

// The writer's own failures read as capture failures once the controller has named the file; a
// write mode that is none of the three is named as such, not as a number.
TEST_F(CaptureFilesTest, FailureTexts) {
  EXPECT_EQ(capture::OpenFailureText("/x/y.pcap", capture::OpenFailureReason(EACCES)),
            "Cannot open the capture file /x/y.pcap: Permission denied");
  EXPECT_EQ(capture::OpenFailureReason(EWOULDBLOCK), "another capture is writing to it");
  const std::string file = directory_ + "/a.pcap";
  try {
    capture::TLibpcapWriter writer(file, -1, 0);
    ADD_FAILURE() << "write mode -1 was accepted";
  } catch (const platform::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open the capture file " + file + ": no write mode is chosen (overwrite, append or rename)");
  }
  EXPECT_EQ(capture::CheckCaptureFile(file, -1).Problem,
            "Cannot open the capture file " + file + ": no write mode is chosen (overwrite, append or rename)");
  EXPECT_EQ(capture::CheckCaptureFile(directory_, capture::cwmOverwrite).Problem,
            "Cannot open the capture file " + directory_ + ": Is a directory");
}

}  // namespace
