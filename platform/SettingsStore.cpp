/*
 * Keeps settings as keys holding named, typed values (dword, string or binary). Keys and names are
 * looked up by their ASCII-lowercased form, while the first spelling is kept for output. Parse
 * reads the text format line by line into keys_, the accessors edit it, and Serialize writes the
 * same format, which parses back to the same keys and values. Text fields share one escaping
 * scheme: bytes that would end a line or split its fields are written as % and two hex digits.
 */
#include "platform/SettingsStore.h"

#include <stdexcept>

#include "platform/SystemError.h"

namespace platform {

namespace {

// The whole first line of a file. A line with the same prefix but another version is reported as
// unsupported rather than as a foreign file.
constexpr std::string_view kHeader = "linkwarp-settings 1";
constexpr std::string_view kHeaderPrefix = "linkwarp-settings ";

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Only ASCII letters fold. Other bytes, UTF-8 sequences included, compare exactly, so "É" and "é"
// are two names.
char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = FoldCase(c);
  return folded;
}

// Keys are backslash-separated paths with no empty key, no leading or trailing backslash and no
// empty component: "a\b" passes, while "a\\b" and "\a" do not.
bool IsWellFormedKey(std::string_view key) {
  return !key.empty() && key.front() != '\\' && key.back() != '\\' &&
         key.find("\\\\") == std::string_view::npos;
}

void CheckKey(std::string_view key) {
  if (!IsWellFormedKey(key))
    throw std::invalid_argument("ill-formed settings key \"" + std::string(key) + "\"");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control bytes are escaped so that no line break hides inside a field; '%' because it starts an
// escape; '=' because the first one splits a value line; brackets so that no value line can pass
// for a [key] line.
bool MustEscape(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F || byte == '%' || byte == '=' || byte == '[' || byte == ']';
}

void AppendHexByte(std::string& out, unsigned char byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

// Resizes once and writes in place, two uppercase digits per byte, so {0x0A, 0xFF} becomes "0AFF".
void AppendHex(std::string& out, const std::vector<std::uint8_t>& bytes) {
  std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    out[at++] = kHexDigits[byte >> 4];
    out[at++] = kHexDigits[byte & 0x0F];
  }
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A space at either end is written as %20, so " a b " becomes "%20a b%20"; inner spaces stay
    // as they are.
    const bool edgeSpace = byte == ' ' && (i == 0 || i + 1 == text.size());
    if (MustEscape(byte) || edgeSpace) {
      out += '%';
      AppendHexByte(out, byte);
    } else {
      out += text[i];
    }
  }
}

// The parser's failures carry only the problem; the caller adds file and line.
struct ParseFailure {
  std::string Problem;
};

std::string HexByte(unsigned char byte) { return {kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]}; }

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%') {
      // Two more characters must follow the '%'. For "%4" (size 2, i 0), 0 + 2 < 2 fails and the
      // text is rejected, while "%41" gives 'A'.
      const bool complete = i + 2 < text.size();
      const int high = complete ? HexValue(text[i + 1]) : -1;
      const int low = complete ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) throw ParseFailure{"\"%\" must be followed by two hex digits"};
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (MustEscape(byte)) {
      throw ParseFailure{"the byte 0x" + HexByte(byte) + " must be written as %" + HexByte(byte)};
    } else {
      out += text[i];
    }
  }
  return out;
}

std::uint32_t ParseDWord(std::string_view text) {
  if (text.empty()) throw ParseFailure{"a dword value needs a decimal number"};
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw ParseFailure{"a dword value must be a decimal number"};
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value stays below 4294967296 before the next multiply and the
    // 64-bit sum cannot wrap. Leading zeros are accepted: "007" gives 7.
    if (value > 0xFFFFFFFFu) throw ParseFailure{"a dword value must be at most 4294967295"};
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint8_t> ParseHex(std::string_view text) {
  // Digits of either case are accepted, though AppendHex writes uppercase. An empty payload gives
  // an empty value.
  if (text.size() % 2 != 0) throw ParseFailure{"a binary value needs pairs of hex digits"};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) throw ParseFailure{"a binary value must be hex digits"};
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

SettingsStore::Value ParseValue(std::string_view typeAndPayload) {
  // Only the first colon separates, so a string payload may itself hold colons: "string:a:b"
  // stores "a:b".
  const std::size_t colon = typeAndPayload.find(':');
  if (colon == std::string_view::npos) throw ParseFailure{"expected name=type:payload"};
  const std::string_view type = typeAndPayload.substr(0, colon);
  const std::string_view payload = typeAndPayload.substr(colon + 1);
  SettingsStore::Value value;
  if (type == "dword") {
    value.Type = SettingsStore::ValueType::DWord;
    value.DWord = ParseDWord(payload);
  } else if (type == "string") {
    value.Type = SettingsStore::ValueType::String;
    value.String = Unescape(payload);
  } else if (type == "binary") {
    value.Type = SettingsStore::ValueType::Binary;
    value.Binary = ParseHex(payload);
  } else {
    throw ParseFailure{"unknown value type (expected dword, string or binary)"};
  }
  return value;
}

}  // namespace

SettingsStore SettingsStore::Parse(std::string path, std::string_view text) {
  SettingsStore store(Unread{}, std::move(path));
  std::size_t lineNumber = 0;
  Key* current = nullptr;
  try {
    std::size_t position = 0;
    while (position < text.size()) {
      ++lineNumber;
      // Every line, the last included, must end in '\n'. Text without one at its end is taken as
      // cut short rather than parsed in part.
      const std::size_t end = text.find('\n', position);
      if (end == std::string_view::npos)
        throw ParseFailure{"the last line has no line break (the file is cut short)"};
      const std::string_view line = text.substr(position, end - position);
      position = end + 1;

      if (lineNumber == 1) {
        if (line == kHeader) continue;
        if (line.starts_with(kHeaderPrefix)) throw ParseFailure{"unsupported format version"};
        throw ParseFailure{"not a Linkwarp settings file (expected \"linkwarp-settings 1\")"};
      }
      if (line.empty()) continue;
      if (line.front() == '[') {
        if (line.size() < 2 || line.back() != ']') throw ParseFailure{"a key line must end with \"]\""};
        std::string key = Unescape(line.substr(1, line.size() - 2));
        if (!IsWellFormedKey(key)) throw ParseFailure{"ill-formed key \"" + key + "\""};
        std::string folded = Folded(key);
        auto [it, inserted] = store.keys_.try_emplace(std::move(folded));
        // Keys that differ only in ASCII case are the same key here, so "[A]" after "[a]" is a
        // duplicate.
        if (!inserted) throw ParseFailure{"the key \"" + key + "\" appears twice"};
        it->second.Path = std::move(key);
        current = &it->second;
        continue;
      }
      // Value names are not checked as keys are; an empty name, as in "=dword:1", is accepted.
      if (current == nullptr) throw ParseFailure{"a value before the first [key] line"};
      const std::size_t equals = line.find('=');
      if (equals == std::string_view::npos) throw ParseFailure{"expected name=type:payload"};
      std::string name = Unescape(line.substr(0, equals));
      Value value = ParseValue(line.substr(equals + 1));
      auto [it, inserted] = current->Values.try_emplace(Folded(name));
      if (!inserted) throw ParseFailure{"the value \"" + name + "\" appears twice in its key"};
      it->second.Name = std::move(name);
      it->second.Data = std::move(value);
    }
    if (lineNumber == 0) throw ParseFailure{"the file is empty"};
  } catch (const ParseFailure& failure) {
    throw Error(store.path_ + ":" + std::to_string(lineNumber == 0 ? 1 : lineNumber) + ": " +
                failure.Problem);
  }
  return store;
}

const SettingsStore::Key* SettingsStore::FindKey(std::string_view key) const {
  // An ill-formed key throws std::invalid_argument, while a well-formed but missing key gives
  // null.
  CheckKey(key);
  const auto it = keys_.find(Folded(key));
  return it == keys_.end() ? nullptr : &it->second;
}

SettingsStore::Key& SettingsStore::OpenKey(std::string_view key) {
  CheckKey(key);
  // The first spelling is kept as Path. A later OpenKey with other case finds the same entry and
  // leaves Path unchanged.
  auto [it, inserted] = keys_.try_emplace(Folded(key));
  if (inserted) it->second.Path = std::string(key);
  return it->second;
}

bool SettingsStore::KeyExists(std::string_view key) const {
  // Also true when only a descendant exists. keys_ is ordered by folded key, so the first entry
  // not below "folded\" starts with that prefix if any descendant does: with only "a\b" stored,
  // KeyExists("A") looks for "a\" and finds it.
  if (FindKey(key) != nullptr) return true;
  const std::string prefix = Folded(key) + '\\';
  const auto it = keys_.lower_bound(prefix);
  return it != keys_.end() && it->first.starts_with(prefix);
}

void SettingsStore::CreateKey(std::string_view key) { OpenKey(key); }

std::optional<SettingsStore::Value> SettingsStore::Read(std::string_view key, std::string_view name) const {
  const Key* found = FindKey(key);
  if (found == nullptr) return std::nullopt;
  const auto it = found->Values.find(Folded(name));
  if (it == found->Values.end()) return std::nullopt;
  return it->second.Data;
}

void SettingsStore::Write(std::string_view key, std::string_view name, Value value) {
  Key& opened = OpenKey(key);
  // An existing value keeps its first-written name spelling, and its type changes freely with the
  // new data.
  auto [it, inserted] = opened.Values.try_emplace(Folded(name));
  if (inserted) it->second.Name = std::string(name);
  it->second.Data = std::move(value);
}

void SettingsStore::WriteDWord(std::string_view key, std::string_view name, std::uint32_t value) {
  Value stored;
  stored.Type = ValueType::DWord;
  stored.DWord = value;
  Write(key, name, std::move(stored));
}

void SettingsStore::WriteString(std::string_view key, std::string_view name, std::string_view value) {
  Value stored;
  stored.Type = ValueType::String;
  stored.String = std::string(value);
  Write(key, name, std::move(stored));
}

void SettingsStore::WriteBinary(std::string_view key, std::string_view name,
                                std::span<const std::uint8_t> value) {
  Value stored;
  stored.Type = ValueType::Binary;
  stored.Binary.assign(value.begin(), value.end());
  Write(key, name, std::move(stored));
}

bool SettingsStore::DeleteValue(std::string_view key, std::string_view name) {
  CheckKey(key);
  const auto it = keys_.find(Folded(key));
  // Removes only the value; the key stays even when it becomes empty. Returns false when either
  // the key or the value is missing.
  return it != keys_.end() && it->second.Values.erase(Folded(name)) > 0;
}

std::vector<std::string> SettingsStore::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(keys_.size());
  for (const auto& [folded, key] : keys_) keys.push_back(key.Path);
  return keys;
}

std::vector<std::string> SettingsStore::ValueNames(std::string_view key) const {
  std::vector<std::string> names;
  if (const Key* found = FindKey(key)) {
    for (const auto& [folded, value] : found->Values) names.push_back(value.Name);
  }
  return names;
}

bool SettingsStore::SameContents(const SettingsStore& other) const { return keys_ == other.keys_; }

std::string SettingsStore::Serialize() const {
  std::string text;
  // Only a capacity hint: 4 covers "\n[" and "]\n", and 20 covers a type tag, up to ten dword
  // digits and the line break. Escaping may still grow the text past it.
  std::size_t estimate = kHeader.size() + 1;
  for (const auto& [foldedKey, key] : keys_) {
    estimate += key.Path.size() + 4;
    for (const auto& [foldedName, value] : key.Values) {
      estimate += value.Name.size() + value.Data.String.size() + 2 * value.Data.Binary.size() + 20;
    }
  }
  text.reserve(estimate);
  text += kHeader;
  text += '\n';
  for (const auto& [foldedKey, key] : keys_) {
    // Each key line is preceded by a blank line, which Parse skips.
    text += "\n[";
    AppendEscaped(text, key.Path);
    text += "]\n";
    for (const auto& [foldedName, value] : key.Values) {
      AppendEscaped(text, value.Name);
      switch (value.Data.Type) {
        case ValueType::DWord:
          text += "=dword:";
          text += std::to_string(value.Data.DWord);
          break;
        case ValueType::String:
          text += "=string:";
          AppendEscaped(text, value.Data.String);
          break;
        case ValueType::Binary:
          text += "=binary:";
          AppendHex(text, value.Data.Binary);
          break;
      }
      text += '\n';
    }
  }
  return text;
}

}  // namespace platform
