/*
 * Parses one line of text as a single flat JSON object and offers typed lookups on the result.
 * Reader walks a string_view with one cursor, at_. Object loops over the members, calling String
 * for each key and Value for each value; Value hands off to String, the true and false words, or
 * Integer. Every failure returns nullopt all the way up. ParseFlatJson builds a Reader on the
 * caller's view for one call only, so the text must live only that long, and the Member template
 * behind the typed getters matches the variant's alternative exactly.
 */
#include "tests/runner/FlatJson.h"

#include <limits>

namespace runner_test {

namespace {

// Holds a view of the text and a cursor that only moves forward. Each helper starts at the cursor
// and leaves it after what it consumed, even on failure, so one Reader serves a single Object
// call.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // An empty object "{}" goes straight to End. Otherwise each round reads a key, a colon and a
  // value, then expects either the closing brace or a comma, so a trailing comma as in {"a":1,}
  // fails when String finds no opening quote.
  std::optional<JsonObject> Object() {
    JsonObject object;
    if (!Take('{')) return std::nullopt;
    if (Take('}')) return End(object);
    for (;;) {
      std::optional<std::string> key = String();
      if (!key || !Take(':')) return std::nullopt;
      std::optional<JsonValue> value = Value();
      // emplace leaves the map unchanged and reports false when the key is already present, which
      // is how a duplicate key makes the whole parse fail.
      if (!value || !object.emplace(std::move(*key), std::move(*value)).second) return std::nullopt;
      if (Take('}')) return End(object);
      if (!Take(',')) return std::nullopt;
    }
  }

 private:
  // Only whitespace may follow the closing brace: for "{} x" the cursor stops short of the end and
  // the result is nullopt.
  std::optional<JsonObject> End(JsonObject& object) {
    SkipSpace();
    if (at_ != text_.size()) return std::nullopt;
    return std::move(object);
  }

  // Skips the four JSON whitespace characters; any other byte stops the skip.
  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool Take(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Skips no whitespace, and substr clamps at the end, so a short tail simply fails to compare.
  // Only a prefix is checked, so "truex" passes here and then fails when Take finds neither ','
  // nor '}'.
  bool TakeWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Anything that is neither a string nor a boolean falls to Integer. Integer rejects null, nested
  // objects and arrays because none of them starts with a digit.
  std::optional<JsonValue> Value() {
    SkipSpace();
    if (at_ >= text_.size()) return std::nullopt;
    const char c = text_[at_];
    if (c == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      return JsonValue(std::move(*text));
    }
    if (TakeWord("true")) return JsonValue(true);
    if (TakeWord("false")) return JsonValue(false);
    return Integer();
  }

  // The integer part accepts magnitudes up to the int64 maximum, and the test value > (max -
  // digit) / 10 refuses the digit that would overflow before multiplying. A leading zero is
  // allowed only on its own, so "0" and "-0" pass while "01" fails. An exponent after either part
  // fails.
  std::optional<JsonValue> Integer() {
    const bool negative = at_ < text_.size() && text_[at_] == '-';
    if (negative) ++at_;
    const std::size_t digits = at_;
    std::int64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const int digit = text_[at_++] - '0';
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    const std::size_t count = at_ - digits;
    if (count == 0 || (count > 1 && text_[digits] == '0')) return std::nullopt;
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) return std::nullopt;
    if (at_ < text_.size() && text_[at_] == '.') {
      // A fraction makes the number a decimal one: digits on both sides of the point.
      ++at_;
      const std::size_t fraction = at_;
      // Each fraction digit adds digit × scale, with scale taking 0.1, 0.01 and so on: "1.25"
      // gives 1 + 0.2 + 0.05.
      double scale = 0.1, part = 0;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        part += (text_[at_++] - '0') * scale;
        scale /= 10;
      }
      // A point with no digits after it, as in "5.", fails.
      if (at_ == fraction) return std::nullopt;
      if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) return std::nullopt;
      const double number = static_cast<double>(value) + part;
      return JsonValue(negative ? -number : number);
    }
    return JsonValue(negative ? -value : value);
  }

  // Reads exactly four hex digits in either case, most significant first: "00e9" gives 0xE9. Fewer
  // than four characters left fails before any is read.
  std::optional<unsigned> Hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }

  // Encodes a code point as one to four UTF-8 bytes chosen by its range. For example, 0x20AC falls
  // in the three-byte branch and becomes E2 82 AC.
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Bytes other than the quote, the backslash and those below 0x20 are copied unchanged, so UTF-8
  // passes through byte for byte. Text that ends before the closing quote fails.
  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char escape = text_[at_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<unsigned> code = Hex4();
          if (!code) return std::nullopt;
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (!TakeWord("\\u")) return std::nullopt;
            const std::optional<unsigned> low = Hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
            return std::nullopt;
          }
          AppendUtf8(out, *code);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Returns a copy only when the stored alternative is exactly T, so an integer member is not found
// as a double, nor a boolean as an integer.
template <typename T>
std::optional<T> Member(const JsonObject& object, const std::string& key) {
  const auto found = object.find(key);
  if (found == object.end() || !std::holds_alternative<T>(found->second)) return std::nullopt;
  return std::get<T>(found->second);
}

}  // namespace

std::optional<JsonObject> ParseFlatJson(std::string_view line) { return Reader(line).Object(); }

std::optional<std::string> StringMember(const JsonObject& object, const std::string& key) {
  return Member<std::string>(object, key);
}
std::optional<std::int64_t> IntegerMember(const JsonObject& object, const std::string& key) {
  return Member<std::int64_t>(object, key);
}
std::optional<bool> BooleanMember(const JsonObject& object, const std::string& key) {
  return Member<bool>(object, key);
}
// Integers come back converted to double, so both 5 and 5.0 read as 5.0 here, while IntegerMember
// finds only the first.
std::optional<double> NumberMember(const JsonObject& object, const std::string& key) {
  if (const std::optional<std::int64_t> integer = Member<std::int64_t>(object, key)) return static_cast<double>(*integer);
  return Member<double>(object, key);
}

}  // namespace runner_test
