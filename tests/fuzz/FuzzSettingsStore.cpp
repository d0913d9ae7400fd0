// The settings file is the user's to edit, so any bytes may reach the reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SettingsStore.h"
#include "platform/SystemError.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<platform::SettingsStore> store;
  try {
    store.emplace(platform::SettingsStore::Parse("fuzz", text));
  } catch (const platform::Error&) {
    return 0;
  }

  for (const std::string& key : store->Keys()) {
    Check(store->KeyExists(key));
    for (const std::string& name : store->ValueNames(key)) Check(store->Read(key, name).has_value());
  }

  // What Save would write must read back as the same store, and write the same text again.
  const std::string saved = store->Serialize();
  std::optional<platform::SettingsStore> reloaded;
  try {
    reloaded.emplace(platform::SettingsStore::Parse("fuzz", saved));
  } catch (const platform::Error&) {
    Check(false);
  }
  Check(reloaded->SameContents(*store));
  Check(reloaded->Serialize() == saved);
  return 0;
}
