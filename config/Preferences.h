#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SettingsStore.h"

namespace config {

// The program's preferences kept between runs: what the main window holds from its creation to
// exit. LoadSettings fills it once while the window is created; SaveSettings writes it back into
// the store when the window closes. Both work on the store in memory: the caller decides when
// the store is read from and saved to its file (the profile goes into the same key afterwards).

inline constexpr std::string_view kPreferencesKey = "Software\\Tessaro\\Tessaro Linkwarp";
inline constexpr std::string_view kGlobalSection = "Global";
inline constexpr std::string_view kBridgeSection = "Bridge";

inline constexpr std::size_t kAdapterNameSize = 256;
// A driver device name, zero-terminated ANSI, always stored as all of its 256 bytes.
using TAdapterName = std::array<char, kAdapterNameSize>;

inline constexpr std::int32_t kDefaultMaxQueueSize = 10000;
inline constexpr std::int32_t kDefaultPolylineStep = 3;
inline constexpr std::int32_t kDefaultPercentageResolution = 1000;
// Where the update check asks for the current version; "UpdateSite" in "Global" names another.
inline constexpr std::string_view kDefaultUpdateSite = "https://linkwarp.tessaro.example";

struct TRect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  friend bool operator==(const TRect&, const TRect&) = default;
};

// What the window system tells the window at creation: the defaults for a first start (centred at
// the design size) and the desktop the window must stay on.
struct TWindowDefaults {
  std::int32_t ScreenWidth = 0;
  std::int32_t ScreenHeight = 0;
  std::int32_t DesignWidth = 0;
  std::int32_t DesignHeight = 0;
  TRect Desktop;
};

struct TBridgePreferences {
  bool Enabled = false;
  TAdapterName AdapterA{};
  TAdapterName AdapterB{};
  friend bool operator==(const TBridgePreferences&, const TBridgePreferences&) = default;
};

// Member initializers are the values at start-up, before LoadSettings.
struct TPreferences {
  // Section "Global".
  std::int32_t Hotkey = 0;  // shortcut code, 0 = none
  std::int32_t MaxQueueSize = kDefaultMaxQueueSize;
  std::int32_t GraphUnit = 0;  // 0 "Bit/s", 1 "Byte/s"
  std::int32_t GraphType = 0;  // 0 "Histogram", 1 "Polyline", 2 "Columns"
  std::int32_t PolylineStep = kDefaultPolylineStep;
  bool GraphAutoScale = true;
  std::int32_t AutoScaleValue = 0;
  bool DisplayConnections = false;
  bool DisplayEffectView = true;
  // Read only: they can be set in the store by hand but are never written.
  std::int32_t LossPercentageResolution = kDefaultPercentageResolution;
  std::int32_t DuplicationPercentageResolution = kDefaultPercentageResolution;
  std::int32_t ReorderingPercentageResolution = kDefaultPercentageResolution;
  // Read only as well: a text value "scheme://host[:port]" (a test's local server, a mirror).
  std::string UpdateSite = std::string(kDefaultUpdateSite);
  bool Maximized = false;
  // The window's position and size while not maximized.
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;

  // Section "Bridge".
  TBridgePreferences Bridge;

  friend bool operator==(const TPreferences&, const TPreferences&) = default;
};

// Moves a window whose left or top edge lies outside the desktop onto it and shrinks one larger
// than the desktop to its size. Right and bottom edges are left alone.
TRect KeepOnDesktop(TRect window, TRect desktop);

// Reads every preference from the store; a missing or unreadable value gives its default. The
// resolutions default to what `preferences` holds. When "Maximized" is stored true, Left, Top,
// Width and Height are not read and keep what `preferences` holds; otherwise they are read
// (defaults from `window`) and then kept on window.Desktop.
void LoadSettings(const platform::SettingsStore& store, TPreferences& preferences,
                  const TWindowDefaults& window);

// Writes every preference except the resolutions into the store (not to its file). While
// maximized, the stored Left, Top, Width and Height stay as they are.
void SaveSettings(platform::SettingsStore& store, const TPreferences& preferences);

}  // namespace config
