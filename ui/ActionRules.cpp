/*
 * Maps the main window's gathered state to whether each conditional action is enabled, as a pure
 * function of that state.
 */
#include "ui/ActionRules.h"

namespace ui {

TActionEnabling DecideActions(const TActionState& s) {
  const bool adapterChosen = s.AdapterCount > 0 && s.AdapterSelected;
  TActionEnabling e;
  e.StartStop = adapterChosen;
  e.EffectView = adapterChosen;
  // Bridging can only be changed while the adapter is not running.
  e.Bridging = s.AdapterCount > 0 && !s.Running;
  e.TerminateConnection = s.ConnectionsShown && s.SelectedConnections > 0;
  e.TerminateAll = s.ConnectionsShown && s.ConnectionCount > 0;
  // Back stays enabled until the offset reaches 1800, and forward stays enabled while it is above
  // 0, so an offset of 0 enables back only.
  e.GraphGoBack = s.GraphOffset < kGraphOffsetMax;
  e.GraphGoForward = s.GraphOffset > 0;
  e.CheckForUpdates = s.UpdateCheckerExists;
  return e;
}

}  // namespace ui
