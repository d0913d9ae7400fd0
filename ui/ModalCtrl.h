#pragma once

#include <QWidget>

class QPushButton;

namespace ui {

// The dialogs' OK and Cancel pair: OK is the default button and accepts, Cancel rejects.
class TModalCtrlFrame : public QWidget {
  Q_OBJECT

 public:
  explicit TModalCtrlFrame(QWidget* dialog);

  QPushButton* btOK = nullptr;
  QPushButton* btCancel = nullptr;
};

}  // namespace ui
