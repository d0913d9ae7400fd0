/*
 * Tests how config::LoadSettings and config::SaveSettings move TPreferences to and from a
 * platform::SettingsStore, and how config::KeepOnDesktop pulls a window rectangle onto the
 * desktop. Most tests start from EmptyStore, an in-memory store with no keys. They write raw
 * values of a chosen type under the Global or Bridge key, then load through Load, which always
 * passes kWindow as the screen and design size. The checks pin down the stored format: integers as
 * DWORD or decimal text, booleans read as integers but saved as "0"/"1" text, adapter names as
 * fixed-size binary, and resolutions read but never written. One test round-trips through a real
 * file in a temporary folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/Preferences.h"
#include "platform/SettingsStore.h"
#include "tests/common/StorePlace.h"
#include "tests/common/TemporaryFolder.h"

namespace {

using config::TPreferences;
using config::TRect;
using config::TWindowDefaults;
using platform::SettingsStore;

// Keys that LoadSettings and SaveSettings use for the main settings and for the bridge adapters;
// tests read and write them directly to control each value's stored type.
const std::string kGlobal = "Software\\Tessaro\\Tessaro Linkwarp\\Global";
const std::string kBridge = "Software\\Tessaro\\Tessaro Linkwarp\\Bridge";

// A 1920x1080 screen with a task bar at the bottom, and a window designed at 801x601.
constexpr TWindowDefaults kWindow{1920, 1080, 801, 601, TRect{0, 0, 1920, 1040}};

// Owns a fresh folder for one test and removes it with all its contents on destruction; the
// error_code overload keeps a failed removal from throwing out of the destructor, and copying is
// deleted so two objects never remove the same folder.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    path_ = testsupport::NewTemporaryFolder("preferences-test");
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Parsed from a header line alone, so every Read finds nothing and a load behaves as on a first
// start.
SettingsStore EmptyStore() { return SettingsStore::Parse("memory", "linkwarp-settings 1\n"); }

// Takes the starting preferences by value, so a test can pass in values and see which fields the
// load overwrites and which it keeps.
TPreferences Load(const SettingsStore& store, TPreferences preferences = {}) {
  config::LoadSettings(store, preferences, kWindow);
  return preferences;
}

// Build the values that Read results are compared with; each sets Type and only the member that
// matches it.
SettingsStore::Value DWord(std::uint32_t number) {
  SettingsStore::Value value;
  value.Type = SettingsStore::ValueType::DWord;
  value.DWord = number;
  return value;
}

SettingsStore::Value Text(std::string text) {
  SettingsStore::Value value;
  value.Type = SettingsStore::ValueType::String;
  value.String = std::move(text);
  return value;
}

// The array starts zero-filled, so the bytes after the text stay zero, matching what a load leaves
// after a stored name shorter than the array.
config::TAdapterName AdapterName(std::string_view text) {
  config::TAdapterName name{};
  std::copy(text.begin(), text.end(), name.begin());
  return name;
}

// Everything differs from its default; the window lies inside kWindow.Desktop.
TPreferences Unusual() {
  TPreferences p;
  p.Hotkey = 0x4000 + 'K';
  p.MaxQueueSize = 10;
  p.GraphUnit = 1;
  p.GraphType = 2;
  p.PolylineStep = 7;
  p.GraphAutoScale = false;
  p.AutoScaleValue = 123456;
  p.DisplayConnections = true;
  p.DisplayEffectView = false;
  p.Maximized = false;
  // This rectangle lies inside kWindow's desktop, so KeepOnDesktop leaves it unchanged and a round
  // trip can compare it exactly.
  p.Left = 10;
  p.Top = 20;
  p.Width = 640;
  p.Height = 480;
  p.Bridge.Enabled = true;
  p.Bridge.AdapterA = AdapterName("\\DEVICE\\eth0");
  p.Bridge.AdapterB = AdapterName("\\DEVICE\\eth1");
  return p;
}

TEST(Preferences, FirstStartGivesEveryDefault) {
  // Whatever the window held before, a first start replaces all of it but the resolutions.
  TPreferences before = Unusual();
  before.Maximized = true;
  TPreferences expected;
  // Centring on the screen uses integer division: 1920/2 - 801/2 = 960 - 400 = 560 and 1080/2 -
  // 601/2 = 540 - 300 = 240, which the checks below confirm.
  expected.Left = 1920 / 2 - 801 / 2;
  expected.Top = 1080 / 2 - 601 / 2;
  expected.Width = 801;
  expected.Height = 601;
  EXPECT_EQ(Load(EmptyStore(), before), expected);
  EXPECT_EQ(expected.Left, 560);
  EXPECT_EQ(expected.Top, 240);
  EXPECT_EQ(expected.MaxQueueSize, 10000);
  EXPECT_EQ(expected.LossPercentageResolution, 1000);
  EXPECT_TRUE(expected.DisplayEffectView);
  EXPECT_FALSE(expected.DisplayConnections);
  EXPECT_FALSE(expected.Bridge.Enabled);

  // A design larger than the screen is centred off the desktop, then brought back onto it.
  const TWindowDefaults small{1024, 768, 1200, 900, TRect{0, 0, 1024, 740}};
  TPreferences placed;
  config::LoadSettings(EmptyStore(), placed, small);
  // Centring gives Left 512 - 600 = -88 and Top 384 - 450 = -66; KeepOnDesktop then moves the
  // corner to 0,0 and cuts the 1200x900 size to the 1024x740 desktop.
  EXPECT_EQ((TRect{placed.Left, placed.Top, placed.Width, placed.Height}), (TRect{0, 0, 1024, 740}));
}

TEST(Preferences, RoundTripThroughTheStoreFile) {
  const TemporaryFolder folder;
  const testsupport::StorePlace place(folder.Path());
  const TPreferences saved = Unusual();
  {
    // The store is closed at the end of this block, so the reload below sees only what Save wrote
    // to the file.
    SettingsStore store(place.Path());
    config::SaveSettings(store, saved);
    store.Save();
  }
  const SettingsStore reloaded(place.Path());

  EXPECT_EQ(Load(reloaded), saved);
  // Saving creates the common parent key as well as the Bridge and Global keys.
  EXPECT_EQ(reloaded.Keys(),
            (std::vector<std::string>{"Software\\Tessaro\\Tessaro Linkwarp", kBridge, kGlobal}));
  EXPECT_EQ(reloaded.Read(kGlobal, "Hotkey"), DWord(0x4000 + 'K'));
  // Booleans are stored as the text "0" or "1", while Hotkey, an integer with no value before, is
  // stored as a DWORD.
  EXPECT_EQ(reloaded.Read(kGlobal, "GraphAutoScale"), Text("0"));
  EXPECT_EQ(reloaded.Read(kGlobal, "DisplayConnections"), Text("1"));
  EXPECT_EQ(reloaded.Read(kGlobal, "Maximized"), Text("0"));
  EXPECT_EQ(reloaded.Read(kBridge, "Enabled"), Text("1"));
  const std::optional<SettingsStore::Value> adapter = reloaded.Read(kBridge, "AdapterA");
  ASSERT_TRUE(adapter.has_value());
  EXPECT_EQ(adapter->Type, SettingsStore::ValueType::Binary);
  // The adapter name is stored as the whole fixed array, zero padding included, not just the bytes
  // of its text.
  EXPECT_EQ(adapter->Binary.size(), 256u);

  // Defaults survive a round trip too.
  SettingsStore store = EmptyStore();
  // The defaults come from loading an empty store, not from TPreferences{}, so the window fields
  // hold the centred position; loading them over Unusual() only matches if SaveSettings wrote
  // every default field.
  const TPreferences defaults = Load(EmptyStore());
  config::SaveSettings(store, defaults);
  EXPECT_EQ(Load(store, Unusual()), defaults);
}

TEST(Preferences, AnIntegerStoredAsTextStaysText) {
  SettingsStore store = EmptyStore();
  // Each integer is stored with a different type: text, binary and an all-ones DWORD.
  store.WriteString(kGlobal, "MaxQueueSize", "500");
  store.WriteBinary(kGlobal, "Hotkey", std::vector<std::uint8_t>{1, 2, 3, 4});
  store.WriteDWord(kGlobal, "PolylineStep", 0xFFFFFFFFu);
  const TPreferences loaded = Load(store);
  EXPECT_EQ(loaded.MaxQueueSize, 500);
  EXPECT_EQ(loaded.Hotkey, 0);  // a binary value is not an integer
  // The DWORD is taken as a signed 32-bit value, so 0xFFFFFFFF reads as -1.
  EXPECT_EQ(loaded.PolylineStep, -1);

  TPreferences changed = loaded;
  changed.MaxQueueSize = -700;
  changed.Hotkey = 5;
  changed.PolylineStep = 4;
  config::SaveSettings(store, changed);
  // A value stored as text is saved as text again; the binary Hotkey is replaced by a DWORD, and
  // AutoScaleValue, absent before, is created as a DWORD holding its default.
  EXPECT_EQ(store.Read(kGlobal, "MaxQueueSize"), Text("-700"));
  EXPECT_EQ(store.Read(kGlobal, "Hotkey"), DWord(5));
  EXPECT_EQ(store.Read(kGlobal, "PolylineStep"), DWord(4));
  EXPECT_EQ(store.Read(kGlobal, "AutoScaleValue"), DWord(0));
  EXPECT_EQ(Load(store).MaxQueueSize, -700);
}

struct IntegerTextCase {
  std::string Text;
  std::int32_t Expected;
};

TEST(Preferences, IntegerTextMustBeAWholeDecimalNumber) {
  constexpr std::int32_t kDefault = 10000;  // MaxQueueSize's
  // Only a whole string of decimal digits with at most one leading sign, within the int32 range,
  // is read. Blanks, trailing letters, hex, exponents, fractions and overflow all leave the
  // default rather than a partial value, so "12abc" gives 10000 and not 12.
  const std::vector<IntegerTextCase> cases = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"0", 0},
      {"007", 7},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", kDefault},
      {"-2147483649", kDefault},
      {"", kDefault},
      {"+", kDefault},
      {"-", kDefault},
      {"+-1", kDefault},
      {"--1", kDefault},
      {" 12", kDefault},
      {"12 ", kDefault},
      {"12abc", kDefault},
      {"abc", kDefault},
      {"0x10", kDefault},
      {"$10", kDefault},
      {"1e3", kDefault},
      {"1.0", kDefault},
  };
  for (const IntegerTextCase& c : cases) {
    // A fresh store for each case keeps one case's value from reaching the next.
    SettingsStore store = EmptyStore();
    store.WriteString(kGlobal, "MaxQueueSize", c.Text);
    EXPECT_EQ(Load(store).MaxQueueSize, c.Expected) << '"' << c.Text << '"';
  }
}

struct BooleanCase {
  // No value means nothing is written for that case.
  std::optional<SettingsStore::Value> Stored;
  bool GraphAutoScale;      // default true
  bool DisplayConnections;  // default false
};

TEST(Preferences, BooleansReadAsIntegers) {
  SettingsStore::Value binary;
  binary.Type = SettingsStore::ValueType::Binary;
  binary.Binary = {1};
  // A stored value that reads as an integer gives true when nonzero, so DWord(0xFFFFFFFF) and
  // Text("-1") are true. Text that is not an integer, and binary data, leave each default: true
  // for GraphAutoScale and false for DisplayConnections.
  const std::vector<BooleanCase> cases = {
      {std::nullopt, true, false}, {DWord(0), false, false},         {DWord(1), true, true},
      {DWord(2), true, true},      {DWord(0xFFFFFFFFu), true, true}, {Text("0"), false, false},
      {Text("1"), true, true},     {Text("-1"), true, true},         {Text("abc"), true, false},
      {Text("true"), true, false}, {Text(""), true, false},          {binary, true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SettingsStore store = EmptyStore();
    if (cases[i].Stored) {
      // The same value goes under both names so one case checks both defaults.
      for (const char* name : {"GraphAutoScale", "DisplayConnections"}) {
        if (cases[i].Stored->Type == SettingsStore::ValueType::DWord)
          store.WriteDWord(kGlobal, name, cases[i].Stored->DWord);
        if (cases[i].Stored->Type == SettingsStore::ValueType::String)
          store.WriteString(kGlobal, name, cases[i].Stored->String);
        if (cases[i].Stored->Type == SettingsStore::ValueType::Binary)
          store.WriteBinary(kGlobal, name, cases[i].Stored->Binary);
      }
    }
    const TPreferences loaded = Load(store);
    EXPECT_EQ(loaded.GraphAutoScale, cases[i].GraphAutoScale) << "case " << i;
    EXPECT_EQ(loaded.DisplayConnections, cases[i].DisplayConnections) << "case " << i;
  }

  // Saved booleans are always text, whatever type was there.
  SettingsStore store = EmptyStore();
  store.WriteDWord(kGlobal, "GraphAutoScale", 0);
  config::SaveSettings(store, TPreferences{});
  // The DWORD 0 stored before is replaced by the text "1" of the default true.
  EXPECT_EQ(store.Read(kGlobal, "GraphAutoScale"), Text("1"));
}

TEST(Preferences, AMaximizedWindowNeitherReadsNorOverwritesItsPosition) {
  SettingsStore store = EmptyStore();
  store.WriteString(kGlobal, "Maximized", "1");
  // The stored rectangle lies far off the desktop and Height is text; a load that read them would
  // change the window, and a save that wrote them would change these values.
  store.WriteDWord(kGlobal, "Left", static_cast<std::uint32_t>(-5000));
  store.WriteDWord(kGlobal, "Top", 3000);
  store.WriteDWord(kGlobal, "Width", 9000);
  store.WriteString(kGlobal, "Height", "7000");

  // Odd values in memory show that the load leaves them as they are.
  TPreferences before;
  before.Left = -1;
  before.Top = -2;
  before.Width = 3;
  before.Height = 4;
  const TPreferences loaded = Load(store, before);
  EXPECT_TRUE(loaded.Maximized);
  // Not read, and not moved onto the desktop either: the window system places a maximized window.
  EXPECT_EQ((TRect{loaded.Left, loaded.Top, loaded.Width, loaded.Height}), (TRect{-1, -2, 3, 4}));

  config::SaveSettings(store, loaded);
  EXPECT_EQ(store.Read(kGlobal, "Maximized"), Text("1"));
  // Saving while maximized leaves each position value as stored, its type included.
  EXPECT_EQ(store.Read(kGlobal, "Left"), DWord(static_cast<std::uint32_t>(-5000)));
  EXPECT_EQ(store.Read(kGlobal, "Top"), DWord(3000));
  EXPECT_EQ(store.Read(kGlobal, "Width"), DWord(9000));
  EXPECT_EQ(store.Read(kGlobal, "Height"), Text("7000"));

  // Restored again, the window's own position is written.
  TPreferences restored = loaded;
  restored.Maximized = false;
  restored.Left = 100;
  config::SaveSettings(store, restored);
  EXPECT_EQ(store.Read(kGlobal, "Maximized"), Text("0"));
  EXPECT_EQ(store.Read(kGlobal, "Left"), DWord(100));
  // Height comes from the in-memory value 4 and is written as text because text was stored there.
  EXPECT_EQ(store.Read(kGlobal, "Height"), Text("4"));
}

struct DesktopCase {
  const char* What;
  TRect Window;
  TRect Desktop;
  TRect Expected;
};

TEST(Preferences, KeepOnDesktop) {
  const TRect desktop{0, 0, 1920, 1040};
  const TRect wide{-1280, -200, 3200, 1240};  // a second monitor left of and above the first
  // Only the left and top edges are pushed onto the desktop, and a size larger than the desktop is
  // cut to it. A window sticking out to the right or bottom is kept, as in the 1800,1000 case
  // whose right edge reaches 2600. On the wide desktop, -2000,-300 moves to its corner at
  // -1280,-200.
  const std::vector<DesktopCase> cases = {
      {"inside", {100, 50, 800, 600}, desktop, {100, 50, 800, 600}},
      {"left of it", {-300, 50, 800, 600}, desktop, {0, 50, 800, 600}},
      {"above it", {100, -40, 800, 600}, desktop, {100, 0, 800, 600}},
      {"left and above", {-5, -5, 800, 600}, desktop, {0, 0, 800, 600}},
      {"wider", {100, 50, 2500, 600}, desktop, {100, 50, 1920, 600}},
      {"taller", {100, 50, 800, 1100}, desktop, {100, 50, 800, 1040}},
      {"one pixel out on every side", {-1, -1, 1921, 1041}, desktop, {0, 0, 1920, 1040}},
      {"larger and outside", {-10, -10, 5000, 5000}, desktop, {0, 0, 1920, 1040}},
      {"right and below are left alone", {1800, 1000, 800, 600}, desktop, {1800, 1000, 800, 600}},
      {"exactly the desktop", desktop, desktop, desktop},
      {"on a monitor left of the primary", {-1000, -100, 800, 600}, wide, {-1000, -100, 800, 600}},
      {"left of a wide desktop", {-2000, -300, 800, 600}, wide, {-1280, -200, 800, 600}},
  };
  for (const DesktopCase& c : cases)
    EXPECT_EQ(config::KeepOnDesktop(c.Window, c.Desktop), c.Expected) << c.What;

  // LoadSettings applies it to a stored position.
  SettingsStore store = EmptyStore();
  // Left is stored as the DWORD bit pattern of -300. The load moves it to 0, keeps Top 20 and cuts
  // Width 2500 to 1920; Height, not stored, keeps kWindow's design height of 601.
  store.WriteDWord(kGlobal, "Left", static_cast<std::uint32_t>(-300));
  store.WriteDWord(kGlobal, "Top", 20);
  store.WriteDWord(kGlobal, "Width", 2500);
  const TPreferences loaded = Load(store);
  EXPECT_EQ((TRect{loaded.Left, loaded.Top, loaded.Width, loaded.Height}), (TRect{0, 20, 1920, 601}));
}

TEST(Preferences, AdapterNamesTakeAtMost256Bytes) {
  SettingsStore store = EmptyStore();
  std::vector<std::uint8_t> longName(300);
  // No zero byte, so a name cut short cannot pass for the zeroed rest.
  for (std::size_t i = 0; i < longName.size(); ++i) longName[i] = static_cast<std::uint8_t>(i % 255 + 1);
  store.WriteBinary(kBridge, "AdapterA", longName);
  store.WriteBinary(kBridge, "AdapterB", std::vector<std::uint8_t>{'e', 't', 'h'});
  store.WriteString(kBridge, "Enabled", "1");

  TPreferences before;
  // AdapterB starts filled with 'x', so a load that copied "eth" without clearing the rest would
  // leave the x bytes behind.
  before.Bridge.AdapterB.fill('x');
  const TPreferences loaded = Load(store, before);
  // Only the bytes up to the array size are taken from the 300-byte value.
  for (std::size_t i = 0; i < config::kAdapterNameSize; ++i) {
    ASSERT_EQ(static_cast<std::uint8_t>(loaded.Bridge.AdapterA[i]), longName[i]) << i;
  }
  EXPECT_EQ(loaded.Bridge.AdapterB, AdapterName("eth"));  // the rest zeroed, not left over
  EXPECT_TRUE(loaded.Bridge.Enabled);

  // Only a binary value is a name.
  store.WriteString(kBridge, "AdapterA", "eth0");
  // A string value is not read as a name; the result is an all-zero name.
  EXPECT_EQ(Load(store).Bridge.AdapterA, config::TAdapterName{});

  config::SaveSettings(store, loaded);
  const std::optional<SettingsStore::Value> savedA = store.Read(kBridge, "AdapterA");
  ASSERT_TRUE(savedA.has_value());
  // Saving writes the 256 bytes kept on load, not the 300 first stored.
  EXPECT_EQ(savedA->Binary, std::vector<std::uint8_t>(longName.begin(), longName.begin() + 256));
  const std::optional<SettingsStore::Value> savedB = store.Read(kBridge, "AdapterB");
  ASSERT_TRUE(savedB.has_value());
  EXPECT_EQ(savedB->Binary.size(), 256u);
}

TEST(Preferences, ResolutionsAreReadButNeverWritten) {
  SettingsStore store = EmptyStore();
  TPreferences current;
  current.LossPercentageResolution = 300;
  current.DuplicationPercentageResolution = 400;
  current.ReorderingPercentageResolution = 500;
  // Missing values keep what the program holds.
  TPreferences loaded = Load(store, current);
  EXPECT_EQ(loaded.LossPercentageResolution, 300);
  EXPECT_EQ(loaded.DuplicationPercentageResolution, 400);
  EXPECT_EQ(loaded.ReorderingPercentageResolution, 500);

  // With no stored resolutions, saving creates none of them.
  config::SaveSettings(store, loaded);
  for (const char* name :
       {"LossPercentageResolution", "DuplicationPercentageResolution", "ReorderingPercentageResolution"}) {
    EXPECT_FALSE(store.Read(kGlobal, name).has_value()) << name;
  }

  // Set by hand, they are read and left as they are.
  store.WriteDWord(kGlobal, "LossPercentageResolution", 100);
  store.WriteString(kGlobal, "DuplicationPercentageResolution", "10000");
  store.WriteString(kGlobal, "ReorderingPercentageResolution", "many");
  loaded = Load(store);
  EXPECT_EQ(loaded.LossPercentageResolution, 100);
  EXPECT_EQ(loaded.DuplicationPercentageResolution, 10000);
  EXPECT_EQ(loaded.ReorderingPercentageResolution, 1000);
  loaded.LossPercentageResolution = 777;
  config::SaveSettings(store, loaded);
  // The in-memory 777 is not saved, and each stored value keeps both its value and its type.
  EXPECT_EQ(store.Read(kGlobal, "LossPercentageResolution"), DWord(100));
  EXPECT_EQ(store.Read(kGlobal, "DuplicationPercentageResolution"), Text("10000"));
  EXPECT_EQ(store.Read(kGlobal, "ReorderingPercentageResolution"), Text("many"));
}

}  // namespace
