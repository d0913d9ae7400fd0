#pragma once

#include <optional>
#include <string>

// What opening capture files would meet, found before anything is created: the runner's --check
// reports it and the controller refuses a run that cannot capture as asked.
namespace capture {

// "Cannot open the capture file <fileName>: <reason>", the text every capture failure is shown as.
std::string OpenFailureText(const std::string& fileName, const std::string& reason);
// The refusal of one file for both captures, before and after processing.
std::string SameFileText(const std::string& fileName);
// The reason for a system error code; a file locked by another writer says so.
std::string OpenFailureReason(int code);

// Whether two paths name one file: the same existing file (device and inode, so links and
// "./" count), or, while either is missing, the same path once made absolute and normal.
bool SameFile(const std::string& a, const std::string& b);

struct TCaptureFileCheck {
  std::optional<std::string> Problem;  // the OpenFailureText the run would meet
  bool Overwrites = false;             // an existing file with records in it is replaced
};

// Looks without creating or changing anything. `writeMode` is a TCaptureWriteMode.
TCaptureFileCheck CheckCaptureFile(const std::string& fileName, int writeMode);

}  // namespace capture
