#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "platform/SettingsStore.h"

namespace testsupport {

// Where a test's settings store lives: a file in the test's folder on Linux; on Windows the store
// is the registry, so it is the program's own key, emptied before and after the test. Run the
// Windows tests under a prefix or account of their own (the test command makes a fresh prefix).
class StorePlace {
 public:
  explicit StorePlace(const std::string& folder) : path_(folder + "/settings") {
#if defined(_WIN32)
    path_ = platform::SettingsStore::DefaultPath();
    Clear();
#endif
  }
  ~StorePlace() {
#if defined(_WIN32)
    Clear();
#endif
  }
  StorePlace(const StorePlace&) = delete;
  StorePlace& operator=(const StorePlace&) = delete;
  const std::string& Path() const { return path_; }

 private:
#if defined(_WIN32)
  void Clear() const {
    const std::wstring key(path_.begin(), path_.end());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  }
#endif
  std::string path_;
};

}  // namespace testsupport
