#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

// A new, empty folder in the system's temporary folder (TMPDIR or /tmp; on Windows %TEMP%), named
// "<prefix>-<random>"; creating it fails rather than reuse an existing one. The caller removes it.
inline std::string NewTemporaryFolder(std::string_view prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    name += '-';
    for (int i = 0; i < 10; ++i) name += kLetters[pick(random)];
    std::error_code error;
    const std::filesystem::path folder = base / name;
    if (std::filesystem::create_directory(folder, error)) return folder.string();
    if (error) throw std::runtime_error("cannot create " + folder.string() + ": " + error.message());
  }
  throw std::runtime_error("no free temporary folder name under " + base.string());
}

}  // namespace testsupport
