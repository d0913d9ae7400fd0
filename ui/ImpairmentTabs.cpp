/*
 * Builds the eight tabs that edit the network impairment settings and moves values between their
 * controls and config::TEmulationSettings. Each Build method creates one page, stores its controls
 * in members and connects them so that a user change calls Apply with that section's engine
 * constant. The capture tab emits captureToggled instead, and the rates button emits
 * editRatesRequested. ReadSettings copies the controls into a settings value. ShowSettings fills
 * the controls under signal blockers and then calls RefreshAll, which recomputes the captions,
 * enabled states and BER colouring that the blocked signals would have updated.
 */
#include "ui/ImpairmentTabs.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <initializer_list>

#include "ui/Captions.h"

namespace ui {

namespace {

// Left and right inner margin of every page.
constexpr int kTabBorder = 15;
// Least width of the stats caption column; BuildTransfer widens it when the font needs more room.
constexpr int kStatsColumn = 136;

// Setting the name and returning the widget lets creation, naming and assignment share one line.
// SetGroupEnabled finds each enabling check box by the name given here.
template <typename T>
T* Named(T* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// The range starts at 1, and ticks and page steps fall at a tenth of the maximum; for example, a
// maximum of 1000 gives ticks and page steps of 100. The value starts at 1, the minimum.
QSlider* TrackBar(const char* name, int maximum) {
  auto* slider = Named(new QSlider(Qt::Horizontal), name);
  slider->setRange(1, maximum);
  slider->setTickPosition(QSlider::TicksBelow);
  slider->setTickInterval(maximum / 10);
  slider->setPageStep(maximum / 10);
  slider->setValue(1);
  return slider;
}

// The minimum width of 80 pixels keeps short ranges from producing a cramped box.
QSpinBox* UpDown(const char* name, int minimum, int maximum, int step, int value) {
  auto* box = Named(new QSpinBox, name);
  box->setRange(minimum, maximum);
  box->setSingleStep(step);
  box->setValue(value);
  box->setMinimumWidth(80);
  return box;
}

// Applies the tab margins (15 at the sides, 8 at the top, 6 at the bottom) and wraps the layout in
// a page widget.
QWidget* Page(QLayout* layout) {
  auto* page = new QWidget;
  layout->setContentsMargins(kTabBorder, 8, kTabBorder, 6);
  page->setLayout(layout);
  return page;
}

// The common tab: the enabling box and choices stacked on the left, the settings on the right.
QWidget* ColumnsPage(std::initializer_list<QWidget*> left, QWidget* right, int leftStretch = 2, int rightStretch = 5) {
  // The stretch after the left widgets keeps them at the top. The two stretch factors split the
  // width, 2 to 5 by default.
  auto* column = new QVBoxLayout;
  for (QWidget* widget : left) column->addWidget(widget);
  column->addStretch();
  auto* layout = new QHBoxLayout;
  layout->addLayout(column, leftStretch);
  layout->addWidget(right, rightStretch);
  return Page(layout);
}

// A radio group as a framed box, choices numbered in order.
QGroupBox* RadioGroup(const char* name, const QString& title, const QStringList& choices, QButtonGroup*& group,
                      bool inColumns = false) {
  // Button ids are the indexes into choices, and Checked returns these ids. The button group is a
  // child of the box, so it is destroyed with it.
  auto* box = Named(new QGroupBox(title), name);
  group = new QButtonGroup(box);
  group->setObjectName(QString::fromLatin1(name));
  QBoxLayout* layout = inColumns ? static_cast<QBoxLayout*>(new QHBoxLayout(box)) : new QVBoxLayout(box);
  for (int i = 0; i < choices.size(); ++i) {
    auto* button = new QRadioButton(choices[i]);
    group->addButton(button, i);
    layout->addWidget(button);
  }
  group->button(0)->setChecked(true);
  return box;
}

// Returns -1 when no button is checked, which ReadSettings then stores.
int Checked(const QButtonGroup* group) { return group->checkedId(); }

// An id with no button, such as -1 from a stored setting, leaves the group with nothing chosen.
void Check(QButtonGroup* group, int id) {
  if (QAbstractButton* button = group->button(id)) {
    button->setChecked(true);
  } else {
    // Nothing chosen: a radio group lets go of its choice only without exclusivity.
    group->setExclusive(false);
    if (group->checkedButton()) group->checkedButton()->setChecked(false);
    group->setExclusive(true);
  }
}

}  // namespace

// kChecks in SetGroupEnabled lists the enabling boxes in this same tab order, and widget(tab)
// fetches pages by index, so a new tab must go into both places at the same position.
TImpairmentTabs::TImpairmentTabs(QWidget* parent) : QTabWidget(parent) {
  setObjectName(QStringLiteral("PageControl"));
  // All eight tabs must show at the window's narrowest: slimmer tabs rather than scroll arrows.
  tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 4px 7px; }"));
  // Tab labels get tighter padding so all eight fit without scroll arrows.
  setUsesScrollButtons(false);
  addTab(BuildTransfer(), tr("Transfer"));
  addTab(BuildLatency(), tr("Latency"));
  addTab(BuildLoss(), tr("Packet Loss"));
  addTab(BuildDuplication(), tr("Duplication"));
  addTab(BuildReordering(), tr("Reordering"));
  addTab(BuildCorruption(), tr("Corruption"));
  addTab(BuildBlocking(), tr("Port Blocking"));
  addTab(BuildCapture(), tr("Capture"));
  // RefreshAll comes last because it reads controls from every page, and all of them exist only
  // after the final Build call.
  RefreshAll();
}

QWidget* TImpairmentTabs::BuildTransfer() {
  auto* speed = Named(new QGroupBox(tr("Speed Limit")), "gbSpeedLimit");
  auto* speedLayout = new QHBoxLayout(speed);
  cmbRates = Named(new QComboBox, "cmbRates");
  cmbRates->setMaxVisibleItems(20);
  cmbRates->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  cmbRates->setMinimumContentsLength(16);
  btEditRates = Named(new QToolButton, "btEditRates");
  btEditRates->setText(QStringLiteral("..."));
  btEditRates->setToolTip(tr("Edit the list of rates"));
  speedLayout->addWidget(cmbRates, 1);
  speedLayout->addWidget(btEditRates);
  // activated fires only on a user choice, so FillRates and ShowSettings changing the index do not
  // apply anything.
  connect(cmbRates, &QComboBox::activated, this, [this] { Apply(engine::ssRate); });
  connect(btEditRates, &QToolButton::clicked, this, &TImpairmentTabs::editRatesRequested);

  auto* direction = RadioGroup("rgDirection", tr("Traffic Direction"), {tr("Incoming"), tr("Outgoing"), tr("Both")},
                               rgDirection, true);
  // The direction belongs to the rate section, so it applies with ssRate. idClicked fires only on
  // clicks, so Check in ShowSettings does not trigger it.
  connect(rgDirection, &QButtonGroup::idClicked, this, [this] { Apply(engine::ssRate); });

  auto* information = Named(new QGroupBox(tr("Information")), "gbInformation");
  auto* infoLayout = new QVBoxLayout(information);
  infoLayout->setContentsMargins(6, 4, 6, 6);
  // A read-only two-column list: no header, no selection, no focus and no editing.
  ListViewStats = Named(new QTreeWidget, "ListViewStats");
  ListViewStats->setColumnCount(2);
  ListViewStats->setHeaderHidden(true);
  ListViewStats->setRootIsDecorated(false);
  ListViewStats->setSelectionMode(QAbstractItemView::NoSelection);
  ListViewStats->setFocusPolicy(Qt::NoFocus);
  ListViewStats->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The design width suits a narrow face; a wider one must not clip the longest caption.
  ListViewStats->setColumnWidth(
      0, std::max(kStatsColumn, fontMetrics().horizontalAdvance(QStringLiteral("Bytes Received / Sent")) + 16));
  ListViewStats->setUniformRowHeights(true);
  ListViewStats->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  infoLayout->addWidget(ListViewStats);

  // The Transfer page splits its width 5 to 6 instead of the default 2 to 5.
  return ColumnsPage({speed, direction}, information, 5, 6);
}

QWidget* TImpairmentTabs::BuildLatency() {
  cbEnableLatency = Named(new QCheckBox(tr("Enable Latency")), "cbEnableLatency");
  auto* kind = RadioGroup("rgDelaySettings", tr("Delay Type"), {tr("Fixed"), tr("Random")}, rgDelaySettings);

  auto* group = Named(new QGroupBox(tr("Delay Settings")), "gbDelaySettings");
  auto* grid = new QGridLayout(group);
  lbApplyDelayOn = Named(new QLabel, "lbApplyDelayOn");
  lbApplyDelayOn->setAlignment(Qt::AlignCenter);
  // Unlike the other sliders, this one starts at its maximum and steps by 10 on arrow keys.
  // SetResolutions does not touch it.
  tbLatency = TrackBar("tbLatency", config::kLatencyImpactMax);
  tbLatency->setSingleStep(10);
  tbLatency->setValue(config::kLatencyImpactMax);
  // The spin boxes start at 100 ms and 500 ms. lbDelayFrom gets its text from UpdateDelayKind.
  leDelayFrom = UpDown("leDelayFrom", config::kDelayMin, config::kDelayMax, config::kDelayStep, 100);
  lbDelayFrom = Named(new QLabel, "lbDelayFrom");
  leDelayTo = UpDown("leDelayTo", config::kDelayMin, config::kDelayMax, config::kDelayStep, 500);
  lbDelayTo = Named(new QLabel(tr("Delay to (ms)")), "lbDelayTo");
  leLatencyCorrelation =
      UpDown("leLatencyCorrelation", config::kCorrelationMin, config::kCorrelationMax, config::kCorrelationStep, 0);
  lbLatencyCorrelation = Named(new QLabel(tr("Correlation, %")), "lbLatencyCorrelation");
  // Rows: the share caption, the slider, the three labels, and the three spin boxes; the empty
  // fifth row takes up the leftover height.
  grid->addWidget(lbApplyDelayOn, 0, 0, 1, 3);
  grid->addWidget(tbLatency, 1, 0, 1, 3);
  grid->addWidget(lbDelayFrom, 2, 0);
  grid->addWidget(lbDelayTo, 2, 1);
  grid->addWidget(lbLatencyCorrelation, 2, 2);
  grid->addWidget(leDelayFrom, 3, 0);
  grid->addWidget(leDelayTo, 3, 1);
  grid->addWidget(leLatencyCorrelation, 3, 2);
  grid->setRowStretch(4, 1);

  // toggled also fires on setChecked, so controls are re-enabled before Apply reads them;
  // ShowSettings blocks this signal while it loads values.
  connect(cbEnableLatency, &QCheckBox::toggled, this, [this] {
    SetGroupEnabled(tabLatency);
    Apply(engine::ssLatency);
  });
  // The delay fields are shown or hidden first, so the page matches the kind that Apply sends.
  connect(rgDelaySettings, &QButtonGroup::idClicked, this, [this] {
    UpdateDelayKind();
    Apply(engine::ssLatency);
  });
  connect(tbLatency, &QSlider::valueChanged, this, [this] {
    lbApplyDelayOn->setText(QString::fromStdString(LatencyShareCaption(tbLatency->value())));
    Apply(engine::ssLatency);
  });
  // Any of the three values applies the latency section at once.
  for (QSpinBox* box : {leDelayFrom, leDelayTo, leLatencyCorrelation})
    connect(box, &QSpinBox::valueChanged, this, [this] { Apply(engine::ssLatency); });

  return ColumnsPage({cbEnableLatency, kind}, group);
}

QWidget* TImpairmentTabs::BuildLoss() {
  cbEnableLoss = Named(new QCheckBox(tr("Enable Packet Loss")), "cbEnableLoss");
  auto* type = RadioGroup("rgLossType", tr("Loss Type"), {tr("Percentage"), tr("Fixed number")}, rgLossType);
  auto* group = Named(new QGroupBox(tr("Loss")), "gbLoss");
  auto* grid = new QGridLayout(group);
  lbLossPercent = Named(new QLabel, "lbLossPercent");
  lbLossPercent->setAlignment(Qt::AlignCenter);
  // The range comes from lossResolution_ as it stands when the tab is built; SetResolutions
  // changes it later.
  tbPacketLoss = TrackBar("tbPacketLoss", lossResolution_);
  lbLossLo = Named(new QLabel(tr("Sequential loss, from")), "lbLossLo");
  // Both burst bounds start at 1.
  leLossLo = UpDown("leLossLo", config::kBurstMin, config::kBurstMax, 1, 1);
  lbLossHi = Named(new QLabel(tr("Sequential loss, to")), "lbLossHi");
  leLossHi = UpDown("leLossHi", config::kBurstMin, config::kBurstMax, 1, 1);
  grid->addWidget(lbLossPercent, 0, 0, 1, 2);
  grid->addWidget(tbPacketLoss, 1, 0, 1, 2);
  grid->addWidget(lbLossLo, 2, 0);
  grid->addWidget(lbLossHi, 2, 1);
  grid->addWidget(leLossLo, 3, 0);
  grid->addWidget(leLossHi, 3, 1);
  grid->setRowStretch(4, 1);

  connect(cbEnableLoss, &QCheckBox::toggled, this, [this] {
    SetGroupEnabled(tabLoss);
    Apply(engine::ssLoss);
  });
  // The burst bounds are enabled only in percentage mode, and the caption switches between a
  // per-count and a percentage form before the change is applied.
  connect(rgLossType, &QButtonGroup::idClicked, this, [this] {
    UpdateLossBurstControls();
    UpdateLossLabel();
    Apply(engine::ssLoss);
  });
  connect(tbPacketLoss, &QSlider::valueChanged, this, [this] {
    UpdateLossLabel();
    Apply(engine::ssLoss);
  });
  for (QSpinBox* box : {leLossLo, leLossHi})
    connect(box, &QSpinBox::valueChanged, this, [this] { Apply(engine::ssLoss); });

  return ColumnsPage({cbEnableLoss, type}, group);
}

QWidget* TImpairmentTabs::BuildDuplication() {
  cbEnableDuplication = Named(new QCheckBox(tr("Enable Duplication")), "cbEnableDuplication");
  auto* type = RadioGroup("rgDuplicationType", tr("Duplication Type"), {tr("Percentage"), tr("Fixed number")},
                          rgDuplicationType);
  auto* group = Named(new QGroupBox(tr("Duplication")), "gbDuplication");
  auto* column = new QVBoxLayout(group);
  lbDuplication = Named(new QLabel, "lbDuplication");
  lbDuplication->setAlignment(Qt::AlignCenter);
  // Built at duplicationResolution_, which SetResolutions can later replace like the loss range.
  tbDuplication = TrackBar("tbDuplication", duplicationResolution_);
  column->addWidget(lbDuplication);
  column->addWidget(tbDuplication);
  column->addStretch();

  connect(cbEnableDuplication, &QCheckBox::toggled, this, [this] {
    SetGroupEnabled(tabDuplication);
    Apply(engine::ssDuplication);
  });
  connect(rgDuplicationType, &QButtonGroup::idClicked, this, [this] {
    UpdateDuplicationLabel();
    Apply(engine::ssDuplication);
  });
  connect(tbDuplication, &QSlider::valueChanged, this, [this] {
    UpdateDuplicationLabel();
    Apply(engine::ssDuplication);
  });

  return ColumnsPage({cbEnableDuplication, type}, group);
}

QWidget* TImpairmentTabs::BuildReordering() {
  cbEnableReordering = Named(new QCheckBox(tr("Enable Packet Reordering")), "cbEnableReordering");
  auto* group = Named(new QGroupBox(tr("Packet Reordering")), "gbReordering");
  auto* grid = new QGridLayout(group);
  lbReordering = Named(new QLabel, "lbReordering");
  lbReordering->setAlignment(Qt::AlignCenter);
  tbReordering = TrackBar("tbReordering", reorderingResolution_);
  // Column 1 takes the spare width, so the gap box stays narrow in column 0.
  leReorderingGap = UpDown("leReorderingGap", config::kGapMin, config::kGapMax, 1, 1);
  grid->addWidget(lbReordering, 0, 0, 1, 2);
  grid->addWidget(tbReordering, 1, 0, 1, 2);
  grid->addWidget(Named(new QLabel(tr("Gap (packets)")), "lbReorderingGap"), 2, 0);
  grid->addWidget(leReorderingGap, 3, 0);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(4, 1);

  connect(cbEnableReordering, &QCheckBox::toggled, this, [this] {
    SetGroupEnabled(tabReordering);
    Apply(engine::ssReordering);
  });
  connect(tbReordering, &QSlider::valueChanged, this, [this] {
    UpdateReorderingLabel();
    Apply(engine::ssReordering);
  });
  connect(leReorderingGap, &QSpinBox::valueChanged, this, [this] { Apply(engine::ssReordering); });

  return ColumnsPage({cbEnableReordering}, group);
}

QWidget* TImpairmentTabs::BuildCorruption() {
  cbCorruption = Named(new QCheckBox(tr("Enable Packet Corruption")), "cbCorruption");
  auto* group = Named(new QGroupBox(tr("Corruption")), "gbCorruption");
  auto* grid = new QGridLayout(group);
  // Button ids are the config corruption constants rather than indexes, so Checked gives the
  // stored type directly.
  rgCorruptType = new QButtonGroup(group);
  rbCorruptPercent = Named(new QRadioButton(tr("Percentage of packets")), "rbCorruptPercent");
  rbCorruptBitRate = Named(new QRadioButton(tr("Bit error rate (BER)")), "rbCorruptBitRate");
  rbCorruptBitRatio = Named(new QRadioButton(tr("Bit error ratio (BER)")), "rbCorruptBitRatio");
  rgCorruptType->addButton(rbCorruptPercent, config::kCorruptionPercentage);
  rgCorruptType->addButton(rbCorruptBitRate, config::kCorruptionBitErrorRate);
  rgCorruptType->addButton(rbCorruptBitRatio, config::kCorruptionBitErrorRatio);
  rbCorruptPercent->setChecked(true);
  tbCorruption = TrackBar("tbCorruption", config::kCorruptionImpactMax);
  lbCorruption = Named(new QLabel, "lbCorruption");
  // Both least widths reserve room for the longest caption, so the grid does not shift as the text
  // changes.
  lbCorruption->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("Corrupt 100.0% packets")) + 4);
  lbCorruptBerValue = Named(new QLabel, "lbCorruptBerValue");
  lbCorruptBerValue->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("Error ratio, e.g. 10e-7:")) + 4);
  leCorruptBerValue = Named(new QLineEdit, "leCorruptBerValue");
  cmbCorruptBerUnit = Named(new QComboBox, "cmbCorruptBerUnit");
  // The unit is stored by its index, 0 to 2 in this order.
  cmbCorruptBerUnit->addItems({tr("per second"), tr("per minute"), tr("per hour")});
  grid->addWidget(rbCorruptPercent, 0, 0);
  grid->addWidget(tbCorruption, 0, 1, 1, 2);
  grid->addWidget(lbCorruption, 0, 3);
  grid->addWidget(rbCorruptBitRate, 1, 0);
  grid->addWidget(rbCorruptBitRatio, 2, 0);
  grid->addWidget(lbCorruptBerValue, 3, 0);
  grid->addWidget(leCorruptBerValue, 3, 1);
  grid->addWidget(cmbCorruptBerUnit, 3, 2, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(4, 1);

  connect(cbCorruption, &QCheckBox::toggled, this, [this] {
    SetGroupEnabled(tabCorruption);
    Apply(engine::ssCorruption);
  });
  // The caption is redrawn before Apply, as on the other slider tabs.
  connect(tbCorruption, &QSlider::valueChanged, this, [this] {
    lbCorruption->setText(QString::fromStdString(CorruptionCaption(tbCorruption->value())));
    Apply(engine::ssCorruption);
  });
  // After a type change, the BER text is checked against the new type and the section is applied
  // only if that text is valid; ValidateBerValue also recolours the field.
  connect(rgCorruptType, &QButtonGroup::idClicked, this, [this] {
    UpdateCorruptionControls();
    if (ValidateBerValue()) Apply(engine::ssCorruption);
  });
  // textChanged fires on each keystroke and on setText, so every intermediate text is checked.
  // Only valid ones are applied, which keeps half-typed values out of the engine.
  connect(leCorruptBerValue, &QLineEdit::textChanged, this, [this] {
    if (ValidateBerValue()) Apply(engine::ssCorruption);
  });
  // Only the unit chosen by the user applies; setCurrentIndex does not emit activated.
  connect(cmbCorruptBerUnit, &QComboBox::activated, this, [this] { Apply(engine::ssCorruption); });

  auto* layout = new QVBoxLayout;
  layout->addWidget(cbCorruption);
  layout->addWidget(group, 1);
  return Page(layout);
}

QWidget* TImpairmentTabs::BuildBlocking() {
  cbBlocking = Named(new QCheckBox(tr("Enable Port Blocking")), "cbBlocking");
  leBlocking = Named(new QLineEdit, "leBlocking");
  // The list applies only on Enter, so a half-typed list is never sent. The check box, by
  // contrast, applies at once.
  leBlocking->setPlaceholderText(tr("e.g. 135-139, u161, t445 (press Enter to apply)"));
  auto* label = Named(new QLabel(tr("List of Ports")), "lbBlocking");
  label->setBuddy(leBlocking);

  connect(cbBlocking, &QCheckBox::toggled, this, [this] {
    SetGroupEnabled(tabBlocking);
    Apply(engine::ssPortBlocking);
  });
  // Editing without pressing Enter leaves the engine with the previous list, although ReadSettings
  // returns the text as it stands.
  connect(leBlocking, &QLineEdit::returnPressed, this, [this] { Apply(engine::ssPortBlocking); });

  auto* layout = new QVBoxLayout;
  layout->addWidget(cbBlocking);
  layout->addSpacing(8);
  layout->addWidget(label);
  layout->addWidget(leBlocking);
  layout->addStretch();
  return Page(layout);
}

QWidget* TImpairmentTabs::BuildCapture() {
  cbEnableCapture = Named(new QCheckBox(tr("Enable Packet Capture")), "cbEnableCapture");
  auto* group = Named(new QGroupBox(tr("Write to Capture File")), "gbCapture");
  auto* grid = new QGridLayout(group);
  const QIcon save(QStringLiteral(":/icons/save.svg"));
  // The lambda captures the save icon by reference and is used only inside this function. Each
  // edit is captured by value in its own browse connection, so each icon opens a dialog for its
  // own field.
  auto fileEdit = [&](const char* name) {
    auto* edit = Named(new QLineEdit, name);
    QAction* browse = edit->addAction(save, QLineEdit::TrailingPosition);
    browse->setToolTip(tr("Choose the capture file"));
    connect(browse, &QAction::triggered, this, [this, edit] { BrowseCapture(edit); });
    return edit;
  };
  beCaptureBefore = fileEdit("beCaptureBefore");
  beCaptureAfter = fileEdit("beCaptureAfter");
  cmbCaptureMode = Named(new QComboBox, "cmbCaptureMode");
  cmbCaptureMode->addItems({tr("Overwrite"), tr("Append"), tr("Rename")});
  // The packet size limit starts at its maximum, and group separators make large byte counts
  // readable.
  leSnapLen = UpDown("leSnapLen", config::kSnapLenMin, config::kSnapLenMax, config::kSnapLenStep, config::kSnapLenMax);
  leSnapLen->setGroupSeparatorShown(true);
  grid->addWidget(new QLabel(tr("Before processing")), 0, 0);
  grid->addWidget(beCaptureBefore, 0, 1, 1, 3);
  grid->addWidget(new QLabel(tr("After processing")), 1, 0);
  grid->addWidget(beCaptureAfter, 1, 1, 1, 3);
  grid->addWidget(new QLabel(tr("Session write mode")), 2, 0);
  grid->addWidget(cmbCaptureMode, 2, 1);
  grid->addWidget(new QLabel(tr("Packet size limit")), 2, 2, Qt::AlignRight);
  grid->addWidget(leSnapLen, 2, 3);
  // Beside the captures: what was done to each frame, with the seed that does it again.
  cbDecisionLog = Named(new QCheckBox(tr("Decision log")), "cbDecisionLog");
  // The decision log path is read only by ReadSettings; nothing applies it. It sits inside the
  // capture group, so disabling capture disables it too.
  beDecisionLog = Named(new QLineEdit, "beDecisionLog");
  QAction* browseLog = beDecisionLog->addAction(save, QLineEdit::TrailingPosition);
  browseLog->setToolTip(tr("Choose the decision log file"));
  // Same save dialog as BrowseCapture, but for .jsonl files; a cancelled dialog leaves the text
  // unchanged.
  connect(browseLog, &QAction::triggered, this, [this] {
    QFileDialog dialog(this, tr("Decision Log"), beDecisionLog->text(), tr("JSON lines (*.jsonl)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("jsonl"));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      beDecisionLog->setText(dialog.selectedFiles().constFirst());
  });
  grid->addWidget(cbDecisionLog, 3, 0);
  grid->addWidget(beDecisionLog, 3, 1, 1, 3);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(4, 1);

  // Capture does not go through Apply; the owner learns of the change through captureToggled.
  connect(cbEnableCapture, &QCheckBox::toggled, this, [this] {
    SetGroupEnabled(tabCapture);
    emit captureToggled();
  });

  auto* layout = new QVBoxLayout;
  layout->addWidget(cbEnableCapture);
  layout->addWidget(group, 1);
  return Page(layout);
}

// The dialog opens at the edit's current path and appends .pcap when the user types no suffix. A
// cancelled dialog leaves the edit unchanged.
void TImpairmentTabs::BrowseCapture(QLineEdit* edit) {
  QFileDialog dialog(this, tr("Capture File"), edit->text(), tr("Libpcap (*.pcap)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(QStringLiteral("pcap"));
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    edit->setText(dialog.selectedFiles().constFirst());
}

bool TImpairmentTabs::CaptureEnabled() const { return cbEnableCapture->isChecked(); }

// The tab with no enabling box has a null entry at index 0 and is left alone. For the other tabs,
// every widget on the page except the check box follows its state, including group boxes, labels
// and radio buttons.
void TImpairmentTabs::SetGroupEnabled(Tab tab) {
  static constexpr const char* kChecks[] = {nullptr,        "cbEnableLatency", "cbEnableLoss", "cbEnableDuplication",
                                            "cbEnableReordering", "cbCorruption", "cbBlocking", "cbEnableCapture"};
  if (!kChecks[tab]) return;
  QWidget* page = widget(tab);
  // The check box is found by the object name that Named gave it, so a renamed control must be
  // renamed in kChecks too.
  auto* check = page->findChild<QCheckBox*>(QString::fromLatin1(kChecks[tab]));
  for (QWidget* child : page->findChildren<QWidget*>()) {
    if (child != check) child->setEnabled(check->isChecked());
  }
  // The blanket enable above would turn on controls that the chosen type keeps off. These two
  // calls turn them off again. For example, with loss enabled and Fixed number chosen, the loop
  // enables the burst boxes and UpdateLossBurstControls disables them. Both calls run for every
  // tab.
  UpdateLossBurstControls();
  UpdateCorruptionControls();
}

// The Fixed number choice shows a per-count caption from the raw slider value. Every other state,
// including no choice at all, shows a percentage caption scaled by lossResolution_.
void TImpairmentTabs::UpdateLossLabel() {
  const std::string caption = Checked(rgLossType) == config::kAmountFixedNumber
                                  ? EveryCaption("Lose", tbPacketLoss->value())
                                  : PercentCaption("Loss", tbPacketLoss->value(), lossResolution_);
  lbLossPercent->setText(QString::fromStdString(caption));
}

// Same choice as the loss caption, scaled by duplicationResolution_.
void TImpairmentTabs::UpdateDuplicationLabel() {
  const std::string caption = Checked(rgDuplicationType) == config::kAmountFixedNumber
                                  ? EveryCaption("Duplicate", tbDuplication->value())
                                  : PercentCaption("Duplicate", tbDuplication->value(), duplicationResolution_);
  lbDuplication->setText(QString::fromStdString(caption));
}

void TImpairmentTabs::UpdateReorderingLabel() {
  lbReordering->setText(
      QString::fromStdString(PercentCaption("Reorder", tbReordering->value(), reorderingResolution_)));
}

// The burst range applies only to percentage loss, and only while loss is enabled.
void TImpairmentTabs::UpdateLossBurstControls() {
  const bool on = cbEnableLoss->isChecked() && Checked(rgLossType) == config::kAmountPercentage;
  for (QWidget* w : std::initializer_list<QWidget*>{leLossLo, leLossHi, lbLossLo, lbLossHi}) w->setEnabled(on);
}

// Percentage uses the slider and its caption, both BER types use the value field, and only the bit
// error rate uses the time unit. For example, with corruption enabled and the ratio type chosen,
// the slider is off, the value field is on, the unit is off, and the label asks for an error
// ratio. The label is blank for percentage.
void TImpairmentTabs::UpdateCorruptionControls() {
  const bool e = cbCorruption->isChecked();
  const int type = Checked(rgCorruptType);
  tbCorruption->setEnabled(e && type == config::kCorruptionPercentage);
  lbCorruption->setEnabled(e && type == config::kCorruptionPercentage);
  const bool ber = type == config::kCorruptionBitErrorRate || type == config::kCorruptionBitErrorRatio;
  leCorruptBerValue->setEnabled(e && ber);
  lbCorruptBerValue->setEnabled(e && ber);
  cmbCorruptBerUnit->setEnabled(e && type == config::kCorruptionBitErrorRate);
  lbCorruptBerValue->setText(type == config::kCorruptionBitErrorRate    ? tr("Number of bit errors:")
                             : type == config::kCorruptionBitErrorRatio ? tr("Error ratio, e.g. 10e-7:")
                                                                        : QString());
}

// The colours are restored from the parent's palette rather than the field's own, because the
// field's palette may already be red. RefreshAll runs this check even while corruption is
// disabled.
bool TImpairmentTabs::ValidateBerValue() {
  const bool valid =
      config::IsValidBerValue(Checked(rgCorruptType), leCorruptBerValue->text().toStdString());
  QPalette palette = leCorruptBerValue->palette();
  const QPalette normal = leCorruptBerValue->parentWidget()->palette();
  palette.setColor(QPalette::Base, valid ? normal.color(QPalette::Base) : QColor(Qt::red));
  palette.setColor(QPalette::Text, valid ? normal.color(QPalette::Text) : QColor(Qt::white));
  leCorruptBerValue->setPalette(palette);
  return valid;
}

// Random delay uses a range and a correlation. Any other choice shows a single delay field and
// hides the other three controls.
void TImpairmentTabs::UpdateDelayKind() {
  const bool random = Checked(rgDelaySettings) == config::kLatencyRandom;
  lbDelayFrom->setText(random ? tr("Delay from (ms)") : tr("Delay (ms)"));
  for (QWidget* w : std::initializer_list<QWidget*>{leDelayTo, lbDelayTo, leLatencyCorrelation, lbLatencyCorrelation})
    w->setVisible(random);
}

// Recomputes everything derived from control values without calling Apply: captions, delay
// visibility, enabled states and BER colouring. It is needed after construction and after
// ShowSettings, when the signals that normally keep these in step did not run.
void TImpairmentTabs::RefreshAll() {
  lbApplyDelayOn->setText(QString::fromStdString(LatencyShareCaption(tbLatency->value())));
  lbCorruption->setText(QString::fromStdString(CorruptionCaption(tbCorruption->value())));
  UpdateDelayKind();
  UpdateLossLabel();
  UpdateDuplicationLabel();
  UpdateReorderingLabel();
  for (Tab tab : {tabLatency, tabLoss, tabDuplication, tabReordering, tabCorruption, tabBlocking, tabCapture})
    SetGroupEnabled(tab);
  // Recolours the BER field for the current type even when its text did not change.
  ValidateBerValue();
}

// The blocker keeps clear, addItem and setCurrentIndex from emitting the combo box's signals while
// the list is rebuilt.
void TImpairmentTabs::FillRates(const config::TShapingRateTable& rates, int index) {
  const QSignalBlocker block(cmbRates);
  cmbRates->clear();
  for (const config::TShapingRate& rate : rates) cmbRates->addItem(QString::fromStdString(rate.Name));
  cmbRates->setCurrentIndex(index);
}

// The resolutions are stored before any bar changes, so the caption handlers triggered below
// already scale by the new values.
void TImpairmentTabs::SetResolutions(int loss, int duplication, int reordering) {
  lossResolution_ = loss;
  duplicationResolution_ = duplication;
  reorderingResolution_ = reordering;
  const std::pair<QSlider*, int> bars[] = {{tbPacketLoss, loss},
                                           {tbDuplication, duplication},
                                           {tbReordering, reordering},
                                           {tbCorruption, config::kCorruptionImpactMax}};
  // Each bar gets the new maximum, ticks and page steps at a tenth of it, and a value of 1. For
  // example, a loss resolution of 1000 gives ticks every 100. The corruption bar keeps its fixed
  // maximum but is still reset to 1.
  for (const auto& [bar, resolution] : bars) {
    bar->setMaximum(resolution);
    bar->setTickInterval(resolution / 10);
    bar->setPageStep(resolution / 10);
    // A bar already at 1 would not announce the change, and its caption must follow the new range.
    if (bar->value() == 1) emit bar->valueChanged(1);
    // If the bar was not at 1, this change emits valueChanged itself, so each bar's handler
    // redraws its caption and applies its section exactly once.
    bar->setValue(1);
  }
}

// Radio groups store their checked id, which is a config constant for corruption, a choice index
// for the other groups, and -1 when nothing is chosen. An empty rate list gives a rate index of
// -1.
void TImpairmentTabs::ReadSettings(config::TEmulationSettings& s) const {
  s.RateIndex = cmbRates->currentIndex();
  s.Direction = Checked(rgDirection);
  s.Latency.Enabled = cbEnableLatency->isChecked();
  s.Latency.Kind = Checked(rgDelaySettings);
  s.Latency.DelayFrom = leDelayFrom->value();
  s.Latency.DelayTo = leDelayTo->value();
  s.Latency.Impact = tbLatency->value();
  s.Latency.Correlation = leLatencyCorrelation->value();
  s.Loss.Enabled = cbEnableLoss->isChecked();
  s.Loss.Impact = tbPacketLoss->value();
  s.Loss.Type = Checked(rgLossType);
  s.Loss.BurstLo = leLossLo->value();
  s.Loss.BurstHi = leLossHi->value();
  s.Duplication.Enabled = cbEnableDuplication->isChecked();
  s.Duplication.Impact = tbDuplication->value();
  s.Duplication.Type = Checked(rgDuplicationType);
  s.Reordering.Enabled = cbEnableReordering->isChecked();
  s.Reordering.Impact = tbReordering->value();
  s.Reordering.Gap = leReorderingGap->value();
  s.Corruption.Enabled = cbCorruption->isChecked();
  s.Corruption.Impact = tbCorruption->value();
  s.Corruption.Type = Checked(rgCorruptType);
  s.Corruption.BerValue = leCorruptBerValue->text().toStdString();
  s.Corruption.BerUnit = cmbCorruptBerUnit->currentIndex();
  s.Blocking.Enabled = cbBlocking->isChecked();
  s.Blocking.PortList = leBlocking->text().toStdString();
  s.Capture.Enabled = cbEnableCapture->isChecked();
  s.Capture.Before = beCaptureBefore->text().toStdString();
  s.Capture.After = beCaptureAfter->text().toStdString();
  s.Capture.WriteMode = cmbCaptureMode->currentIndex();
  s.Capture.SnapLen = leSnapLen->value();
  // The decision log path is kept only while capture and the decision log are both checked;
  // otherwise it is empty, which ShowSettings reads back as unchecked.
  s.DecisionLog = cbEnableCapture->isChecked() && cbDecisionLog->isChecked() ? beDecisionLog->text().toStdString()
                                                                             : std::string();
}

// Sliders clamp setValue to their current range, so SetResolutions must already have set the
// ranges for stored impacts above the defaults to survive.
void TImpairmentTabs::ShowSettings(const config::TEmulationSettings& s) {
  // The value arrives whole: one apply of everything follows, not one per control.
  const QList<QObject*> quiet = {this,
                                 cmbRates,
                                 cbEnableLatency,
                                 tbLatency,
                                 leDelayFrom,
                                 leDelayTo,
                                 leLatencyCorrelation,
                                 cbEnableLoss,
                                 tbPacketLoss,
                                 leLossLo,
                                 leLossHi,
                                 cbEnableDuplication,
                                 tbDuplication,
                                 cbEnableReordering,
                                 tbReordering,
                                 leReorderingGap,
                                 cbCorruption,
                                 tbCorruption,
                                 leCorruptBerValue,
                                 cmbCorruptBerUnit,
                                 cbBlocking,
                                 leBlocking,
                                 cbEnableCapture};
  std::vector<std::unique_ptr<QSignalBlocker>> blockers;
  // Radio groups are not blocked: Check uses setChecked, which does not emit idClicked. The
  // capture paths and the decision log controls have no connections.
  for (QObject* object : quiet) blockers.push_back(std::make_unique<QSignalBlocker>(object));
  cmbRates->setCurrentIndex(s.RateIndex);
  // A stored id with no button clears the group instead of keeping the old choice.
  Check(rgDirection, s.Direction);
  cbEnableLatency->setChecked(s.Latency.Enabled);
  Check(rgDelaySettings, s.Latency.Kind);
  leDelayFrom->setValue(s.Latency.DelayFrom);
  leDelayTo->setValue(s.Latency.DelayTo);
  tbLatency->setValue(s.Latency.Impact);
  leLatencyCorrelation->setValue(s.Latency.Correlation);
  cbEnableLoss->setChecked(s.Loss.Enabled);
  tbPacketLoss->setValue(s.Loss.Impact);
  Check(rgLossType, s.Loss.Type);
  leLossLo->setValue(s.Loss.BurstLo);
  leLossHi->setValue(s.Loss.BurstHi);
  cbEnableDuplication->setChecked(s.Duplication.Enabled);
  tbDuplication->setValue(s.Duplication.Impact);
  Check(rgDuplicationType, s.Duplication.Type);
  cbEnableReordering->setChecked(s.Reordering.Enabled);
  tbReordering->setValue(s.Reordering.Impact);
  leReorderingGap->setValue(s.Reordering.Gap);
  cbCorruption->setChecked(s.Corruption.Enabled);
  tbCorruption->setValue(s.Corruption.Impact);
  Check(rgCorruptType, s.Corruption.Type);
  leCorruptBerValue->setText(QString::fromStdString(s.Corruption.BerValue));
  cmbCorruptBerUnit->setCurrentIndex(s.Corruption.BerUnit);
  cbBlocking->setChecked(s.Blocking.Enabled);
  leBlocking->setText(QString::fromStdString(s.Blocking.PortList));
  cbEnableCapture->setChecked(s.Capture.Enabled);
  beCaptureBefore->setText(QString::fromStdString(s.Capture.Before));
  beCaptureAfter->setText(QString::fromStdString(s.Capture.After));
  cmbCaptureMode->setCurrentIndex(s.Capture.WriteMode);
  leSnapLen->setValue(s.Capture.SnapLen);
  // The box is checked only when a path was stored. An empty path leaves the edit's earlier text
  // in place.
  cbDecisionLog->setChecked(!s.DecisionLog.empty());
  if (!s.DecisionLog.empty()) beDecisionLog->setText(QString::fromStdString(s.DecisionLog));
  // The blockers are released before RefreshAll, so the enabling, caption and validation work it
  // triggers is no longer blocked.
  blockers.clear();
  RefreshAll();
}

}  // namespace ui
