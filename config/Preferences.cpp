/*
 * Moves TPreferences to and from the "Global" and "Bridge" sections of the settings store. It does
 * this through tables in which each entry names a value, points at a member and gives its default.
 * ReadFields and WriteFields visit each member pointer, and the member's type chooses integer,
 * boolean or adapter-name handling. LoadSettings reads the global table first, then the values
 * that are only read, then the window's place unless it is maximized, and then the bridge section.
 * Reading never fails: a missing or wrongly typed value gives its default. SaveSettings writes the
 * same tables, and writes the window's place only when it is not maximized.
 */
#include "config/Preferences.h"

#include "platform/Text.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace config {

namespace {

using platform::SettingsStore;

// The section name goes below the preferences key after a backslash, so "Global" becomes the
// preferences key followed by "\Global".
std::string SectionKey(std::string_view section) {
  std::string key(kPreferencesKey);
  key += '\\';
  key += section;
  return key;
}

std::int32_t ReadInteger(const SettingsStore& store, const std::string& key, std::string_view name,
                         std::int32_t fallback) {
  const std::optional<SettingsStore::Value> value = store.Read(key, name);
  if (!value) return fallback;
  switch (value->Type) {
    case SettingsStore::ValueType::DWord:
      // The store's number is unsigned; the program's integers are signed 32-bit.
      return static_cast<std::int32_t>(value->DWord);
    case SettingsStore::ValueType::String:
      // Text such as "12" reads as 12. Text that does not parse gives the fallback, as a binary
      // value does.
      return platform::ParseInt32(value->String).value_or(fallback);
    case SettingsStore::ValueType::Binary:
      break;
  }
  return fallback;
}

bool ReadBool(const SettingsStore& store, const std::string& key, std::string_view name, bool fallback) {
  // Any nonzero integer reads as true. A missing value or unparsable text reads as the field's
  // default.
  return ReadInteger(store, key, name, fallback ? 1 : 0) != 0;
}

// Only a binary value is a name; a value of another type leaves the name empty.
TAdapterName ReadAdapterName(const SettingsStore& store, const std::string& key, std::string_view name) {
  TAdapterName adapter{};
  const std::optional<SettingsStore::Value> value = store.Read(key, name);
  if (value && value->Type == SettingsStore::ValueType::Binary) {
    // A longer binary value is cut at 256 bytes. A shorter one leaves the rest of the name zero,
    // from the {} initialisation.
    const std::size_t count = std::min(value->Binary.size(), adapter.size());
    std::transform(value->Binary.begin(), value->Binary.begin() + static_cast<std::ptrdiff_t>(count),
                   adapter.begin(), [](std::uint8_t byte) { return static_cast<char>(byte); });
  }
  return adapter;
}

// A value someone turned into text (by hand, or an older version) stays text.
void WriteInteger(SettingsStore& store, const std::string& key, std::string_view name, std::int32_t value) {
  const std::optional<SettingsStore::Value> existing = store.Read(key, name);
  if (existing && existing->Type == SettingsStore::ValueType::String) {
    store.WriteString(key, name, std::to_string(value));
  } else {
    // A negative value is stored as its unsigned bit pattern, which ReadInteger casts back.
    store.WriteDWord(key, name, static_cast<std::uint32_t>(value));
  }
}

void WriteBool(SettingsStore& store, const std::string& key, std::string_view name, bool value) {
  // Booleans are always written as text. ReadInteger parses "1" and "0" back, and a DWord set by
  // hand reads too.
  store.WriteString(key, name, value ? "1" : "0");
}

void WriteAdapterName(SettingsStore& store, const std::string& key, std::string_view name,
                      const TAdapterName& adapter) {
  // The whole array is written every time, zero padding included.
  std::array<std::uint8_t, kAdapterNameSize> bytes{};
  std::transform(adapter.begin(), adapter.end(), bytes.begin(),
                 [](char c) { return static_cast<std::uint8_t>(c); });
  store.WriteBinary(key, name, bytes);
}

// One value of a section: its name in the store, the member it holds and, for an integer or a
// boolean (0 or 1), what it reads as when missing or unreadable. The member's type says how the
// value is stored.
template <typename Section>
struct Field {
  const char* Name;
  std::variant<std::int32_t Section::*, bool Section::*, TAdapterName Section::*> Member;
  // An adapter name does not use this. A boolean's default is given as 0 or 1 and read as != 0.
  std::int32_t Default = 0;
};

// The order in which they are written, "Maximized" last: the window's place follows it.
const Field<TPreferences> kGlobalFields[] = {
    {"Hotkey", &TPreferences::Hotkey, 0},
    {"MaxQueueSize", &TPreferences::MaxQueueSize, kDefaultMaxQueueSize},
    {"GraphUnit", &TPreferences::GraphUnit, 0},
    {"GraphType", &TPreferences::GraphType, 0},
    {"PolylineStep", &TPreferences::PolylineStep, kDefaultPolylineStep},
    {"GraphAutoScale", &TPreferences::GraphAutoScale, true},
    {"AutoScaleValue", &TPreferences::AutoScaleValue, 0},
    {"DisplayConnections", &TPreferences::DisplayConnections, false},
    {"DisplayEffectView", &TPreferences::DisplayEffectView, true},
    {"Maximized", &TPreferences::Maximized, false},
};

// The adapter entries take no default. ReadAdapterName gives an all-zero name when the value is
// missing.
const Field<TBridgePreferences> kBridgeFields[] = {
    {"AdapterA", &TBridgePreferences::AdapterA},
    {"AdapterB", &TBridgePreferences::AdapterB},
    {"Enabled", &TBridgePreferences::Enabled, false},
};

// Read only, each defaulting to what the preferences already hold.
constexpr std::pair<const char*, std::int32_t TPreferences::*> kResolutions[] = {
    {"LossPercentageResolution", &TPreferences::LossPercentageResolution},
    {"DuplicationPercentageResolution", &TPreferences::DuplicationPercentageResolution},
    {"ReorderingPercentageResolution", &TPreferences::ReorderingPercentageResolution},
};

// type_identity_t keeps the table out of template deduction, so Section is deduced from `section`
// alone and a plain array converts to the span.
template <typename Section>
void ReadFields(const SettingsStore& store, const std::string& key, Section& section,
                std::span<const Field<std::type_identity_t<Section>>> fields) {
  for (const Field<Section>& field : fields) {
    std::visit(
        [&](auto member) {
          // The member's type is fixed when the code is compiled, so a table entry's member type
          // alone decides how the value is read.
          auto& value = section.*member;
          using Value = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, bool>) {
            value = ReadBool(store, key, field.Name, field.Default != 0);
          } else if constexpr (std::is_same_v<Value, TAdapterName>) {
            value = ReadAdapterName(store, key, field.Name);
          } else {
            value = ReadInteger(store, key, field.Name, field.Default);
          }
        },
        field.Member);
  }
}

template <typename Section>
void WriteFields(SettingsStore& store, const std::string& key, const Section& section,
                 std::span<const Field<std::type_identity_t<Section>>> fields) {
  // Values are written in table order, so "Maximized" comes after the others.
  for (const Field<Section>& field : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = section.*member;
          using Value = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, bool>) {
            WriteBool(store, key, field.Name, value);
          } else if constexpr (std::is_same_v<Value, TAdapterName>) {
            WriteAdapterName(store, key, field.Name, value);
          } else {
            WriteInteger(store, key, field.Name, value);
          }
        },
        field.Member);
  }
}

}  // namespace

TRect KeepOnDesktop(TRect window, TRect desktop) {
  // For a desktop {0,0,1920,1040}, a window {-50,20,2000,600} becomes {0,20,1920,600}. A window
  // that starts on the desktop but runs past its right edge is kept as it is.
  if (window.Left < desktop.Left) window.Left = desktop.Left;
  if (window.Top < desktop.Top) window.Top = desktop.Top;
  if (window.Width > desktop.Width) window.Width = desktop.Width;
  if (window.Height > desktop.Height) window.Height = desktop.Height;
  return window;
}

void LoadSettings(const SettingsStore& store, TPreferences& preferences, const TWindowDefaults& window) {
  const std::string global = SectionKey(kGlobalSection);
  ReadFields(store, global, preferences, kGlobalFields);
  for (const auto& [name, member] : kResolutions) {
    // Each default is the member's current value, so what the caller set beforehand survives when
    // nothing is stored.
    preferences.*member = ReadInteger(store, global, name, preferences.*member);
  }
  // Only text that is not blank replaces the site, and it is stored trimmed.
  if (const std::optional<SettingsStore::Value> site = store.Read(global, "UpdateSite");
      site && site->Type == SettingsStore::ValueType::String && !platform::TrimBlanks(site->String).empty()) {
    preferences.UpdateSite = std::string(platform::TrimBlanks(site->String));
  }
  // This relies on "Maximized" having just been read with the global fields.
  if (!preferences.Maximized) {
    TRect placed;
    // With a screen 1920 wide and a design width of 800, the default Left is 960 - 400 = 560.
    placed.Left = ReadInteger(store, global, "Left", window.ScreenWidth / 2 - window.DesignWidth / 2);
    placed.Top = ReadInteger(store, global, "Top", window.ScreenHeight / 2 - window.DesignHeight / 2);
    placed.Width = ReadInteger(store, global, "Width", window.DesignWidth);
    placed.Height = ReadInteger(store, global, "Height", window.DesignHeight);
    placed = KeepOnDesktop(placed, window.Desktop);
    preferences.Left = placed.Left;
    preferences.Top = placed.Top;
    preferences.Width = placed.Width;
    preferences.Height = placed.Height;
  }

  const std::string bridge = SectionKey(kBridgeSection);
  // The bridge section starts from its defaults before its values are read into it.
  preferences.Bridge = TBridgePreferences{};
  ReadFields(store, bridge, preferences.Bridge, kBridgeFields);
}

void SaveSettings(SettingsStore& store, const TPreferences& preferences) {
  // The preferences key is created before either section is written below it.
  store.CreateKey(kPreferencesKey);
  const std::string global = SectionKey(kGlobalSection);
  WriteFields(store, global, preferences, kGlobalFields);
  // A maximized window's own position means nothing; the stored one is where it goes back to.
  if (!preferences.Maximized) {
    WriteInteger(store, global, "Left", preferences.Left);
    WriteInteger(store, global, "Top", preferences.Top);
    WriteInteger(store, global, "Width", preferences.Width);
    WriteInteger(store, global, "Height", preferences.Height);
  }

  const std::string bridge = SectionKey(kBridgeSection);
  // The bridge section is written after all the global values.
  WriteFields(store, bridge, preferences.Bridge, kBridgeFields);
}

}  // namespace config
