#pragma once

#include <QDialog>
#include <QString>

#include "engine/Fidelity.h"

class QPlainTextEdit;
class QPushButton;

namespace ui {

// The report of the last run, as the engine measured it: shown as a table and saved either as that
// table (text) or as the runner's "report" JSON line (a name ending in ".json" or ".jsonl").
class TfmRunReport : public QDialog {
  Q_OBJECT

 public:
  TfmRunReport(QWidget* owner, const engine::TFidelityReport& report);

  // Writes the report to the file; a failure is raised with the system's message.
  void SaveTo(const QString& path) const;

  QPlainTextEdit* mmReport = nullptr;
  QPushButton* btSave = nullptr;
  QPushButton* btClose = nullptr;

 signals:
  // A save failed; the window shows the text in its error box.
  void failed(const QString& text);

 private:
  void ChooseAndSave();

  engine::TFidelityReport report_;
};

}  // namespace ui
