#pragma once

class QApplication;

namespace ui {

// Whether the desktop asks for dark windows: LINKWARP_THEME=dark or light decides (screenshots
// force both); otherwise the desktop's colour-scheme preference, then a dark GTK theme name.
bool DesktopPrefersDark();
// The Fusion style with a dark palette when `dark`; the desktop's own style otherwise.
void ApplyTheme(QApplication& application, bool dark);

}  // namespace ui
