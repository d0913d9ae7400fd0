#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The program's settings. On Linux the store is a file of our own (below); on Windows it is the
// registry itself: `path` names a key under HKEY_CURRENT_USER (DefaultPath() gives
// "Software\Tessaro\Tessaro Linkwarp") whose whole subtree the constructor reads, DWORD, string
// (REG_SZ, REG_EXPAND_SZ read as text) and binary values alike; values of other types are neither
// read nor touched. Save writes every key of the store, which must lie within that key, and removes
// the values the store no longer holds. The registry replaces each value whole, so a kill during
// Save leaves every value either as it was or as saved.
//
// Keys (paths such as "Software\Tessaro\Tessaro Linkwarp\Global", compared
// without regard to letter case, like registry keys) holding named values of three types. The whole
// store lives in one file, read at construction and written by Save atomically (temporary file,
// fsync, rename), so a crash leaves either the old or the new file, never a half-written one.
//
// Letter case: keys and value names are compared with ASCII letters folded; the spelling used when
// a key or value was first created is the one kept and written to the file.
// A key is one or more non-empty components joined by "\"; an ill-formed key passed to a method
// throws std::invalid_argument (a programming error, not something a user can cause). A key exists
// when it was created or written to, or when it has a subkey, as registry parents do.
//
// File format, version 1 (UTF-8 when the strings are; every line ends with "\n"):
//
//   linkwarp-settings 1
//
//   [Software\Tessaro\Tessaro Linkwarp\Global]
//   Hotkey=dword:0
//   Title=string:Tessaro Linkwarp%0Asecond line, 100%25
//   AdapterA=binary:5C444556...
//
// The first line is exactly "linkwarp-settings 1". A "[key]" line opens a key; each following
// "name=type:payload" line is one value of that key, of type "dword" (decimal, 0 to 4294967295),
// "string" or "binary" (pairs of hex digits, possibly none; written in upper case, read in either).
// Key texts, value names and string payloads are percent-escaped: "%XX" (two hex digits) stands for
// the byte XX. The writer escapes control bytes, DEL, "%", "=", "[", "]", and a space at the start
// or end of a text (so that an editor trimming lines cannot change a value); other bytes, 0x80 and
// up included, are written as they are. Empty lines are ignored. Anything else is rejected: those
// bytes unescaped, a bad escape or digit, an unknown type, a key or a value name given twice, a
// value before the first key, a last line without "\n".
class SettingsStore {
 public:
  enum class ValueType : std::uint8_t { DWord, String, Binary };

  // Only the member matching Type is meaningful; the others stay empty/zero.
  struct Value {
    ValueType Type = ValueType::DWord;
    std::uint32_t DWord = 0;
    std::string String;
    std::vector<std::uint8_t> Binary;
    friend bool operator==(const Value&, const Value&) = default;
  };

  // Reads `path` if it exists; a missing file is an empty store. A file that cannot be read or
  // parsed throws platform::Error naming the file (and, for a parse error, "path:line: problem").
  explicit SettingsStore(std::string path);

  // The store that the file text `text` describes, bound to `path` for Save and for messages.
  // The constructor reads the file and calls this; tests and the fuzz target call it directly.
  static SettingsStore Parse(std::string path, std::string_view text);

  // $LINKWARP_CONFIG_DIR/settings, else $XDG_CONFIG_HOME/tessaro/settings, else
  // $HOME/.config/tessaro/settings (an empty variable counts as unset; a relative
  // XDG_CONFIG_HOME is ignored, as the XDG rules ask). Throws platform::Error when no home
  // folder can be found.
  static std::string DefaultPath();

  const std::string& Path() const noexcept { return path_; }

  bool KeyExists(std::string_view key) const;
  // Creates the key (with no values) if it is missing.
  void CreateKey(std::string_view key);
  std::optional<Value> Read(std::string_view key, std::string_view name) const;
  // Writing creates the key when missing and replaces a value of any type.
  void WriteDWord(std::string_view key, std::string_view name, std::uint32_t value);
  void WriteString(std::string_view key, std::string_view name, std::string_view value);
  void WriteBinary(std::string_view key, std::string_view name, std::span<const std::uint8_t> value);
  bool DeleteValue(std::string_view key, std::string_view name);

  // The keys that were created or written to, and the value names of one key (empty for a missing
  // key), in the order of the file: sorted by their case-folded text.
  std::vector<std::string> Keys() const;
  std::vector<std::string> ValueNames(std::string_view key) const;

  // Same keys, names (as spelled) and values; the path is not compared.
  bool SameContents(const SettingsStore& other) const;

  // The file text that Save writes.
  std::string Serialize() const;

  // Writes the whole store to its file (creating the folder); throws platform::Error with the
  // system's text on failure, leaving the previous file in place. A crash during Save may leave a
  // temporary file "<file name>.tmp-XXXXXX" beside the file; it is never read.
  void Save() const;

 private:
  struct NamedValue {
    std::string Name;  // as first spelled
    Value Data;
    friend bool operator==(const NamedValue&, const NamedValue&) = default;
  };
  struct Key {
    std::string Path;                          // as first spelled
    std::map<std::string, NamedValue> Values;  // by case-folded name
    friend bool operator==(const Key&, const Key&) = default;
  };

  struct Unread {};
  SettingsStore(Unread, std::string path) : path_(std::move(path)) {}

  Key& OpenKey(std::string_view key);
  const Key* FindKey(std::string_view key) const;
  void Write(std::string_view key, std::string_view name, Value value);

  std::string path_;
  std::map<std::string, Key> keys_;  // by case-folded path
};

}  // namespace platform
