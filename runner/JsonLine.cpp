/*
 * Writes the JSON text of the runner's output lines. JsonString turns a byte string into a quoted
 * literal, and JsonLine accumulates "key":value members in one string that Text wraps in braces.
 * Every Add goes through Key, which puts a comma before every member but the first, so members of
 * any type can be mixed in any order.
 */
#include "runner/JsonLine.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace runner {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // A continuation byte has the pattern 10xxxxxx; a position past the end counts as missing.
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 can only start overlong two-byte forms, so the range starts at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    // Overlong forms and UTF-16 surrogates are not characters.
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0)) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    // These limits keep four-byte forms between U+10000 and U+10FFFF.
    if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const char c = text.front();
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      // Only the one bad byte is replaced, so the byte after it is examined as a possible new
      // lead.
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (length > 1) {
      // Multibyte characters are copied unchanged, since JSON allows them unescaped.
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escape;
        } else {
          out += c;
        }
    }
    text.remove_prefix(1);
  }
  return out + "\"";
}

void JsonLine::Key(std::string_view key) {
  if (!members_.empty()) members_ += ",";
  members_ += JsonString(key);
  members_ += ":";
}

JsonLine& JsonLine::Add(std::string_view key, std::string_view value) {
  Key(key);
  members_ += JsonString(value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, std::uint64_t value) {
  Key(key);
  members_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, std::int64_t value) {
  Key(key);
  members_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, bool value) {
  Key(key);
  members_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, double value) {
  Key(key);
  if (!std::isfinite(value)) value = 0;
  char text[64];
  // Fixed format with three decimals, so 1.5 becomes "1.500"; to_chars does not consult the
  // locale.
  const std::to_chars_result result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
  members_.append(text, result.ptr);
  return *this;
}

}  // namespace runner
