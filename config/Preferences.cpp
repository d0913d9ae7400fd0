#include "config/Preferences.h"

#include "platform/Text.h"

#include <algorithm>
#include <optional>
#include <string>

namespace config {

namespace {

using platform::SettingsStore;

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
      return platform::ParseInt32(value->String).value_or(fallback);
    case SettingsStore::ValueType::Binary:
      break;
  }
  return fallback;
}

bool ReadBool(const SettingsStore& store, const std::string& key, std::string_view name, bool fallback) {
  return ReadInteger(store, key, name, fallback ? 1 : 0) != 0;
}

// Only a binary value is a name; a value of another type leaves the name empty.
TAdapterName ReadAdapterName(const SettingsStore& store, const std::string& key, std::string_view name) {
  TAdapterName adapter{};
  const std::optional<SettingsStore::Value> value = store.Read(key, name);
  if (value && value->Type == SettingsStore::ValueType::Binary) {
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
    store.WriteDWord(key, name, static_cast<std::uint32_t>(value));
  }
}

void WriteBool(SettingsStore& store, const std::string& key, std::string_view name, bool value) {
  store.WriteString(key, name, value ? "1" : "0");
}

void WriteAdapterName(SettingsStore& store, const std::string& key, std::string_view name,
                      const TAdapterName& adapter) {
  std::array<std::uint8_t, kAdapterNameSize> bytes{};
  std::transform(adapter.begin(), adapter.end(), bytes.begin(),
                 [](char c) { return static_cast<std::uint8_t>(c); });
  store.WriteBinary(key, name, bytes);
}

}  // namespace

TRect KeepOnDesktop(TRect window, TRect desktop) {
  if (window.Left < desktop.Left) window.Left = desktop.Left;
  if (window.Top < desktop.Top) window.Top = desktop.Top;
  if (window.Width > desktop.Width) window.Width = desktop.Width;
  if (window.Height > desktop.Height) window.Height = desktop.Height;
  return window;
}

void LoadSettings(const SettingsStore& store, TPreferences& preferences, const TWindowDefaults& window) {
  const std::string global = SectionKey(kGlobalSection);
  preferences.Hotkey = ReadInteger(store, global, "Hotkey", 0);
  preferences.MaxQueueSize = ReadInteger(store, global, "MaxQueueSize", kDefaultMaxQueueSize);
  preferences.GraphUnit = ReadInteger(store, global, "GraphUnit", 0);
  preferences.GraphType = ReadInteger(store, global, "GraphType", 0);
  preferences.PolylineStep = ReadInteger(store, global, "PolylineStep", kDefaultPolylineStep);
  preferences.GraphAutoScale = ReadBool(store, global, "GraphAutoScale", true);
  preferences.AutoScaleValue = ReadInteger(store, global, "AutoScaleValue", 0);
  preferences.DisplayConnections = ReadBool(store, global, "DisplayConnections", false);
  preferences.DisplayEffectView = ReadBool(store, global, "DisplayEffectView", true);

  preferences.LossPercentageResolution =
      ReadInteger(store, global, "LossPercentageResolution", preferences.LossPercentageResolution);
  preferences.DuplicationPercentageResolution = ReadInteger(store, global, "DuplicationPercentageResolution",
                                                            preferences.DuplicationPercentageResolution);
  preferences.ReorderingPercentageResolution = ReadInteger(store, global, "ReorderingPercentageResolution",
                                                           preferences.ReorderingPercentageResolution);

  preferences.Maximized = ReadBool(store, global, "Maximized", false);
  if (!preferences.Maximized) {
    TRect placed;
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
  preferences.Bridge = TBridgePreferences{};
  preferences.Bridge.AdapterA = ReadAdapterName(store, bridge, "AdapterA");
  preferences.Bridge.AdapterB = ReadAdapterName(store, bridge, "AdapterB");
  preferences.Bridge.Enabled = ReadBool(store, bridge, "Enabled", false);
}

void SaveSettings(SettingsStore& store, const TPreferences& preferences) {
  store.CreateKey(kPreferencesKey);
  const std::string global = SectionKey(kGlobalSection);
  WriteInteger(store, global, "Hotkey", preferences.Hotkey);
  WriteInteger(store, global, "MaxQueueSize", preferences.MaxQueueSize);
  WriteInteger(store, global, "GraphUnit", preferences.GraphUnit);
  WriteInteger(store, global, "GraphType", preferences.GraphType);
  WriteInteger(store, global, "PolylineStep", preferences.PolylineStep);
  WriteBool(store, global, "GraphAutoScale", preferences.GraphAutoScale);
  WriteInteger(store, global, "AutoScaleValue", preferences.AutoScaleValue);
  WriteBool(store, global, "DisplayConnections", preferences.DisplayConnections);
  WriteBool(store, global, "DisplayEffectView", preferences.DisplayEffectView);

  WriteBool(store, global, "Maximized", preferences.Maximized);
  // A maximized window's own position means nothing; the stored one is where it goes back to.
  if (!preferences.Maximized) {
    WriteInteger(store, global, "Left", preferences.Left);
    WriteInteger(store, global, "Top", preferences.Top);
    WriteInteger(store, global, "Width", preferences.Width);
    WriteInteger(store, global, "Height", preferences.Height);
  }

  const std::string bridge = SectionKey(kBridgeSection);
  WriteAdapterName(store, bridge, "AdapterA", preferences.Bridge.AdapterA);
  WriteAdapterName(store, bridge, "AdapterB", preferences.Bridge.AdapterB);
  WriteBool(store, bridge, "Enabled", preferences.Bridge.Enabled);
}

}  // namespace config
