#include "platform/AtomicFile.h"

#include <windows.h>

#include <random>

#include "platform/File.h"
#include "platform/OwnedHandle.h"
#include "platform/SystemError.h"
#include "platform/win/Wide.h"

namespace platform {

namespace {

// Removes the temporary file unless the move has taken it over.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::wstring path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void Keep() noexcept { path_.clear(); }

 private:
  std::wstring path_;
};

std::string RandomSuffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random(std::random_device{}() ^ ::GetCurrentProcessId());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kLetters[pick(random)];
  return suffix;
}

}  // namespace

void ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t /*newFileMode*/) {
  const std::size_t slash = path.find_last_of(kPathSeparators);
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  if (fileName.empty()) throw SystemError(path, EISDIR);
  const std::wstring target = WideFromUtf8(path, path);

  // CREATE_NEW makes a name someone else holds a reason to try another, never to touch that file.
  std::string temporaryPath;
  OwnedHandle file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temporaryPath = path + ".tmp-" + RandomSuffix();
    file.reset(::CreateFileW(WideFromUtf8(temporaryPath, temporaryPath).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) ThrowLastError("create " + temporaryPath);
  }
  if (!file) ThrowLastError("create " + path + ".tmp-XXXXXX");
  const std::wstring temporaryWide = WideFromUtf8(temporaryPath, temporaryPath);
  TemporaryFile temporary(temporaryWide);

  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) ThrowLastError("write " + temporaryPath);
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) ThrowLastError("flush " + temporaryPath);
  if (!::CloseHandle(file.release())) ThrowLastError("close " + temporaryPath);
  // A rename within one volume: readers see the old file or the new one, and write-through makes
  // the rename itself durable before the call returns.
  if (!::MoveFileExW(temporaryWide.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ThrowLastError("rename " + temporaryPath + " to " + path);
  temporary.Keep();
}

}  // namespace platform
