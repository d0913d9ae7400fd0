#pragma once

#include <cstddef>
#include <string>

namespace platform {

// What reading a whole file gave: its bytes, or the errno of the step that failed. Callers word
// the failure their own way (a warning, a message box, an exception), so nothing is thrown here.
struct FileBytes {
  std::string Bytes;
  int Error = 0;  // 0, or errno of the open or a read; EFBIG for a file longer than the limit
  bool Opened = false;
};

// A file longer than `limit` is an error (EFBIG) unless `truncate` says to keep its first `limit`
// bytes, as for a kernel table that may grow while it is read.
FileBytes ReadFile(const std::string& path, std::size_t limit, bool truncate = false);

}  // namespace platform
