#include "platform/SettingsStore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/AtomicFile.h"
#include "platform/ReadFile.h"
#include "platform/SystemError.h"

// The store's file: where it lives, how it is read and how it is written.
namespace platform {

namespace {

constexpr std::string_view kFileName = "settings";
// Far above anything the program writes; keeps a wrong path (a device, a huge log) from being
// read into memory whole.
constexpr std::size_t kMaxFileSize = 64u << 20;

std::string ParentOf(const std::string& path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  const std::size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return {};
  const std::size_t parentEnd = path.find_last_not_of('/', slash);
  return parentEnd == std::string::npos ? std::string("/") : path.substr(0, parentEnd + 1);
}

// mkdir -p, trying the folder itself first so existing ancestors are never touched.
void MakeFolder(const std::string& folder) {
  if (folder.empty() || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) ThrowSystemError("mkdir " + folder);
  MakeFolder(ParentOf(folder));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) ThrowSystemError("mkdir " + folder);
}

std::string WithoutTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string HomeFolder() {
  std::string home = EnvironmentValue("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  throw Error("The settings folder cannot be found: HOME is not set");
}

}  // namespace

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {
  // Looked at before it is opened: opening a FIFO or a device could block or have effects.
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    ThrowSystemError("open " + path_);  // what the user tried: to have the file read
  }
  if (!S_ISREG(status.st_mode)) throw Error(path_ + ": not a regular file");
  const FileBytes file = ReadFile(path_, kMaxFileSize);
  if (file.Error == EFBIG) throw Error(path_ + ": the file is too large");
  if (file.Error == ENOENT && !file.Opened) return;
  if (file.Error != 0) {
    errno = file.Error;
    ThrowSystemError((file.Opened ? "read " : "open ") + path_);
  }
  const std::string& text = file.Bytes;
  keys_ = Parse(path_, text).keys_;
}

std::string SettingsStore::DefaultPath() {
  std::string folder = EnvironmentValue("LINKWARP_CONFIG_DIR");
  if (folder.empty()) {
    std::string base = EnvironmentValue("XDG_CONFIG_HOME");
    if (base.empty() || base.front() != '/') base = WithoutTrailingSlashes(HomeFolder()) + "/.config";
    folder = WithoutTrailingSlashes(base) + "/tessaro";
  }
  folder = WithoutTrailingSlashes(std::move(folder));
  if (folder != "/") folder += '/';
  return folder + std::string(kFileName);
}

void SettingsStore::Save() const {
  const std::size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path_.substr(0, slash);
  const std::string fileName = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (fileName.empty()) throw Error(path_ + ": not a file name");
  const std::string text = Serialize();

  MakeFolder(folder);
  // A new settings file is the user's own: mode 0600.
  ReplaceFileAtomically(path_, text, 0600);
}

}  // namespace platform
