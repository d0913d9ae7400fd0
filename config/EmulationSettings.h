#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// What the main window's impairment controls hold, as one plain value. The window fills it from its
// controls, the engine's ApplySettings reads it, the profile format stores it and the headless
// runner fills it; each holds its own copy. Every integer is a control's own value: a track bar's
// position, a radio group's or combo box's index (-1: nothing chosen), an up-down edit's number.
// Default member initializers are what the window's reset gives.

// --- Choices, by their index in the control -------------------------------------------------
inline constexpr std::int32_t kNoChoice = -1;

inline constexpr std::int32_t kDirectionIncoming = 0;
inline constexpr std::int32_t kDirectionOutgoing = 1;
inline constexpr std::int32_t kDirectionBoth = 2;
inline constexpr std::int32_t kDirectionCount = 3;

inline constexpr std::int32_t kLatencyFixed = 0;
inline constexpr std::int32_t kLatencyRandom = 1;
inline constexpr std::int32_t kLatencyKindCount = 2;

// Loss and duplication share these: the impact is a share of frames or a count of frames.
inline constexpr std::int32_t kAmountPercentage = 0;
inline constexpr std::int32_t kAmountFixedNumber = 1;
inline constexpr std::int32_t kAmountTypeCount = 2;

inline constexpr std::int32_t kCorruptionPercentage = 0;
inline constexpr std::int32_t kCorruptionBitErrorRate = 1;
inline constexpr std::int32_t kCorruptionBitErrorRatio = 2;
inline constexpr std::int32_t kCorruptionTypeCount = 3;

inline constexpr std::int32_t kBerPerSecond = 0;
inline constexpr std::int32_t kBerPerMinute = 1;
inline constexpr std::int32_t kBerPerHour = 2;
inline constexpr std::int32_t kBerUnitCount = 3;

inline constexpr std::int32_t kWriteOverwrite = 0;
inline constexpr std::int32_t kWriteAppend = 1;
inline constexpr std::int32_t kWriteRename = 2;
inline constexpr std::int32_t kWriteModeCount = 3;

// --- Ranges of the track bars and up-down edits ----------------------------------------------
inline constexpr std::int32_t kLatencyImpactMin = 1;  // percent of frames delayed
inline constexpr std::int32_t kLatencyImpactMax = 100;
inline constexpr std::int32_t kDelayMin = 0;  // milliseconds
inline constexpr std::int32_t kDelayMax = 60000;
inline constexpr std::int32_t kDelayStep = 10;
inline constexpr std::int32_t kCorrelationMin = 0;  // percent
inline constexpr std::int32_t kCorrelationMax = 95;
inline constexpr std::int32_t kCorrelationStep = 5;

// Loss, duplication and reordering run from 1 to their resolution, the position standing for 100 %.
inline constexpr std::int32_t kImpactMin = 1;
inline constexpr std::int32_t kCorruptionImpactMax = 1000;

// Below 100 the percent captions would divide by zero; above 4294 the loss draw's bound of
// resolution x 1,000,000 no longer fits 32 bits. All three resolutions share the range.
inline constexpr std::int32_t kResolutionMin = 100;
inline constexpr std::int32_t kResolutionMax = 4294;
inline constexpr std::int32_t kDefaultResolution = 1000;

inline constexpr std::int32_t kBurstMin = 1;  // frames lost in a row
inline constexpr std::int32_t kBurstMax = 1000;
inline constexpr std::int32_t kGapMin = 1;  // frames a reordered frame is held back by
inline constexpr std::int32_t kGapMax = 1000;
inline constexpr std::int32_t kSnapLenMin = 16;  // bytes
inline constexpr std::int32_t kSnapLenMax = 65535;
inline constexpr std::int32_t kSnapLenStep = 8;
inline constexpr std::int32_t kMaxQueueSizeMin = 10;  // frames
inline constexpr std::int32_t kMaxQueueSizeMax = 10000;

// A bit error rate counts errors per unit of time; a bit error ratio is errors per bit.
inline constexpr std::int32_t kBerCountMin = 1;
inline constexpr std::int32_t kBerCountMax = 10000;

// --- The value -------------------------------------------------------------------------------
struct TLatencySettings {
  bool Enabled = false;
  std::int32_t Kind = kLatencyFixed;
  std::int32_t DelayFrom = 100;  // ms; "Fixed" uses only this one
  std::int32_t DelayTo = 500;
  std::int32_t Impact = 100;
  std::int32_t Correlation = 0;

  bool operator==(const TLatencySettings&) const = default;
};

struct TLossSettings {
  bool Enabled = false;
  std::int32_t Impact = 1;
  std::int32_t Type = kAmountPercentage;
  // Either order is kept as entered; the engine takes the smaller and the larger.
  std::int32_t BurstLo = 1;
  std::int32_t BurstHi = 1;

  bool operator==(const TLossSettings&) const = default;
};

struct TDuplicationSettings {
  bool Enabled = false;
  std::int32_t Impact = 1;
  std::int32_t Type = kAmountPercentage;

  bool operator==(const TDuplicationSettings&) const = default;
};

struct TReorderingSettings {
  bool Enabled = false;
  std::int32_t Impact = 1;
  std::int32_t Gap = 1;

  bool operator==(const TReorderingSettings&) const = default;
};

struct TCorruptionSettings {
  bool Enabled = false;
  std::int32_t Impact = 1;  // used in percentage mode
  std::int32_t Type = kCorruptionPercentage;
  // The value field's text as typed, so an invalid entry survives a round trip through a profile;
  // read it with BerCountFromText or BerRatioFromText according to Type.
  std::string BerValue;
  std::int32_t BerUnit = kBerPerSecond;  // for the bit error rate only

  bool operator==(const TCorruptionSettings&) const = default;
};

struct TCaptureSettings {
  bool Enabled = false;
  std::string Before;  // capture file paths, as typed
  std::string After;
  std::int32_t WriteMode = kWriteOverwrite;
  std::int32_t SnapLen = kSnapLenMax;

  bool operator==(const TCaptureSettings&) const = default;
};

struct TBlockingSettings {
  bool Enabled = false;
  std::string PortList;  // as typed; the port-list parser reads it

  bool operator==(const TBlockingSettings&) const = default;
};

struct TEmulationSettings {
  std::int32_t Direction = kDirectionBoth;
  // Position in the freshly sorted rate table, where 0 is "Unlimited"; -1 for none.
  std::int32_t RateIndex = 0;
  // Kept raw and resolved at start: a 0-based position as decimal text, an adapter's display
  // text, or empty for the default adapter.
  std::string Adapter;

  TLatencySettings Latency;
  TLossSettings Loss;
  TDuplicationSettings Duplication;
  TReorderingSettings Reordering;
  TCorruptionSettings Corruption;
  TCaptureSettings Capture;
  TBlockingSettings Blocking;

  // Program-wide, from the preferences rather than the impairment controls.
  std::int32_t MaxQueueSize = kMaxQueueSizeMax;
  std::int32_t LossResolution = kDefaultResolution;
  std::int32_t DuplicationResolution = kDefaultResolution;
  std::int32_t ReorderingResolution = kDefaultResolution;

  // The seed of the run's random decisions; none: a new one each run. The same seed with the same
  // frames makes the same decisions.
  std::optional<std::uint64_t> Seed;
  // A JSON-lines file of every frame's decisions, written while the run goes; empty: none.
  std::string DecisionLog;

  bool operator==(const TEmulationSettings&) const = default;
};

// Brings every field into what its control could hold, as the control itself would: track bars and
// up-down edits clamp into their range, radio groups into [-1, count - 1], combo boxes fall to -1
// outside [0, count - 1]. The resolutions are clamped before the impacts measured against them.
// Steps are not enforced, and texts are left as they are.
void Clamp(TEmulationSettings& settings);

// A seed as typed: decimal digits only (surrounding ASCII white space ignored), within 64 bits.
std::optional<std::uint64_t> SeedFromText(std::string_view text);

// --- The bit error value field ---------------------------------------------------------------
// Surrounding ASCII white space is ignored by all three.

// A decimal integer with an optional sign; 0 when the text is not one or does not fit 32 bits.
std::int32_t BerCountFromText(std::string_view text);
// A finite decimal number, with the decimal point of the current LC_NUMERIC locale and an optional
// exponent ("1E-7", "0.5"); 0 when the text is not one. Hexadecimal, inf and nan are refused.
double BerRatioFromText(std::string_view text);
// Whether the value field holds an acceptable value for the corruption type: a count of
// kBerCountMin..kBerCountMax for a bit error rate, a number strictly between 0 and 1 for a bit
// error ratio. Any text goes for percentage mode (the field is unused) and for unknown types.
bool IsValidBerValue(std::int32_t type, std::string_view text);

}  // namespace config
