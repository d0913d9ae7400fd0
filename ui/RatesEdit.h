#pragma once

#include <functional>

#include <QDialog>

class QLabel;
class QLineEdit;

namespace ui {

class TModalCtrlFrame;

// One transfer rate's name and rate text. OK closes only when both are acceptable; otherwise the
// first problem is reported, its box focused, and the dialog stays open.
class TfmRatesEdit : public QDialog {
  Q_OBJECT

 public:
  // `verb` fills the caption "%s Transfer Rate": "New" or "Edit".
  TfmRatesEdit(QWidget* owner, const QString& verb);

  void SetValues(const QString& name, const QString& rateText);
  QString Name() const;
  QString RateText() const;
  // Where a problem is told; an error box titled "Linkwarp" by default.
  void SetReporter(std::function<void(const QString&)> report) { report_ = std::move(report); }

  void accept() override;

  QLabel* lbAlias = nullptr;
  QLineEdit* leAlias = nullptr;
  QLabel* lbSpeed = nullptr;
  QLineEdit* leSpeed = nullptr;
  TModalCtrlFrame* mcOKCancel = nullptr;

 private:
  std::function<void(const QString&)> report_;
};

}  // namespace ui
