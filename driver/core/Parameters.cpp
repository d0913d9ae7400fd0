/*
 * Parses the `NAME=number` parameters text line by line into Parameters and collects warnings for
 * the lines it ignores. A table maps each name to its field, and the last valid line for a name
 * wins. LoadParameters reads the file with a size cap and treats a missing file as all defaults.
 */
#include "driver/core/Parameters.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/ReadFile.h"
#include "platform/SystemError.h"
#include "platform/Text.h"

namespace driver {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<std::uint32_t> ParseDword(std::string_view text) {
  unsigned base = 10;
  // A bare "0x" is too short to count as hex, so it stays decimal and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && platform::AsciiLower(c) >= 'a' && platform::AsciiLower(c) <= 'f') {
      digit = static_cast<unsigned>(platform::AsciiLower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after each digit in 64 bits, so the value cannot wrap. For example, "4294967296"
    // fails at its last digit.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct Entry {
  std::string_view Name;
  std::uint32_t Parameters::*Field;
};

// Each name points to its field as a member pointer, so one assignment serves all four.
constexpr Entry kEntries[] = {
    {"MTUDecrement", &Parameters::MTUDecrement},
    {"StartupMode", &Parameters::StartupMode},
    {"PoolSize", &Parameters::PoolSize},
    {"WakeLatency", &Parameters::WakeLatency},
};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

ParsedParameters ParseParameters(std::string_view text) {
  ParsedParameters result;
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  // Holds the line on which each entry last applied, with 0 meaning none yet, since lines count
  // from 1.
  int appliedOn[std::size(kEntries)] = {};
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    // A last line without '\n' makes find return npos, which is clamped to the text size. The
    // remove_prefix below is clamped the same way.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = platform::TrimBlanks(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      result.Warnings.push_back({lineNumber, "no \"=\" in " + Quoted(line) + ", line ignored"});
      continue;
    }
    const std::string_view name = platform::TrimBlanks(line.substr(0, equals));
    const std::string_view valueText = platform::TrimBlanks(line.substr(equals + 1));
    const auto entry = std::find_if(std::begin(kEntries), std::end(kEntries), [&](const Entry& e) {
      return platform::EqualsIgnoringAsciiCase(e.Name, name);
    });
    if (entry == std::end(kEntries)) {
      result.Warnings.push_back({lineNumber, "unknown name " + Quoted(name) + ", line ignored"});
      continue;
    }
    const auto value = ParseDword(valueText);
    if (!value) {
      result.Warnings.push_back({lineNumber, Quoted(entry->Name) + " value " + Quoted(valueText) +
                                                 " is not a number from 0 to 4294967295, line ignored"});
      continue;
    }
    int& applied = appliedOn[entry - std::begin(kEntries)];
    if (applied != 0) {
      // The repeat is reported on the earlier line, which was overridden, so warnings can be added
      // out of line order.
      result.Warnings.push_back({applied, Quoted(entry->Name) + " is given again on line " +
                                              std::to_string(lineNumber) + ", which applies"});
    }
    applied = lineNumber;
    result.Values.*(entry->Field) = *value;
  }
  // The stable sort restores line order while keeping same-line warnings in the order they were
  // added.
  std::stable_sort(result.Warnings.begin(), result.Warnings.end(),
            [](const ParameterWarning& a, const ParameterWarning& b) { return a.Line < b.Line; });
  return result;
}

// Three short lines are expected; anything this long is not a parameters file.
constexpr std::size_t kMaxParametersBytes = 1 << 20;

ParsedParameters LoadParameters(const std::string& path) {
  const auto unreadable = [&](int code) {
    ParsedParameters result;
    result.Warnings.push_back({0, path + ": " + platform::ErrorText(code) + ", defaults used"});
    return result;
  };
  const platform::FileBytes file = platform::ReadFile(path, kMaxParametersBytes);
  // Only a file that could not be opened because it does not exist is silent; any other error
  // gives the line-0 warning.
  if (file.Error == ENOENT && !file.Opened) return ParsedParameters{};
  if (file.Error != 0) return unreadable(file.Error);
  const std::string& text = file.Bytes;
  return ParseParameters(text);
}

std::size_t PoolBufferCount(std::uint32_t poolSize) noexcept {
  constexpr std::size_t kUnit = 2048;
  // Example: PoolSize 3 gives 6144 buffers, and 50 is capped at 10, giving 20480.
  return poolSize == 0 ? kUnit : kUnit * std::min<std::uint32_t>(poolSize, 10);
}

}  // namespace driver
