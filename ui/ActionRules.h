#pragma once

// When the main window's actions may be used. The window gathers its state after every change and
// lets this decide, so the rules hold whatever order the changes came in.
namespace ui {

// The graph can be stepped back this far into its history, in samples.
inline constexpr int kGraphOffsetMax = 1800;
inline constexpr int kGraphOffsetStep = 60;

struct TActionState {
  int AdapterCount = 0;
  bool AdapterSelected = false;
  bool Running = false;
  bool ConnectionsShown = false;
  int ConnectionCount = 0;
  int SelectedConnections = 0;
  int GraphOffset = 0;
  bool UpdateCheckerExists = false;
};

// Only the actions that are not always enabled.
struct TActionEnabling {
  bool StartStop = false;
  bool Bridging = false;
  bool EffectView = false;
  bool TerminateConnection = false;
  bool TerminateAll = false;
  bool GraphGoBack = false;
  bool GraphGoForward = false;
  bool CheckForUpdates = false;

  bool operator==(const TActionEnabling&) const = default;
};

TActionEnabling DecideActions(const TActionState& state);

}  // namespace ui
