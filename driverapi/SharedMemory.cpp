#include "driverapi/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace driverapi {

std::uint8_t* CreateSharedMemory(const char* name, std::size_t length, platform::FileDescriptor& memfd) {
  platform::FileDescriptor made(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!made || ::ftruncate(made.get(), static_cast<off_t>(length)) != 0 ||
      ::fcntl(made.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return nullptr;
  // Filled at once, here, rather than by the frames: a page fault on every few frames of the first lap
  // through a ring or send area costs each of them microseconds, in the client and in the daemon.
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, made.get(), 0);
  if (base == MAP_FAILED) return nullptr;
  memfd = std::move(made);
  return static_cast<std::uint8_t*>(base);
}

}  // namespace driverapi
