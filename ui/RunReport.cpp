/*
 * Shows an engine fidelity report as a fixed-width text table and saves it to a file on request.
 * The constructor keeps its own copy of the report, renders engine::FidelityTable into a read-only
 * editor that does not wrap, and sizes the window from the font. Save... asks for a path and hands
 * it to SaveTo, which picks JSON or text from the file's suffix. ChooseAndSave turns an exception
 * from the write into the failed signal instead of showing a box itself.
 */
#include "ui/RunReport.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/FidelityText.h"
#include "runner/Report.h"
#include "ui/GraphFiles.h"

namespace ui {

namespace {

// Every line gets its own trailing newline, so an empty vector gives an empty string.
QString Joined(const std::vector<std::string>& lines) {
  QString text;
  for (const std::string& line : lines) text += QString::fromStdString(line) + QLatin1Char('\n');
  return text;
}

}  // namespace

TfmRunReport::TfmRunReport(QWidget* owner, const engine::TFidelityReport& report) : QDialog(owner), report_(report) {
  setObjectName(QStringLiteral("fmRunReport"));
  setWindowTitle(tr("Run Report"));
  auto* layout = new QVBoxLayout(this);
  mmReport = new QPlainTextEdit;
  mmReport->setObjectName(QStringLiteral("mmReport"));
  mmReport->setReadOnly(true);
  mmReport->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The columns line up only in a fixed-width face.
  mmReport->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  mmReport->setPlainText(Joined(engine::FidelityTable(report_)));
  layout->addWidget(mmReport, 1);
  auto* buttons = new QHBoxLayout;
  btSave = new QPushButton(tr("Save..."));
  btSave->setObjectName(QStringLiteral("btSave"));
  btClose = new QPushButton(tr("Close"));
  btClose->setObjectName(QStringLiteral("btClose"));
  btClose->setDefault(true);
  buttons->addStretch(1);
  buttons->addWidget(btSave);
  buttons->addWidget(btClose);
  layout->addLayout(buttons);
  connect(btSave, &QPushButton::clicked, this, &TfmRunReport::ChooseAndSave);
  connect(btClose, &QPushButton::clicked, this, &QDialog::accept);
  // The window is sized for 90 'M' widths by 30 lines in the fixed font; e.g. at 8 pixels a
  // character it is 720 pixels wide.
  const int width = mmReport->fontMetrics().horizontalAdvance(QLatin1Char('M')) * 90;
  resize(width, mmReport->fontMetrics().lineSpacing() * 30);
}

void TfmRunReport::SaveTo(const QString& path) const {
  // The suffix test ignores case, so "Report.JSONL" is written as JSON; any other name, including
  // one with no suffix, gets the text table.
  const bool json = path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive) ||
                    path.endsWith(QStringLiteral(".jsonl"), Qt::CaseInsensitive);
  WriteWholeFile(path, Joined(runner::FormatFidelity(report_, json)).toUtf8());
}

void TfmRunReport::ChooseAndSave() {
  // getSaveFileName writes the chosen filter back into filter, but only the path's suffix decides
  // the format in SaveTo.
  QString filter = tr("Text files (*.txt)");
  const QString path = QFileDialog::getSaveFileName(this, tr("Save"), QString(),
                                                    filter + QStringLiteral(";;") + tr("JSON lines (*.jsonl)"), &filter);
  // An empty path means the dialog was cancelled, and nothing is written.
  if (path.isEmpty()) return;
  try {
    SaveTo(path);
  } catch (const std::exception& e) {
    emit failed(QString::fromStdString(e.what()));
  }
}

}  // namespace ui
