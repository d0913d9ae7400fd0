/*
 * Fills a list with config::BuiltInPresets, one row per preset in that list's order. Apply or a
 * double click then records the selected preset and accepts the dialog. The row's position is the
 * only link back to the preset, so the rows must keep that order.
 */
#include "ui/Presets.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace ui {

namespace {

const char* const kKindImages[] = {"phone", "phone2", "wifi"};

// A kind beyond the image table falls back to the first image, so kind 7 shows
// ":/icons/phone.svg".
QIcon KindIcon(std::uint8_t kind) {
  const char* name = kind < std::size(kKindImages) ? kKindImages[kind] : kKindImages[0];
  return QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name)));
}

}  // namespace

// The default informer shows an information box over this dialog. SetInformer replaces it, and an
// empty informer makes a missing selection silent.
TfmPresets::TfmPresets(QWidget* owner)
    : QDialog(owner),
      inform_([this](const QString& message) { QMessageBox::information(this, tr("Linkwarp"), message); }) {
  setObjectName(QStringLiteral("fmPresets"));
  setWindowTitle(tr("Preset Parameters"));

  lvPreset = new QTreeWidget;
  lvPreset->setObjectName(QStringLiteral("lvPreset"));
  lvPreset->setRootIsDecorated(false);
  lvPreset->setUniformRowHeights(true);
  lvPreset->setAllColumnsShowFocus(true);
  lvPreset->setSelectionMode(QAbstractItemView::SingleSelection);
  lvPreset->setHeaderLabels({tr("Preset Name"), tr("Speed Limit In"), tr("Speed Limit Out"), tr("Latency, ms"),
                             tr("Loss, %")});
  lvPreset->setIconSize(QSize(16, 16));
  for (const config::TPresetItem& preset : config::BuiltInPresets()) {
    auto* row = new QTreeWidgetItem(
        {QString::fromStdString(preset.Name),
         QString::fromStdString(config::FormatBitRate(static_cast<std::uint32_t>(preset.SpeedIn))),
         QString::fromStdString(config::FormatBitRate(static_cast<std::uint32_t>(preset.SpeedOut))),
         QString::number(preset.Latency), QString::number(preset.Loss)});
    row->setIcon(0, KindIcon(preset.Kind));
    for (int column = 1; column < 5; ++column) row->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
    lvPreset->addTopLevelItem(row);
  }
  lvPreset->header()->setStretchLastSection(false);
  lvPreset->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column = 1; column < 5; ++column) lvPreset->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  connect(lvPreset, &QTreeWidget::itemDoubleClicked, this, &TfmPresets::ApplyChoice);

  btApply = new QPushButton(tr("Apply"));
  btApply->setObjectName(QStringLiteral("btApply"));
  btApply->setDefault(true);
  btCancel = new QPushButton(tr("Cancel"));
  btCancel->setObjectName(QStringLiteral("btCancel"));
  connect(btApply, &QPushButton::clicked, this, &TfmPresets::ApplyChoice);
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addWidget(lvPreset, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (QPushButton* push : {btApply, btCancel}) {
    push->setMinimumWidth(75);
    buttons->addWidget(push);
  }
  layout->addLayout(buttons);
  resize(560, 252);
}

void TfmPresets::ApplyChoice() {
  QTreeWidgetItem* row = lvPreset->currentItem();
  // A current item can exist while it is deselected, so the row must be both current and selected.
  if (row == nullptr || !row->isSelected()) {
    if (inform_) inform_(tr("Please select a preset configuration"));
    return;
  }
  // The row's index is used directly as the preset's index, which holds because rows are added in
  // BuiltInPresets order and the list is never sorted.
  chosen_ = config::BuiltInPresets()[static_cast<std::size_t>(lvPreset->indexOfTopLevelItem(row))];
  accept();
}

}  // namespace ui
