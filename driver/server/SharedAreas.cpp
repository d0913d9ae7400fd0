#include "driver/server/SharedAreas.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace driver::server {

namespace {

class MappedArea final : public SharedArea {
 public:
  MappedArea(std::uint8_t* base, std::size_t size) noexcept : base_(base), size_(size) {}
  ~MappedArea() override { ::munmap(base_, size_); }
  MappedArea(const MappedArea&) = delete;
  MappedArea& operator=(const MappedArea&) = delete;

  std::span<std::uint8_t> Bytes() noexcept override { return {base_, size_}; }

 private:
  std::uint8_t* base_;
  std::size_t size_;
};

}  // namespace

std::shared_ptr<SharedArea> AreaFromDescriptor(platform::FileDescriptor fd) {
  struct stat info{};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return nullptr;
  if (info.st_size <= 0 || static_cast<std::size_t>(info.st_size) > kMaxSharedAreaSize) return nullptr;
  const auto size = static_cast<std::size_t>(info.st_size);
  // Mapped whole at once: otherwise the frame loop takes a page fault on each page it first reads,
  // one every few frames of a client's first lap through its areas. Only when the client has made
  // every page already (tsrapi does): the daemon does not allocate a client's memory for it.
  const bool made = ::lseek(fd.get(), 0, SEEK_HOLE) == static_cast<off_t>(size);
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | (made ? MAP_POPULATE : 0), fd.get(), 0);
  if (base == MAP_FAILED) return nullptr;
  // The mapping keeps the file; the descriptor closes here.
  return std::make_shared<MappedArea>(static_cast<std::uint8_t*>(base), size);
}

}  // namespace driver::server
