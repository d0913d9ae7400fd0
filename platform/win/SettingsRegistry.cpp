/*
 * Backs SettingsStore with a subtree of HKEY_CURRENT_USER. The constructor checks the key path and
 * opens the key read-only. When the key exists, ReadTree copies its values and subkeys into the
 * store; a missing key leaves the store empty. Save first checks that every stored key lies within
 * the root. It then creates each key, writes every stored value, and deletes registry values of a
 * stored type that the store no longer holds. Values of other types, and keys dropped from the
 * store, stay in the registry.
 */
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/SettingsStore.h"
#include "platform/SystemError.h"
#include "platform/Text.h"
#include "platform/win/Wide.h"

// The store on the real registry: a subtree of the current user's hive.
namespace platform {

namespace {

constexpr std::string_view kDefaultKey = "Software\\Tessaro\\Tessaro Linkwarp";
// Used only in error texts, in front of a key path that is relative to the hive.
constexpr std::string_view kHive = "HKEY_CURRENT_USER\\";

// Owns one opened HKEY and closes it on destruction. Out hands its address to the Reg*Ex call that
// fills it, and null means nothing was opened.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY* Out() noexcept { return &key_; }
  HKEY Get() const noexcept { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The message reads as the action, then the full key from the hive, then the system text for
// status.
[[noreturn]] void ThrowRegistryError(const std::string& what, const std::string& key, LONG status) {
  ThrowWindowsError(what + " " + std::string(kHive) + key, static_cast<unsigned long>(status));
}

// Save deletes only values of these types, so a value of any other type in the key survives.
bool IsStoredType(DWORD type) { return type == REG_DWORD || type == REG_SZ || type == REG_EXPAND_SZ || type == REG_BINARY; }

struct RegistryValue {
  std::string Name;
  DWORD Type = REG_NONE;
  std::vector<std::uint8_t> Data;
};

// Sizes the buffers once from the key's value count and its longest name and data, then enumerates
// by index. The name length excludes its terminator, hence the one extra character.
std::vector<RegistryValue> ListValues(HKEY key, const std::string& path) {
  DWORD count = 0, longestName = 0, longestData = 0;
  LONG status = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                                   &longestData, nullptr, nullptr);
  if (status != ERROR_SUCCESS) ThrowRegistryError("read", path, status);
  std::vector<RegistryValue> values;
  std::vector<wchar_t> name(longestName + 1);
  std::vector<std::uint8_t> data(longestData + 2);
  for (DWORD index = 0; index < count; ++index) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataLength = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    status = ::RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
    // Another writer changed the key while it was read: what is there now is read at the next load.
    if (status == ERROR_NO_MORE_ITEMS || status == ERROR_MORE_DATA) break;
    if (status != ERROR_SUCCESS) ThrowRegistryError("read", path, status);
    RegistryValue value;
    value.Name = Utf8FromWide(std::wstring_view(name.data(), nameLength));
    value.Type = type;
    value.Data.assign(data.begin(), data.begin() + dataLength);
    values.push_back(std::move(value));
  }
  return values;
}

// The 256-character buffer fits the longest key name the registry allows. Enumeration stops at
// ERROR_NO_MORE_ITEMS, and any other failure throws.
std::vector<std::string> ListSubkeys(HKEY key, const std::string& path) {
  std::vector<std::string> names;
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(std::size(name));
    const LONG status = ::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) ThrowRegistryError("read", path, status);
    names.push_back(Utf8FromWide(std::wstring_view(name, length)));
  }
  return names;
}

// An odd byte count drops its last byte, so 7 bytes give 3 wide characters. Every trailing zero is
// removed, not just one.
std::string StringFromData(const std::vector<std::uint8_t>& data) {
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  // The terminating zero is stored with the text, but a value written by hand may lack it.
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return Utf8FromWide(text);
}

// Records the key itself first, so an empty key still reaches the store. Then come its values,
// then each subkey in turn with its full path.
void ReadTree(SettingsStore& store, HKEY key, const std::string& path, int depth) {
  store.CreateKey(path);
  for (const RegistryValue& value : ListValues(key, path)) {
    switch (value.Type) {
      case REG_DWORD:
        if (value.Data.size() == sizeof(DWORD)) {
          DWORD number;
          std::memcpy(&number, value.Data.data(), sizeof number);
          store.WriteDWord(path, value.Name, number);
        }
        break;
      case REG_SZ:
      // An expandable string is kept as plain, unexpanded text, and Save writes it back as REG_SZ.
      case REG_EXPAND_SZ:
        store.WriteString(path, value.Name, StringFromData(value.Data));
        break;
      case REG_BINARY:
        store.WriteBinary(path, value.Name, value.Data);
        break;
      default:
        break;  // not a type of the store: left alone, also by Save
    }
  }
  // The registry nests at most 512 levels; a bound here keeps a damaged hive from recursing on.
  if (depth >= 512) return;
  for (const std::string& name : ListSubkeys(key, path)) {
    const std::string child = path + "\\" + name;
    RegistryKey opened;
    // The subkey is opened relative to its parent by its bare name; the full path serves the store
    // and the error texts.
    const LONG status = ::RegOpenKeyExW(key, WideFromUtf8(name, child).c_str(), 0, KEY_READ, opened.Out());
    if (status == ERROR_FILE_NOT_FOUND) continue;  // removed meanwhile
    if (status != ERROR_SUCCESS) ThrowRegistryError("open", child, status);
    ReadTree(store, opened.Get(), child, depth + 1);
  }
}

// Compares ASCII without case. With root A\B, the key a\b\C is within it, but A\BC is not, since
// the next character must be a backslash.
bool IsWithin(std::string_view key, std::string_view root) {
  if (key.size() == root.size()) return EqualsIgnoringAsciiCase(key, root);
  return key.size() > root.size() && key[root.size()] == '\\' &&
         EqualsIgnoringAsciiCase(key.substr(0, root.size()), root);
}

void SetValue(HKEY key, const std::string& path, const std::string& name, const SettingsStore::Value& value) {
  const std::wstring wideName = WideFromUtf8(name, path + "\\" + name);
  LONG status = ERROR_SUCCESS;
  switch (value.Type) {
    case SettingsStore::ValueType::DWord: {
      const DWORD number = value.DWord;
      status = ::RegSetValueExW(key, wideName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                sizeof number);
      break;
    }
    case SettingsStore::ValueType::String: {
      const std::wstring text = WideFromUtf8(value.String, path + "\\" + name);
      // The length counts the terminating zero, so "ab" is written as 6 bytes.
      status = ::RegSetValueExW(key, wideName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
      break;
    }
    case SettingsStore::ValueType::Binary:
      status = ::RegSetValueExW(key, wideName.c_str(), 0, REG_BINARY, value.Binary.data(),
                                static_cast<DWORD>(value.Binary.size()));
      break;
  }
  if (status != ERROR_SUCCESS) ThrowRegistryError("write " + name + " in", path, status);
}

}  // namespace

// Rejects an empty path, a leading or trailing backslash, and an empty component such as A\\B. A
// key that does not exist is not an error.
SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {
  if (path_.empty() || path_.front() == '\\' || path_.back() == '\\' || path_.find("\\\\") != std::string::npos)
    throw Error("\"" + path_ + "\" is not a registry key");
  RegistryKey root;
  const LONG status = ::RegOpenKeyExW(HKEY_CURRENT_USER, WideFromUtf8(path_, path_).c_str(), 0, KEY_READ, root.Out());
  if (status == ERROR_FILE_NOT_FOUND) return;
  if (status != ERROR_SUCCESS) ThrowRegistryError("open", path_, status);
  ReadTree(*this, root.Get(), path_, 0);
}

std::string SettingsStore::DefaultPath() { return std::string(kDefaultKey); }

// Every key is checked before any is opened, so one key outside the root means nothing at all is
// written.
void SettingsStore::Save() const {
  for (const std::string& key : Keys()) {
    if (!IsWithin(key, path_)) throw Error(key + " lies outside the settings key " + std::string(kHive) + path_);
  }
  for (const std::string& key : Keys()) {
    RegistryKey opened;
    const LONG status = ::RegCreateKeyExW(HKEY_CURRENT_USER, WideFromUtf8(key, key).c_str(), 0, nullptr, 0,
                                          KEY_READ | KEY_WRITE, nullptr, opened.Out(), nullptr);
    if (status != ERROR_SUCCESS) ThrowRegistryError("create", key, status);
    // Every value is replaced on its own, which the registry does whole: a kill part-way leaves
    // each value old or new. Removals come last, so no value is ever missing in between.
    for (const std::string& name : ValueNames(key)) SetValue(opened.Get(), key, name, *Read(key, name));
    // The values are listed after the writes, so each stored value is present. A value is deleted
    // only when it has a stored type and the store no longer holds it, and one already gone is not
    // an error.
    for (const RegistryValue& value : ListValues(opened.Get(), key)) {
      if (!IsStoredType(value.Type) || Read(key, value.Name)) continue;
      const LONG removed = ::RegDeleteValueW(opened.Get(), WideFromUtf8(value.Name, key).c_str());
      if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND)
        ThrowRegistryError("delete " + value.Name + " in", key, removed);
    }
  }
}

}  // namespace platform
