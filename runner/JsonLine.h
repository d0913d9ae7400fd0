#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// One JSON object on one line, its members in the order they are added. Only what the runner
// prints: strings, unsigned and signed integers, decimal numbers, booleans.
namespace runner {

class JsonLine {
 public:
  JsonLine& Add(std::string_view key, std::string_view value);
  JsonLine& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  JsonLine& Add(std::string_view key, std::uint64_t value);
  JsonLine& Add(std::string_view key, std::int64_t value);
  JsonLine& Add(std::string_view key, int value) { return Add(key, static_cast<std::int64_t>(value)); }
  JsonLine& Add(std::string_view key, bool value);
  // Three decimals, with a point whatever the locale; a value that is not finite is written as 0.
  JsonLine& Add(std::string_view key, double value);

  // "{...}" without a line end.
  std::string Text() const { return "{" + members_ + "}"; }

 private:
  void Key(std::string_view key);

  std::string members_;
};

// A JSON string literal with its quotes. Interface aliases are arbitrary bytes: a byte that does
// not belong to a well-formed UTF-8 sequence becomes U+FFFD, so the line stays valid JSON.
std::string JsonString(std::string_view text);

}  // namespace runner
