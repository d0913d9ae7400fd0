/*
 * Writes a file's new content beside it and renames it into place, so the path names either the
 * old or the new bytes. ReplaceFileAtomically resolves a symbolic link to its target and splits
 * the target into folder and name. It then creates a temporary with mkostemp and hands its path to
 * a TemporaryFile guard, which unlinks it on any throw until Keep is called after the rename. The
 * steps must run in this order: permission bits, every byte written, fsync, close, rename, then
 * fsync of the folder.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor.h"
#include "platform/Interrupted.h"
#include "platform/SystemError.h"

namespace platform {

namespace {

// Loops because write may store fewer bytes than asked, and each pass drops the written prefix: 10
// bytes written as 6 and then 4 take two calls. An interrupted write is retried; any other failure
// throws naming `what`.
void WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t written = RetryInterrupted([&] { return ::write(fd, data.data(), data.size()); });
    if (written < 0) ThrowSystemError("write " + what);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  // An empty path marks a file the rename has taken over. Unlink errors are ignored because the
  // destructor may run while an exception is in flight.
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Called only after a successful rename, when the temporary's name already refers to the target
  // and unlinking it would delete the new file.
  void Keep() noexcept { path_.clear(); }

 private:
  std::string path_;
};

// The file that is really written: a symbolic link's target, so the link itself survives.
std::string ResolvedTarget(const std::string& path) {
  // lstat, not stat, so the link itself is examined. A missing path or any non-link is returned
  // unchanged, which lets a new file be created there.
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char resolved[PATH_MAX];
  // realpath resolves every link in the chain, so the temporary lands in the final target's folder
  // and the rename stays within one file system.
  if (::realpath(path.c_str(), resolved) == nullptr) ThrowSystemError("realpath " + path);
  return resolved;
}

mode_t CurrentUmask() {
  // The umask can only be read by setting it, so it is set to 0 and the second call restores it at
  // once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

void ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t newFileMode) {
  const std::string target = ResolvedTarget(path);
  // For "data.bin" the folder is "." and the name "data.bin"; "/x" gives "/" and "x";
  // "/etc/app/conf" gives "/etc/app" and "conf". A trailing slash leaves an empty name, rejected
  // as EISDIR.
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : target.substr(0, slash);
  const std::string fileName = slash == std::string::npos ? target : target.substr(slash + 1);
  if (fileName.empty()) throw SystemError(target, EISDIR);

  struct stat existing {};
  // An existing target keeps all of its permission bits, setuid, setgid and sticky included
  // (07777). A new file gets newFileMode with the umask bits cleared: 0666 with umask 022 gives
  // 0644.
  const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777)
                                                               : (newFileMode & ~CurrentUmask());
  // The root folder is dropped before "/" is added, so "/x" yields "/x.tmp-XXXXXX" rather than
  // "//x.tmp-XXXXXX". mkostemp overwrites the six X's in place, which is why it is given a copy of
  // the pattern.
  const std::string pattern = (folder == "/" ? std::string() : folder) + "/" + fileName + ".tmp-XXXXXX";
  std::string temporaryPath = pattern;
  FileDescriptor fd(::mkostemp(temporaryPath.data(), O_CLOEXEC));
  if (!fd) ThrowSystemError("create " + pattern);
  TemporaryFile temporary(temporaryPath);
  // fchmod sets the exact mode without the umask, overriding the mode mkostemp created the file
  // with.
  if (::fchmod(fd.get(), mode) != 0) ThrowSystemError("chmod " + temporaryPath);
  WriteAll(fd.get(), bytes, temporaryPath);
  // The data must reach the disk before any name points at it, or a crash after the rename could
  // leave the target empty.
  if (::fsync(fd.get()) != 0) ThrowSystemError("fsync " + temporaryPath);
  // close can be the first to report a failed write-back (network file systems).
  if (::close(fd.release()) != 0) ThrowSystemError("close " + temporaryPath);
  // Release hands the descriptor to close, so the FileDescriptor does not close it a second time;
  // rename then swaps the target within one folder in a single step.
  if (::rename(temporaryPath.c_str(), target.c_str()) != 0)
    ThrowSystemError("rename " + temporaryPath + " to " + target);
  temporary.Keep();

  // Without this the rename itself may not survive a power cut.
  FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure from here on is reported even though the rename has succeeded and the target already
  // holds the new bytes.
  if (!folderFd) ThrowSystemError("open " + folder);
  if (::fsync(folderFd.get()) != 0) ThrowSystemError("fsync " + folder);
}

}  // namespace platform
