#pragma once

#include <QString>

class QWidget;

namespace ui_test {

// Renders the filter editor on each of its pages, the groups dialog and the address dialog for both
// families into FOLDER/THEME-*.png; false when a file could not be written.
bool SaveFilterDialogs(QWidget& owner, const QString& folder, const QString& theme);

}  // namespace ui_test
