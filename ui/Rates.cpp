/*
 * Lets the user browse, add, change and remove the entries of a shaping-rate table that the caller
 * owns and that is edited in place. TRatesModel shows that table by reference as a name column and
 * a speed column. Every change goes through Refresh, which sorts the table, resets the model and
 * reselects the changed rate by value. New, Edit and Remove are actions shared by the context menu
 * and the side buttons, and Edit and Remove are enabled only for a row that config::CanEditRate
 * allows.
 */
#include "ui/Rates.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTableView>
#include <QVBoxLayout>

#include "config/RateEditing.h"
#include "ui/RatesEdit.h"

namespace ui {

int TRatesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rates_.Count());
}

int TRatesModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

// Only display text is provided. A row past the table's end yields nothing, which covers a view
// that asks before a reset has caught up with the table.
QVariant TRatesModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || static_cast<std::size_t>(index.row()) >= rates_.Count())
    return {};
  const config::TShapingRate& rate = rates_[static_cast<std::size_t>(index.row())];
  return QString::fromStdString(index.column() == 0 ? rate.Name : config::RateToDisplayText(rate));
}

QVariant TRatesModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
  return section == 0 ? tr("Name") : tr("Speed Limit");
}

// The model keeps no copy and emits no row signals, so after any change to the table this reset is
// what makes the view read it again. It also drops the view's selection.
void TRatesModel::Reset() {
  beginResetModel();
  endResetModel();
}

// The editor runner and the yes/no question are held as functions so that they can be replaced; by
// default the editor runs modally and the question is a Yes/No box.
TfmRates::TfmRates(QWidget* owner, config::TShapingRateTable& rates)
    : QDialog(owner),
      rates_(rates),
      runEditor_([](TfmRatesEdit& editor) { return editor.exec() == QDialog::Accepted; }),
      ask_([this](const QString& question) {
        return QMessageBox::question(this, tr("Linkwarp"), question, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
      }) {
  setObjectName(QStringLiteral("fmRates"));
  setWindowTitle(tr("Customise Transfer Rates"));

  acNew = new QAction(tr("New..."), this);
  acNew->setObjectName(QStringLiteral("acNew"));
  acEdit = new QAction(tr("Edit..."), this);
  acEdit->setObjectName(QStringLiteral("acEdit"));
  acRemove = new QAction(tr("Remove"), this);
  acRemove->setObjectName(QStringLiteral("acRemove"));
  connect(acNew, &QAction::triggered, this, &TfmRates::NewRate);
  connect(acEdit, &QAction::triggered, this, &TfmRates::EditRate);
  connect(acRemove, &QAction::triggered, this, &TfmRates::RemoveRate);

  lvRates = new QTableView;
  lvRates->setObjectName(QStringLiteral("lvRates"));
  model_ = new TRatesModel(rates_, this);
  lvRates->setModel(model_);
  lvRates->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvRates->setSelectionMode(QAbstractItemView::SingleSelection);
  lvRates->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvRates->setShowGrid(false);
  lvRates->setWordWrap(false);
  lvRates->verticalHeader()->hide();
  lvRates->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  lvRates->horizontalHeader()->setHighlightSections(false);
  lvRates->horizontalHeader()->setStretchLastSection(true);
  lvRates->setColumnWidth(0, 230);
  lvRates->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* menu = new QMenu(this);
  menu->addAction(acNew);
  menu->addAction(acEdit);
  menu->addAction(acRemove);
  connect(lvRates, &QWidget::customContextMenuRequested, this,
          [this, menu](const QPoint& at) { menu->popup(lvRates->viewport()->mapToGlobal(at)); });
  connect(lvRates->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TfmRates::UpdateActions);
  // The actions are updated first, so a double click edits the clicked row only when CanEditRate
  // allows it.
  connect(lvRates, &QTableView::doubleClicked, this, [this] {
    UpdateActions();
    if (acEdit->isEnabled()) acEdit->trigger();
  });

  // Each button triggers its action and copies the action's enabled state whenever it changes, so
  // disabling acEdit also disables btEdit.
  const auto button = [](QAction* action, const char* name) {
    auto* push = new QPushButton(action->text());
    push->setObjectName(QString::fromLatin1(name));
    connect(push, &QPushButton::clicked, action, &QAction::trigger);
    connect(action, &QAction::changed, push, [push, action] { push->setEnabled(action->isEnabled()); });
    return push;
  };
  btNew = button(acNew, "btNew");
  btEdit = button(acEdit, "btEdit");
  btRemove = button(acRemove, "btRemove");
  btClose = new QPushButton(tr("Close"));
  btClose->setObjectName(QStringLiteral("btClose"));
  btClose->setDefault(true);
  connect(btClose, &QPushButton::clicked, this, &QDialog::accept);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addWidget(lvRates, 1);
  auto* buttons = new QVBoxLayout;
  for (QPushButton* push : {btNew, btEdit, btRemove}) {
    push->setMinimumWidth(85);
    buttons->addWidget(push);
  }
  buttons->addStretch(1);
  btClose->setMinimumWidth(85);
  buttons->addWidget(btClose);
  layout->addLayout(buttons);
  resize(500, 330);
  UpdateActions();
}

int TfmRates::SelectedRow() const {
  const QModelIndexList rows = lvRates->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.constFirst().row();
}

void TfmRates::SelectRow(int row) {
  // Any row outside the table, -1 included, clears the selection; in both cases the actions then
  // follow the new selection.
  if (row < 0 || row >= model_->rowCount()) {
    lvRates->clearSelection();
  } else {
    lvRates->selectRow(row);
  }
  UpdateActions();
}

void TfmRates::UpdateActions() {
  const bool editable = config::CanEditRate(rates_, SelectedRow());
  acEdit->setEnabled(editable);
  acRemove->setEnabled(editable);
}

void TfmRates::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  const int row = SelectedRow();
  if (row >= 0) {
    // The rate is copied before Refresh because sorting may move it to another row; Refresh then
    // finds it again by value.
    const config::TShapingRate selected = rates_[static_cast<std::size_t>(row)];
    Refresh(&selected);
  } else {
    Refresh();
  }
}

// After sorting, the first rate equal to `selected` becomes the selection, and with no rate given
// or none equal the selection is cleared. Example: a new rate added at the end that sorts into
// third place ends up selected at row 2.
void TfmRates::Refresh(const config::TShapingRate* selected) {
  rates_.Sort();
  model_->Reset();
  int row = -1;
  if (selected) {
    for (std::size_t i = 0; i < rates_.Count() && row < 0; ++i)
      if (rates_[i] == *selected) row = static_cast<int>(i);
  }
  SelectRow(row);
}

void TfmRates::NewRate() {
  TfmRatesEdit editor(this, tr("New"));
  if (!runEditor_(editor)) return;
  // The editor has parsed the text already; its checks and the constructor's are the same.
  const config::TShapingRate rate(editor.Name().toStdString(), editor.RateText().toStdString());
  rates_.Add(rate);
  Refresh(&rate);
}

void TfmRates::EditRate() {
  const int row = SelectedRow();
  if (!config::CanEditRate(rates_, row)) return;
  const auto at = static_cast<std::size_t>(row);
  TfmRatesEdit editor(this, tr("Edit"));
  editor.SetValues(QString::fromStdString(rates_[at].Name), QString::fromStdString(config::RateToText(rates_[at])));
  if (!runEditor_(editor)) return;
  const config::TShapingRate rate(editor.Name().toStdString(), editor.RateText().toStdString());
  // The edited rate replaces the old one at the same index, and Refresh then finds it wherever
  // sorting puts it.
  rates_[at] = rate;
  Refresh(&rate);
}

void TfmRates::RemoveRate() {
  const int row = SelectedRow();
  if (!config::CanEditRate(rates_, row)) return;
  const auto at = static_cast<std::size_t>(row);
  // Nothing changes unless the user answers yes to the question built for this rate.
  if (!ask_(QString::fromStdString(config::RemoveRateQuestion(rates_[at])))) return;
  rates_.Delete(at);
  Refresh();
}

}  // namespace ui
