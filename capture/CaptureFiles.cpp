/*
 * Builds the messages shown for capture-file failures and inspects a capture path before anything
 * is created. CheckCaptureFile judges an existing entry itself in overwrite and append modes. In
 * rename mode, or when the name does not exist, it only asks whether the enclosing folder accepts
 * new entries. SameFile asks the platform about existing files first and compares normalised
 * absolute paths only when that gives no answer.
 */
#include "capture/CaptureFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "capture/LibpcapWriter.h"
#include "platform/File.h"
#include "platform/SystemError.h"

namespace capture {

std::string OpenFailureText(const std::string& fileName, const std::string& reason) {
  return "Cannot open the capture file " + fileName + ": " + reason;
}

std::string SameFileText(const std::string& fileName) {
  return "The captures before and after processing cannot both be written to " + fileName +
         ": choose two different files";
}

std::string OpenFailureReason(int code) {
  // The writer's lock is the only thing that answers "would block" when opening.
  if (code == EWOULDBLOCK) return "another capture is writing to it";
  return platform::ErrorText(code);
}

bool SameFile(const std::string& a, const std::string& b) {
  // A value here is the platform's verdict on two existing files; only without one does the path
  // comparison below decide.
  if (const std::optional<bool> same = platform::SameExistingFile(a, b)) return *same;
  std::error_code error;
  // lexically_normal makes "./trace.pcap" and "trace.pcap" compare equal once both are made
  // absolute against the same working folder.
  const std::filesystem::path left = std::filesystem::absolute(a, error).lexically_normal();
  const std::filesystem::path right = std::filesystem::absolute(b, error).lexically_normal();
  return left == right;
}

TCaptureFileCheck CheckCaptureFile(const std::string& fileName, int writeMode) {
  TCaptureFileCheck check;
  if (writeMode != cwmOverwrite && writeMode != cwmAppend && writeMode != cwmRename) {
    check.Problem = OpenFailureText(fileName, "no write mode is chosen (overwrite, append or rename)");
    return check;
  }
  struct stat status {};
  // In rename mode an existing name is never opened: a free numbered name beside it is made.
  if (::stat(fileName.c_str(), &status) == 0 && writeMode != cwmRename) {
    if (S_ISDIR(status.st_mode)) {
      check.Problem = OpenFailureText(fileName, platform::ErrorText(EISDIR));
    } else if (::access(fileName.c_str(), W_OK) != 0) {
      check.Problem = OpenFailureText(fileName, platform::ErrorText(errno));
    } else {
      // Only a non-empty regular file in overwrite mode counts; an empty file, a device or append
      // mode loses no records.
      check.Overwrites = writeMode == cwmOverwrite && S_ISREG(status.st_mode) && status.st_size > 0;
    }
    return check;
  }
  const std::filesystem::path parent = std::filesystem::path(fileName).parent_path();
  // A bare name such as "trace.pcap" has an empty parent, so the current folder is checked.
  const std::string folder = parent.empty() ? "." : parent.string();
  // Creating a name needs both write and search permission on the folder.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) check.Problem = OpenFailureText(fileName, platform::ErrorText(errno));
  return check;
}

}  // namespace capture
