#pragma once

#include <functional>

#include <QAbstractTableModel>
#include <QDialog>

#include "config/ShapingRate.h"

class QAction;
class QPushButton;
class QTableView;

namespace ui {

class TfmRatesEdit;

// The rate table as a list of names and speed limits, formatted when a row is painted.
class TRatesModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TRatesModel(const config::TShapingRateTable& rates, QObject* parent = nullptr)
      : QAbstractTableModel(parent), rates_(rates) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // The table has changed under the model.
  void Reset();

 private:
  const config::TShapingRateTable& rates_;
};

// "Customise Transfer Rates": edits the window's rate table in place; every change takes effect at
// once, so there is nothing to cancel.
class TfmRates : public QDialog {
  Q_OBJECT

 public:
  TfmRates(QWidget* owner, config::TShapingRateTable& rates);

  // How the editor is run (modally by default) and how a removal is confirmed (a yes/no box
  // titled "Linkwarp" by default); tests put their own in.
  void SetEditorRunner(std::function<bool(TfmRatesEdit&)> run) { runEditor_ = std::move(run); }
  void SetAsker(std::function<bool(const QString&)> ask) { ask_ = std::move(ask); }

  int SelectedRow() const;
  void SelectRow(int row);
  void UpdateActions();
  void NewRate();
  void EditRate();
  void RemoveRate();

  QTableView* lvRates = nullptr;
  QAction* acNew = nullptr;
  QAction* acEdit = nullptr;
  QAction* acRemove = nullptr;
  QPushButton* btNew = nullptr;
  QPushButton* btEdit = nullptr;
  QPushButton* btRemove = nullptr;
  QPushButton* btClose = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Sorts, lists the table anew and selects the entry equal to `selected`, if any.
  void Refresh(const config::TShapingRate* selected = nullptr);

  config::TShapingRateTable& rates_;
  TRatesModel* model_ = nullptr;
  std::function<bool(TfmRatesEdit&)> runEditor_;
  std::function<bool(const QString&)> ask_;
};

}  // namespace ui
