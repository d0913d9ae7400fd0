/*
 * Builds and drives the emulator's main window: actions, menus, adapter row, impairment tabs,
 * charts and connection list, with user actions turned into calls on an engine controller and the
 * engine's setting appliers. The host structure supplies the engine, driver, store and error
 * mailbox, and the constructor fills in missing host callbacks. Settings live in settings_ (fields
 * the tabs lack), in the tabs' controls and in the engine; CurrentSettings merges the first two
 * and ApplySettings pushes the result. While running, a one-second timer feeds graph and
 * statistics and a half-second timer refreshes connections. Closing saves preferences and the last
 * profile to the store.
 */
#include "ui/SimulatorForm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSet>
#include <QSocketNotifier>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "config/Profile.h"
#include "config/RateEditing.h"
#include "engine/ApplySettings.h"
#include "engine/Engine.h"
#include "engine/ErrorMailbox.h"
#include "platform/SettingsStore.h"
#include "platform/SystemError.h"
#include "update/OnlineCheck.h"
#include "runner/AdapterChoice.h"
#include "runner/Statistics.h"
#include "selection/PortBlocking.h"
#include "ui/CommandLine.h"
#include "ui/About.h"
#include "ui/ConnectionModel.h"
#include "ui/EditFilter.h"
#include "ui/MacLookup.h"
#include "ui/EffectChart.h"
#include "ui/GraphFiles.h"
#include "ui/GroupsDialog.h"
#include "ui/Histogram.h"
#include "ui/HotKey.h"
#include "ui/ImpairmentTabs.h"
#include "ui/OnlineUpdate.h"
#include "ui/Options.h"
#include "ui/Presets.h"
#include "ui/Rates.h"
#include "ui/Bridging.h"
#include "ui/RunReport.h"
#include "ui/StatusPanels.h"
#include "ui/Tooltip.h"

namespace ui {

namespace {

// The client-area size the layout was designed for; LoadPreferences passes it to the settings
// loader, and the constructor adds the menu bar's height on top.
constexpr int kDesignWidth = 610;
constexpr int kDesignHeight = 548;
// The adapter row and the tabs have fixed heights; the effect view and connection heights are only
// the splitter's starting sizes, and the connection box's minimum is 20 less.
constexpr int kAdapterPanelHeight = 43;
constexpr int kPageControlHeight = 220;
constexpr int kEffectViewHeight = 96;
constexpr int kConnectionsHeight = 86;
// Base address for the help and web-site actions, which each append a path to it.
const char* const kSite = "https://linkwarp.tessaro.example";

// Icons are SVG files in the resource tree that InitResources registers, which the constructor
// does before its first call here.
QIcon Image(const char* name) { return QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name))); }

// The hint, when given, serves as both tooltip and status-bar tip; the object name lets the action
// be found by name.
QAction* MakeAction(QObject* owner, const char* name, const QString& caption, const QString& hint = {}) {
  auto* action = new QAction(caption, owner);
  action->setObjectName(QString::fromLatin1(name));
  if (!hint.isEmpty()) {
    action->setToolTip(hint);
    action->setStatusTip(hint);
  }
  return action;
}


// Identifies a connection by its local and remote endpoint text joined with '|', so a selection
// can follow its connection across a refresh that rebuilds every row.
QString ConnectionKey(netinfo::TNetStatEntry& entry) {
  return QString::fromStdString(entry.LocalText() + '|' + entry.RemoteText());
}

}  // namespace

TSimulatorForm::TSimulatorForm(TFormHost host, const QStringList& arguments, QWidget* parent)
    : QMainWindow(parent), host_(std::move(host)) {
  // Must come before the first Image call below, which reads the window icon from the registered
  // resources.
  InitResources();
  setObjectName(QStringLiteral("TSimulatorForm"));
  setWindowTitle(tr("Tessaro Linkwarp"));
  setWindowIcon(Image("logo"));
  // Each missing host callback falls back to the netinfo function or table method, so a host
  // supplies only the ones it replaces.
  if (!host_.ReadAdapters) {
    host_.ReadAdapters = [](driverapi::DriverApi& driver, driverapi::AdapterList& list) {
      return netinfo::BuildAdapterItems(driver, list);
    };
  }
  if (!host_.DefaultAdapter) {
    host_.DefaultAdapter = [](const std::vector<netinfo::AdapterItem>& items, const driverapi::AdapterList& list) {
      return netinfo::SelectDefaultAdapter(items, list);
    };
  }
  if (!host_.RefreshConnections) host_.RefreshConnections = [](netinfo::TNetStat& table) { table.RefreshConnections(); };
  // Every Report goes through reportError_; without a host reporter it shows a critical box on
  // this window.
  reportError_ = host_.ReportError ? host_.ReportError : [this](const QString& message) {
    QMessageBox::critical(this, tr("Linkwarp"), message);
  };

  // Built-in rates go in before the rate combo is filled or a profile can add more; sorting fixes
  // the order that RateIndex values refer to.
  rates_.AddBuiltInRates();
  rates_.Sort();
  // The filter starts reset and points at this window's groups_, so group edits are seen through
  // it; host_.Engine must be set, since the controller is built on it.
  selection::ResetFilter(filter_);
  filter_.Groups = &groups_;
  controller_ = std::make_unique<engine::TEngineController>(*host_.Engine);

  // Actions must exist before the menus and centre widgets that use them; UpdateActions returns
  // early until acStartStop is made.
  BuildActions();
  BuildMenus();
  BuildCentre();
  // The design sizes are of the client area; the menu bar comes on top here.
  setMinimumSize(608, 544 + menuBar()->sizeHint().height());
  resize(kDesignWidth, kDesignHeight + menuBar()->sizeHint().height());

  // Start starts both timers and Stop stops them, so neither ticks while idle.
  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &TSimulatorForm::Tick);
  timerConnections_ = new QTimer(this);
  timerConnections_->setInterval(500);
  connect(timerConnections_, &QTimer::timeout, this, &TSimulatorForm::RefreshConnections);
  // Engine errors are posted to the mailbox, whose descriptor turns readable; the notifier then
  // calls ShowEngineErrors on the GUI thread. With no mailbox, no notifier is made.
  if (host_.Mailbox) {
    errorNotifier_ = new QSocketNotifier(host_.Mailbox->Posted().fd(), QSocketNotifier::Read, this);
    connect(errorNotifier_, &QSocketNotifier::activated, this, &TSimulatorForm::ShowEngineErrors);
  }
  hotKey_ = new THotKey(this);
  connect(hotKey_, &THotKey::pressed, this, &TSimulatorForm::HotKeyPressed);

  // The combos are filled before ResetControls, which looks up the unlimited rate, and before the
  // preferences and start arguments, which may change the selection.
  FillAdapterCombo();
  FillRateCombo();
  ResetControls();
  // Zero counters lay out the statistics rows before any run.
  RefreshStatistics(engine::TEngineCounters{});
  LoadPreferences();
  // Made after the preferences, which may name another site; one that would be asked over plain
  // HTTP (other than this computer's loopback) is not taken.
  const std::string site =
      update::AcceptableSite(preferences_.UpdateSite) ? preferences_.UpdateSite : std::string(config::kDefaultUpdateSite);
  updater_ = new TOnlineUpdate(this, QString::fromStdString(update::VersionAddress(site)),
                               QString::fromStdString(update::DownloadAddress(site)), ProductVersion());
  // Registers the hot key and applies the graph settings and resolutions just loaded.
  ApplyOptions();
  // Until ready_ is set, ApplySettings does nothing and AfterProfileLoaded leaves the engine
  // alone, so filling the controls sends no half-made settings.
  ready_ = true;
  // A start argument naming a profile that loads starts the emulation here, before the window is
  // shown.
  ProcessStartArguments(arguments);
  UpdateActions();
  RefreshStatusBar();
}

// Stops a run still going when the window is destroyed without having been closed.
TSimulatorForm::~TSimulatorForm() {
  if (controller_ && controller_->Running()) controller_->StopEmulation();
}

void TSimulatorForm::Report(const QString& message) {
  if (reportError_) reportError_(message);
}

// Any std::exception from the action becomes a report instead of escaping a signal handler; other
// exception types are not caught.
void TSimulatorForm::GuardedAction(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    Report(QString::fromStdString(e.what()));
  }
}

// --- Composition -----------------------------------------------------------------------------

void TSimulatorForm::BuildActions() {
  acStartStop = MakeAction(this, "acStartStop", tr("&Start"), tr("Start Operation"));
  acStartStop->setIcon(Image("start"));
  connect(acStartStop, &QAction::triggered, this, &TSimulatorForm::StartStop);
  acLoadProfile = MakeAction(this, "acLoadProfile", tr("Load Profile"), tr("Load Profile from File"));
  acLoadProfile->setIcon(Image("open"));
  connect(acLoadProfile, &QAction::triggered, this, &TSimulatorForm::ChooseAndLoadProfile);
  acSaveProfile = MakeAction(this, "acSaveProfile", tr("Save Profile"), tr("Save Profile to File"));
  acSaveProfile->setIcon(Image("save"));
  connect(acSaveProfile, &QAction::triggered, this, &TSimulatorForm::ChooseAndSaveProfile);
  acFilter = MakeAction(this, "acFilter", tr("Setup Filter"), tr("Apply Filter"));
  acFilter->setIcon(Image("funnel"));
  connect(acFilter, &QAction::triggered, this, &TSimulatorForm::EditFilter);
  acOptions = MakeAction(this, "acOptions", tr("Options"));
  acOptions->setIcon(Image("tools"));
  connect(acOptions, &QAction::triggered, this, &TSimulatorForm::ShowOptions);
  acPresetParams = MakeAction(this, "acPresetParams", tr("Preset Parameters..."),
                              tr("Choose a preset combination of parameters"));
  connect(acPresetParams, &QAction::triggered, this, &TSimulatorForm::ChoosePreset);
  acGroups = MakeAction(this, "acGroups", tr("Groups..."));
  connect(acGroups, &QAction::triggered, this, &TSimulatorForm::EditGroups);
  acBridging = MakeAction(this, "acBridging", tr("Bridging..."));
  acBridging->setIcon(Image("card"));
  connect(acBridging, &QAction::triggered, this, &TSimulatorForm::ShowBridging);
  acShowConnections = MakeAction(this, "acShowConnections", tr("Display Connections"));
  acShowConnections->setCheckable(true);
  connect(acShowConnections, &QAction::toggled, this, &TSimulatorForm::ShowConnections);
  acEffectView = MakeAction(this, "acEffectView", tr("Display Effect Chart"), tr("Show effect chart"));
  acEffectView->setCheckable(true);
  connect(acEffectView, &QAction::toggled, this, [this](bool shown) { pnEffectView->setVisible(shown); });
  acRunReport = MakeAction(this, "acRunReport", tr("Run Report..."), tr("How faithfully the last run emulated"));
  connect(acRunReport, &QAction::triggered, this, &TSimulatorForm::ShowRunReport);
  acTerminateConnection = MakeAction(this, "acTerminateConnection", tr("Terminate Selected"));
  connect(acTerminateConnection, &QAction::triggered, this, [this] { TerminateConnections(true); });
  acTerminateAll = MakeAction(this, "acTerminateAll", tr("Terminate All"));
  connect(acTerminateAll, &QAction::triggered, this, [this] { TerminateConnections(false); });
  acGraphGoBack = MakeAction(this, "acGraphGoBack", tr("Step Backward"), tr("Go 1 min backward"));
  // Each step moves the histogram's history offset by kGraphOffsetStep; graphOffset_ takes the
  // offset the histogram actually reached, so UpdateActions enables the step actions from the real
  // position.
  acGraphGoBack->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
  connect(acGraphGoBack, &QAction::triggered, this, [this] {
    histogram_->StepBack(kGraphOffsetStep);
    graphOffset_ = histogram_->HistoryOffset();
    UpdateActions();
  });
  acGraphGoForward = MakeAction(this, "acGraphGoForward", tr("Step Forward"), tr("Go 1 min forward"));
  acGraphGoForward->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
  connect(acGraphGoForward, &QAction::triggered, this, [this] {
    histogram_->StepForward(kGraphOffsetStep);
    graphOffset_ = histogram_->HistoryOffset();
    UpdateActions();
  });
  acGraphSave = MakeAction(this, "acGraphSave", tr("Save..."), tr("Save the graph"));
  connect(acGraphSave, &QAction::triggered, this, &TSimulatorForm::ChooseAndSaveGraph);
  acHelp = MakeAction(this, "acHelp", tr("Contents"), tr("Display help"));
  acHelp->setShortcut(QKeySequence(Qt::Key_F1));
  connect(acHelp, &QAction::triggered, this,
          [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kSite) + "/products/linkwarp/manual/")); });
  acWebSite = MakeAction(this, "acWebSite", tr("Web-site"), tr("Visit web-site"));
  connect(acWebSite, &QAction::triggered, this, [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kSite) + '/')); });
  acCheckForUpdates = MakeAction(this, "acCheckForUpdates", tr("Check for Updates"));
  connect(acCheckForUpdates, &QAction::triggered, this, [this] {
    if (updater_) updater_->CheckNow(false);
  });
  acAbout = MakeAction(this, "acAbout", tr("About"), tr("Display about"));
  acAbout->setIcon(Image("logo"));
  connect(acAbout, &QAction::triggered, this, [this] {
    // The about box is modal and lives only for this call.
    TfmAbout about(this);
    about.exec();
  });
  // Each action is also added to the window so its shortcut works while it sits in no shown menu,
  // e.g. Ctrl+B for the graph step, which is otherwise only in a popup menu.
  for (QAction* action : findChildren<QAction*>()) addAction(action);
}

void TSimulatorForm::BuildMenus() {
  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->addAction(acPresetParams);
  file->addSeparator();
  file->addAction(acLoadProfile);
  file->addAction(acSaveProfile);
  QMenu* view = menuBar()->addMenu(tr("&View"));
  view->addAction(acOptions);
  view->addAction(acShowConnections);
  view->addAction(acEffectView);
  view->addAction(acRunReport);
  QMenu* tools = menuBar()->addMenu(tr("&Tools"));
  tools->addAction(acBridging);
  tools->addAction(acFilter);
  tools->addAction(acGroups);
  QMenu* help = menuBar()->addMenu(tr("&Help"));
  help->addAction(acHelp);
  help->addAction(acWebSite);
  help->addAction(acCheckForUpdates);
  help->addSeparator();
  help->addAction(acAbout);

  QToolBar* toolBar = addToolBar(tr("Tools"));
  toolBar->setObjectName(QStringLiteral("ToolBar"));
  toolBar->setMovable(false);
  toolBar->setIconSize(QSize(24, 24));
  toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  // Only these four actions go on the toolbar; their buttons get a minimum size so the text under
  // the icon has room.
  for (QAction* action : {acLoadProfile, acSaveProfile, acFilter, acOptions}) {
    toolBar->addAction(action);
    // The cast skips any action whose widget is not a tool button.
    if (auto* button = qobject_cast<QToolButton*>(toolBar->widgetForAction(action))) button->setMinimumSize(70, 46);
  }
}

void TSimulatorForm::BuildCentre() {
  auto* centre = new QWidget;
  auto* column = new QVBoxLayout(centre);
  column->setContentsMargins(4, 0, 4, 0);
  column->setSpacing(2);

  auto* pnAdapter = new QWidget;
  pnAdapter->setObjectName(QStringLiteral("pnAdapter"));
  pnAdapter->setFixedHeight(kAdapterPanelHeight);
  auto* adapterRow = new QHBoxLayout(pnAdapter);
  adapterRow->setContentsMargins(4, 4, 4, 4);
  cmbInterface = new QComboBox;
  cmbInterface->setObjectName(QStringLiteral("cmbInterface"));
  cmbInterface->setMaxVisibleItems(20);
  cmbInterface->setMinimumWidth(300);
  cmbInterface->setMaximumWidth(501);
  cmbInterface->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Both this handler and the next run on every change of adapter; FillAdapterCombo blocks them
  // while it refills the list.
  connect(cmbInterface, &QComboBox::currentIndexChanged, this, &TSimulatorForm::UpdateActions);
  // Another adapter's traffic must not continue the last one's picture.
  connect(cmbInterface, &QComboBox::currentIndexChanged, this, [this] {
    // The histogram is made further down in this method, so a change before then has nothing to
    // clear; during a run the picture is kept.
    if (histogram_ == nullptr || Running()) return;
    histogram_->ClearHistory();
    effectChart_->ResetEffects();
  });
  btStart = new QToolButton;
  btStart->setObjectName(QStringLiteral("btStart"));
  btStart->setDefaultAction(acStartStop);
  btStart->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  btStart->setIconSize(QSize(20, 20));
  btStart->setMinimumWidth(90);
  adapterRow->addWidget(cmbInterface, 1);
  adapterRow->addWidget(btStart);
  adapterRow->addStretch(0);
  column->addWidget(pnAdapter);

  tabs_ = new TImpairmentTabs;
  tabs_->setFixedHeight(kPageControlHeight);
  // The tabs ask this window to apply and to edit rates, because the window holds the rate table
  // and the engine.
  connect(tabs_, &TImpairmentTabs::applyRequested, this, &TSimulatorForm::ApplySettings);
  connect(tabs_, &TImpairmentTabs::captureToggled, this, &TSimulatorForm::RefreshStatusBar);
  // Wrapped so an exception from the rate editor or the rate apply is reported rather than
  // escaping the signal.
  connect(tabs_, &TImpairmentTabs::editRatesRequested, this, [this] { GuardedAction([this] { EditRates(); }); });
  column->addWidget(tabs_);

  auto* splitter = new QSplitter(Qt::Vertical);
  splitter->setObjectName(QStringLiteral("spTop"));
  splitter->setChildrenCollapsible(false);
  pnEffectView = new QWidget;
  pnEffectView->setObjectName(QStringLiteral("pnEffectView"));
  pnEffectView->setMinimumHeight(kEffectViewHeight);
  auto* effectLayout = new QVBoxLayout(pnEffectView);
  effectLayout->setContentsMargins(0, 0, 0, 0);
  effectChart_ = new TEffectChart;
  effectChart_->setObjectName(QStringLiteral("EffectChart"));
  // The chart takes snapshots and resets through the controller; it is given functions, not the
  // controller itself.
  effectChart_->SetSource([this](engine::TEffectRing::Snapshot& into) { return controller_->EffectSnapshot(into); },
                          [this] { controller_->ResetEffects(); });
  effectLayout->addWidget(effectChart_);
  // Hidden until Display Effect Chart or the saved preference shows it.
  pnEffectView->setVisible(false);
  gbChart = new QGroupBox(tr("Network Flow"));
  gbChart->setObjectName(QStringLiteral("gbChart"));
  auto* chartLayout = new QVBoxLayout(gbChart);
  chartLayout->setContentsMargins(6, 6, 6, 6);
  histogram_ = new THistogram;
  histogram_->setObjectName(QStringLiteral("Histogram"));
  histogram_->SetFramedGraph(true);
  histogram_->SetFrameColor(QColor(0xC0, 0xC0, 0xC0));
  histogram_->SetBackColor(Qt::black);
  histogram_->SetColorIn(QColor(0xFF, 0x0A, 0x0A));
  histogram_->SetColorOut(QColor(0x80, 0xFF, 0x00));
  histogram_->SetColorBoth(QColor(0xFF, 0x96, 0x28));
  histogram_->SetTextColor(QColor(0xC0, 0xC0, 0xC0));
  histogram_->SetVertTickPeriod(60);
  histogram_->SetOuterFrame(true);
  histogram_->SetMaxMeanSamples(5);
  histogram_->SetAxisAtStart(true);
  histogram_->SetTimeStamp(true);
  // The same letters again: the label column is sized for them in this window's font.
  histogram_->SetKScale(histogram_->KScale());
  histogram_->setContextMenuPolicy(Qt::CustomContextMenu);
  chartLayout->addWidget(histogram_);
  gbChart->setMinimumHeight(64);
  gbChart->setContextMenuPolicy(Qt::CustomContextMenu);
  // One popup serves the group box and the graph inside it; each handler maps the click point from
  // its own widget to the screen.
  auto* graphMenu = new QMenu(this);
  graphMenu->setObjectName(QStringLiteral("GraphPopupMenu"));
  graphMenu->addAction(acOptions);
  graphMenu->addSeparator();
  graphMenu->addAction(acGraphGoBack);
  graphMenu->addAction(acGraphGoForward);
  graphMenu->addSeparator();
  graphMenu->addAction(acGraphSave);
  connect(gbChart, &QWidget::customContextMenuRequested, this,
          [this, graphMenu](const QPoint& at) { graphMenu->popup(gbChart->mapToGlobal(at)); });
  connect(histogram_, &QWidget::customContextMenuRequested, this,
          [this, graphMenu](const QPoint& at) { graphMenu->popup(histogram_->mapToGlobal(at)); });

  gbConnections = new QGroupBox(tr("Established Connections"));
  gbConnections->setObjectName(QStringLiteral("gbConnections"));
  auto* connectionsLayout = new QVBoxLayout(gbConnections);
  connectionsLayout->setContentsMargins(4, 4, 4, 4);
  lvConnections = new QTableView;
  lvConnections->setObjectName(QStringLiteral("lvConnections"));
  // Rows are refreshed through the host callback, so a host can supply its own connection table.
  connections_ = new TConnectionModel([this](netinfo::TNetStat& table) { host_.RefreshConnections(table); }, this);
  lvConnections->setModel(connections_);
  lvConnections->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvConnections->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvConnections->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvConnections->setShowGrid(false);
  lvConnections->setWordWrap(false);
  lvConnections->verticalHeader()->hide();
  lvConnections->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  lvConnections->horizontalHeader()->setHighlightSections(false);
  lvConnections->horizontalHeader()->setStretchLastSection(true);
  // Column widths come from the model's table of widths, one per column.
  for (int c = 0; c < TConnectionModel::kColumnCount; ++c) lvConnections->setColumnWidth(c, TConnectionModel::kColumnWidths[c]);
  lvConnections->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* pmConnections = new QMenu(this);
  pmConnections->setObjectName(QStringLiteral("pmConnections"));
  pmConnections->addAction(acTerminateConnection);
  pmConnections->addAction(acTerminateAll);
  connect(lvConnections, &QWidget::customContextMenuRequested, this,
          [this, pmConnections](const QPoint& at) { pmConnections->popup(lvConnections->viewport()->mapToGlobal(at)); });
  // A change of selection can enable or disable Terminate Selected.
  connect(lvConnections->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TSimulatorForm::UpdateActions);
  connectionsLayout->addWidget(lvConnections);
  gbConnections->setMinimumHeight(kConnectionsHeight - 20);
  // Hidden until Display Connections is checked; LoadPreferences applies the saved choice.
  gbConnections->setVisible(false);

  splitter->addWidget(pnEffectView);
  splitter->addWidget(gbChart);
  splitter->addWidget(gbConnections);
  // Only the graph grows with the window; the effect view and connection list keep their sizes.
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({kEffectViewHeight, 200, kConnectionsHeight});
  column->addWidget(splitter, 1);
  setCentralWidget(centre);

  statusPanels_ = new TStatusPanels;
  statusBar()->addWidget(statusPanels_);
  statusBar()->setSizeGripEnabled(false);
  statusBar()->setContentsMargins(0, 0, 0, 0);
}

// --- State of the actions ----------------------------------------------------------------------

void TSimulatorForm::UpdateActions() {
  // BuildCentre connects signals to this method, so it can run before BuildActions has made the
  // actions; then there is nothing to set.
  if (!acStartStop) return;
  TActionState state;
  state.AdapterCount = cmbInterface->count();
  state.AdapterSelected = cmbInterface->currentIndex() >= 0;
  state.Running = Running();
  state.ConnectionsShown = acShowConnections->isChecked();
  state.ConnectionCount = connections_->rowCount();
  state.SelectedConnections = static_cast<int>(lvConnections->selectionModel()->selectedRows().size());
  state.GraphOffset = graphOffset_;
  state.UpdateCheckerExists = updater_ != nullptr;
  // DecideActions holds the enabling rules; this method gathers the window's state, hands it over
  // and applies the answer.
  const TActionEnabling enabling = DecideActions(state);
  // While Start or Stop is under way the start action stays disabled, whatever the rules say.
  if (!startStopBusy_) acStartStop->setEnabled(enabling.StartStop);
  acBridging->setEnabled(enabling.Bridging);
  acEffectView->setEnabled(enabling.EffectView);
  acTerminateConnection->setEnabled(enabling.TerminateConnection);
  acTerminateAll->setEnabled(enabling.TerminateAll);
  acGraphGoBack->setEnabled(enabling.GraphGoBack);
  acGraphGoForward->setEnabled(enabling.GraphGoForward);
  acCheckForUpdates->setEnabled(enabling.CheckForUpdates);
  // A run report exists only after a run has stopped, and is offered only while idle.
  acRunReport->setEnabled(!state.Running && lastReport_.has_value());
}

// --- Adapters, defaults and preferences ----------------------------------------------------------

void TSimulatorForm::FillAdapterCombo() {
  // Signals are blocked so clearing and refilling does not clear the graph or update the actions
  // on a half-filled list.
  const QSignalBlocker block(cmbInterface);
  cmbInterface->clear();
  adapterItems_.clear();
  // A failed read is reported and leaves adapterItems_ empty, so the combo stays empty and Start
  // is refused.
  try {
    adapterItems_ = host_.ReadAdapters(*host_.Driver, adapters_);
  } catch (const std::exception& e) {
    Report(QString::fromStdString(e.what()));
  }
  for (const netinfo::AdapterItem& item : adapterItems_)
    cmbInterface->addItem(Image("card"), QString::fromStdString(item.Text));
  // A default choice that throws falls back to the first adapter.
  if (!adapterItems_.empty()) {
    int chosen = 0;
    try {
      chosen = host_.DefaultAdapter(adapterItems_, adapters_);
    } catch (const std::exception&) {
    }
    cmbInterface->setCurrentIndex(chosen);
  }
}

void TSimulatorForm::FillRateCombo() {
  // Sorting first makes the combo's positions match the table; the unlimited rate is selected as
  // RateBoxSelection finds it.
  rates_.Sort();
  tabs_->FillRates(rates_, config::RateBoxSelection(rates_, config::kUnlimitedRateName));
}

// The shown rate is remembered by name, because the editor can add, remove or rename rates and
// sorting moves the rest; afterwards the same name is looked up again in the new order.
void TSimulatorForm::EditRates() {
  config::TEmulationSettings shown;
  tabs_->ReadSettings(shown);
  std::string remembered;
  // A RateIndex out of range, such as -1, leaves the name empty.
  if (shown.RateIndex >= 0 && static_cast<std::size_t>(shown.RateIndex) < rates_.Count())
    remembered = rates_[static_cast<std::size_t>(shown.RateIndex)].Name;
  TfmRates dialog(this, rates_);
  dialog.exec();
  rates_.Sort();
  tabs_->FillRates(rates_, config::RateBoxSelection(rates_, remembered));
  // The rate is pushed to the engine even when nothing changed, since the dialog edits rates_ in
  // place.
  ApplySettings(engine::ssRate);
}

void TSimulatorForm::ChoosePreset() {
  TfmPresets dialog(this);
  // Cancelling, or accepting with no preset chosen, leaves everything as it is.
  if (dialog.exec() != QDialog::Accepted || !dialog.Chosen()) return;
  ApplyPreset(*dialog.Chosen());
}

void TSimulatorForm::ApplyPreset(const config::TPresetItem& preset) {
  // Fields the tabs do not show keep their settings_ values; the tabs' values go over them before
  // the preset is applied.
  config::TEmulationSettings shown = settings_;
  tabs_->ReadSettings(shown);
  // A preset may add rates; the combo is refilled only when the count changed.
  const std::size_t before = rates_.Count();
  config::ApplyPreset(preset, shown, rates_);
  if (rates_.Count() != before) FillRateCombo();
  tabs_->ShowSettings(shown);
  ApplySettings(engine::ssAll);
}

void TSimulatorForm::ShowBridging() {
  // Bridging cannot be set during a run or with no adapters; an accepted choice is kept in
  // preferences_ and read by the next Start.
  if (Running() || adapterItems_.empty()) return;
  TfmBridging dialog(this, adapterItems_, adapters_, preferences_.Bridge);
  if (dialog.exec() == QDialog::Accepted) preferences_.Bridge = dialog.Preferences();
}

void TSimulatorForm::ResetControls() {
  config::TEmulationSettings defaults;
  // IndexOfName gives the unlimited rate's place in the sorted table, so the defaults select it.
  defaults.RateIndex = rates_.IndexOfName(config::kUnlimitedRateName);
  settings_ = defaults;
  tabs_->ShowSettings(defaults);
  // The accepted port list is cleared with the controls, so no earlier list goes with the next
  // apply.
  acceptedPortList_.clear();
}

void TSimulatorForm::LoadPreferences() {
  config::TWindowDefaults window;
  window.DesignWidth = kDesignWidth;
  window.DesignHeight = kDesignHeight;
  // Screen and desktop sizes go to the loader with the design size; without a primary screen they
  // stay at their defaults.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect desktop = screen->availableGeometry();
    window.ScreenWidth = screen->geometry().width();
    window.ScreenHeight = screen->geometry().height();
    window.Desktop = {desktop.left(), desktop.top(), desktop.width(), desktop.height()};
  }
  if (host_.Store) {
    try {
      config::LoadSettings(*host_.Store, preferences_, window);
    } catch (const std::exception& e) {
      Report(QString::fromStdString(e.what()));
    }
  }
  // Preferences that the engine settings carry are copied into settings_, then clamped to their
  // ranges.
  settings_.MaxQueueSize = preferences_.MaxQueueSize;
  settings_.LossResolution = preferences_.LossPercentageResolution;
  settings_.DuplicationResolution = preferences_.DuplicationPercentageResolution;
  settings_.ReorderingResolution = preferences_.ReorderingPercentageResolution;
  config::Clamp(settings_);
  // The saved frame is used only with a store and a positive size, and never smaller than the
  // minimum size set in the constructor.
  if (host_.Store && preferences_.Width > 0 && preferences_.Height > 0) {
    setGeometry(preferences_.Left, preferences_.Top, std::max(preferences_.Width, minimumWidth()),
                std::max(preferences_.Height, minimumHeight()));
  }
  if (preferences_.Maximized) setWindowState(windowState() | Qt::WindowMaximized);
  acShowConnections->setChecked(preferences_.DisplayConnections);
  // Called as well as setChecked, since toggled fires only when the checked state changes.
  ShowConnections(preferences_.DisplayConnections);
  acEffectView->setChecked(preferences_.DisplayEffectView);
  pnEffectView->setVisible(preferences_.DisplayEffectView);
}

void TSimulatorForm::SavePreferences() {
  preferences_.Maximized = isMaximized();
  // normalGeometry keeps the frame a maximized window had before maximizing, so the next start can
  // restore both the state and that frame.
  const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
  preferences_.Left = normal.left();
  preferences_.Top = normal.top();
  preferences_.Width = normal.width();
  preferences_.Height = normal.height();
  preferences_.DisplayConnections = acShowConnections->isChecked();
  preferences_.DisplayEffectView = acEffectView->isChecked();
  // SaveSettings may throw; closeEvent catches it.
  if (host_.Store) config::SaveSettings(*host_.Store, preferences_);
}

void TSimulatorForm::EditFilter() {
  QStringList names;
  // Names are listed by index, matching the group ids the filter stores.
  for (int i = 0; i < groups_.Count(); ++i) names << QString::fromStdString(groups_.Name(i));
  TfmEditFilter dialog(this, names);
  // The MAC lookup runs its own modal dialog and gives no address when cancelled.
  dialog.LookUpMac = [](QWidget* owner) -> std::optional<selection::THWAddr> {
    TfmMacLookup lookup(owner);
    if (lookup.exec() != QDialog::Accepted) return std::nullopt;
    return lookup.Result();
  };
  // The dialog works on a form made from filter_; filter_ is written and pushed to the engine only
  // after OK, with any failure reported.
  dialog.SetForm(selection::LoadFilterForm(filter_, groups_.Count()));
  if (dialog.exec() == QDialog::Accepted) {
    GuardedAction([&] {
      selection::WriteFilterForm(dialog.Form(), filter_);
      engine::ApplyFilter(*host_.Engine, filter_, groups_);
    });
  }
  // The panels are redrawn whether or not the dialog was accepted.
  RefreshStatusBar();
}

void TSimulatorForm::EditGroups() {
  TfmGroups dialog(this, groups_, filter_.Source.GroupId, filter_.Destination.GroupId);
  dialog.exec();
  // Every change was made on the dialog's copy, and is kept however the dialog was closed. The
  // filter follows its groups to their new positions: a deleted earlier group must not make it
  // select a different group.
  GuardedAction([&] {
    groups_.Assign(dialog.Groups());
    filter_.Source.GroupId = dialog.RenumberedGroupId(filter_.Source.GroupId);
    filter_.Destination.GroupId = dialog.RenumberedGroupId(filter_.Destination.GroupId);
    engine::ApplyFilter(*host_.Engine, filter_, groups_);
  });
}

void TSimulatorForm::ShowOptions() {
  TfmOptions dialog(this);
  TOptionValues values;
  values.GraphUnit = preferences_.GraphUnit;
  values.GraphType = preferences_.GraphType;
  values.AutoScale = preferences_.GraphAutoScale;
  // The scale is edited as text; text that is not a whole number is stored as 0.
  values.ScaleText = QString::number(preferences_.AutoScaleValue);
  values.MaxQueueSize = preferences_.MaxQueueSize;
  values.Hotkey = preferences_.Hotkey;
  // An unset seed shows as an empty field.
  values.SeedText = settings_.Seed ? QString::number(*settings_.Seed) : QString();
  dialog.SetValues(values);
  if (dialog.exec() != QDialog::Accepted) return;
  values = dialog.Values();
  preferences_.GraphUnit = values.GraphUnit;
  preferences_.GraphType = values.GraphType;
  preferences_.GraphAutoScale = values.AutoScale;
  bool number = false;
  const int scale = values.ScaleText.toInt(&number);
  preferences_.AutoScaleValue = number ? scale : 0;
  preferences_.MaxQueueSize = values.MaxQueueSize;
  settings_.MaxQueueSize = values.MaxQueueSize;  // taken by the next Start
  preferences_.Hotkey = values.Hotkey;
  // An empty field: each run draws its own seed. The field takes digits only; a number beyond 64
  // bits keeps the seed there was.
  if (values.SeedText.trimmed().isEmpty()) {
    settings_.Seed.reset();
  } else if (const std::optional<std::uint64_t> seed = config::SeedFromText(values.SeedText.toStdString())) {
    settings_.Seed = seed;
  } else {
    // The refused text is not kept; the seed in force stays.
    Report(tr("The seed must be a whole number from 0 to 18446744073709551615"));
  }
  // Graph settings and the hot key are applied even when the seed was refused.
  ApplyOptions();
}

void TSimulatorForm::ShowRunReport() {
  if (!lastReport_) return;
  TfmRunReport dialog(this, *lastReport_);
  // A save failure inside the report dialog is shown through this window's reporter.
  connect(&dialog, &TfmRunReport::failed, this, [this](const QString& text) { Report(text); });
  dialog.exec();
}

void TSimulatorForm::ApplyOptions() {
  // GraphUnit 0 draws bits and any other value bytes; GraphType 1 is a polyline, 2 columns, any
  // other value bars.
  histogram_->SetMeasurementUnit(preferences_.GraphUnit == 0 ? muBits : muBytes);
  switch (preferences_.GraphType) {
    case 1: histogram_->SetLineType(ltPolyLine); break;
    case 2: histogram_->SetLineType(ltColumns); break;
    default: histogram_->SetLineType(ltBars); break;
  }
  // The polyline step counts only for type 1 and is at least 1; e.g. a stored step of 0 becomes 1.
  histogram_->SetLineStep(preferences_.GraphType == 1 ? std::max(preferences_.PolylineStep, 1) : 1);
  // With auto-scale the maximum is 0; otherwise it is the stored value, with a negative one raised
  // to 0.
  histogram_->SetMaxValue(preferences_.GraphAutoScale ? 0 : static_cast<std::uint64_t>(std::max(preferences_.AutoScaleValue, 0)));
  // Register returns an empty string on success, otherwise the message to show.
  const QString failure = hotKey_->Register(preferences_.Hotkey);
  if (!failure.isEmpty()) Report(failure);
  tabs_->SetResolutions(settings_.LossResolution, settings_.DuplicationResolution, settings_.ReorderingResolution);
}

// --- Settings into the engine --------------------------------------------------------------------

config::TEmulationSettings TSimulatorForm::CurrentSettings() const {
  // settings_ supplies what the tabs lack and the tabs overwrite what they show; the port list is
  // the last accepted one, not the typed text.
  config::TEmulationSettings settings = settings_;
  tabs_->ReadSettings(settings);
  settings.Blocking.PortList = acceptedPortList_;
  // The adapter goes as the combo index in text form, e.g. "2"; AfterProfileLoaded hands it back
  // to ChooseAdapter.
  settings.Adapter = std::to_string(cmbInterface->currentIndex());
  return settings;
}

void TSimulatorForm::ApplySettings(engine::TSettingsSection section) {
  // Does nothing during construction, so filling the controls sends nothing to the engine.
  if (!ready_) return;
  config::TEmulationSettings settings = CurrentSettings();
  // Only the port-blocking apply takes a newly typed list; the others keep the one in force, so a
  // bad list is reported once, when it is entered.
  std::string typed;
  if (section == engine::ssPortBlocking) {
    config::TEmulationSettings withText;
    tabs_->ReadSettings(withText);
    typed = withText.Blocking.PortList;
    settings.Blocking.PortList = typed;
  }
  try {
    engine::ApplySettings(*host_.Engine, section, settings, rates_);
    // The typed list becomes the accepted one only if the engine took it; a rejected list is
    // reported and the old one stays in force.
    if (section == engine::ssPortBlocking) acceptedPortList_ = typed;
  } catch (const std::exception& e) {
    Report(QString::fromStdString(e.what()));
  }
  // Redrawn after a failed apply as well, from whatever status the engine reports.
  RefreshStatusBar();
}

void TSimulatorForm::RefreshStatusBar() {
  const engine::TEmulationStatus status = controller_->Status();
  // Each panel lights from the engine's status except the last, which follows the capture box; the
  // first lights whenever the filter scope is not everything.
  statusPanels_->SetLit({status.FilterScope != selection::fsEverything, status.RateLimited, status.Latency,
                         status.Loss, status.Duplication, status.Reordering, status.Corruption, status.PortBlocking,
                         tabs_->CaptureEnabled()});
}

void TSimulatorForm::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Each time the window is activated, the whole set of settings is pushed again and the panels
  // redrawn.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    ApplySettings(engine::ssAll);
    RefreshStatusBar();
  }
}

void TSimulatorForm::RefreshStatistics(const engine::TEngineCounters& counters) {
  QTreeWidget* list = tabs_->StatisticsList();
  const auto rows = runner::StatisticsRows(counters);
  // Rows are rebuilt only when their count changes; otherwise only the value column is rewritten,
  // leaving the items in place.
  if (list->topLevelItemCount() != static_cast<int>(rows.size())) {
    list->clear();
    for (const runner::TStatisticsRow& row : rows)
      list->addTopLevelItem(new QTreeWidgetItem({QString::fromUtf8(row.Caption.data(), row.Caption.size()), "0"}));
  }
  for (int i = 0; i < static_cast<int>(rows.size()); ++i)
    list->topLevelItem(i)->setText(1, QString::fromStdString(rows[static_cast<std::size_t>(i)].Value));
}

// --- Start and stop --------------------------------------------------------------------------

void TSimulatorForm::StartStop() {
  if (Running()) {
    Stop();
  } else {
    Start();
  }
}

void TSimulatorForm::SetStartStopLook(bool running) {
  acStartStop->setText(running ? tr("&Stop") : tr("&Start"));
  acStartStop->setToolTip(running ? tr("Stop Operation") : tr("Start Operation"));
  acStartStop->setStatusTip(acStartStop->toolTip());
  acStartStop->setIcon(Image(running ? "stop" : "start"));
}

void TSimulatorForm::Start() {
  // Refused while running or with no adapter chosen.
  if (Running() || cmbInterface->currentIndex() < 0) return;
  // startStopBusy_ keeps UpdateActions from enabling the button again while the engine starts.
  startStopBusy_ = true;
  acStartStop->setEnabled(false);
  // Each run starts with an empty graph and effect chart; the timers are started before the engine
  // call and stopped again if it fails.
  histogram_->ClearHistory();
  effectChart_->ResetEffects();
  timer_->start();
  timerConnections_->start();
  bool started = false;
  try {
    const int item = cmbInterface->currentIndex();
    // Position counts from 1, so an item with Position 1 is adapter index 0 in adapters_.
    const int index = adapterItems_[static_cast<std::size_t>(item)].Position - 1;
    engine::TBridgeSetting bridge;
    bridge.Enabled = preferences_.Bridge.Enabled;
    bridge.AdapterA = preferences_.Bridge.AdapterA.data();
    bridge.AdapterB = preferences_.Bridge.AdapterB.data();
    // StartEmulation may return false or throw; both stop the timers again, but only a throw is
    // reported here.
    started = controller_->StartEmulation(adapters_, index, bridge, CurrentSettings(), rates_);
  } catch (const std::exception& e) {
    timer_->stop();
    timerConnections_->stop();
    startStopBusy_ = false;
    UpdateActions();
    Report(QString::fromStdString(e.what()));
    return;
  }
  startStopBusy_ = false;
  if (!started) {
    timer_->stop();
    timerConnections_->stop();
  } else {
    cmbInterface->setEnabled(false);
    SetStartStopLook(true);
    // reportDue_ marks that this run's fidelity report is still to be collected when it stops.
    reportDue_ = true;
    RefreshStatistics(controller_->Counters());
  }
  UpdateActions();
  RefreshStatusBar();
}

void TSimulatorForm::Stop() {
  startStopBusy_ = true;
  acStartStop->setEnabled(false);
  timer_->stop();
  timerConnections_->stop();
  // Events already queued run before the engine is stopped.
  QCoreApplication::processEvents();
  // The engine may already have stopped, e.g. at the run-time limit.
  if (controller_->Running()) controller_->StopEmulation();
  // Also when the run-time limit has already stopped the run inside the tick.
  if (reportDue_) {
    lastReport_ = controller_->FidelityReport();
    reportDue_ = false;
  }
  cmbInterface->setEnabled(true);
  SetStartStopLook(false);
  // The connection rows belong to the ended run.
  connections_->Clear();
  startStopBusy_ = false;
  UpdateActions();
}

void TSimulatorForm::ChooseAndSaveGraph() {
  QString filter = tr("CSV files (*.csv)");
  const QString path = QFileDialog::getSaveFileName(this, tr("Save"), QString(),
                                                    filter + QStringLiteral(";;") + tr("BMP files (*.bmp)"), &filter);
  if (path.isEmpty()) return;
  // The chosen filter, not the typed name, decides the format; a name without a suffix gets the
  // filter's one, e.g. "flow" with the BMP filter becomes "flow.bmp", while "flow.txt" stays as
  // typed and is written as CSV.
  const bool bitmap = filter.contains(QStringLiteral("*.bmp"));
  QString file = path;
  if (QFileInfo(file).suffix().isEmpty()) file += bitmap ? QStringLiteral(".bmp") : QStringLiteral(".csv");
  GuardedAction([&] { bitmap ? SaveGraphBitmap(file) : SaveGraphCsv(file); });
}

void TSimulatorForm::SaveGraphCsv(const QString& path) {
  // The samples come from the controller, not the graph, and numbers are written in the default
  // locale.
  WriteWholeFile(path, TrafficCsv(controller_->Samples(), QLocale()));
}

void TSimulatorForm::SaveGraphBitmap(const QString& path) { WriteWholeFile(path, Bitmap32(histogram_->RenderGraph())); }

void TSimulatorForm::Tick() {
  // A tick is ignored when no run is going.
  if (!Running()) return;
  const engine::TTick tick = controller_->Tick();
  histogram_->AddSample(tick.Sample.Incoming, tick.Sample.Outgoing);
  effectChart_->update();
  RefreshStatistics(tick.Counters);
  // After the limit the window closes, and closeEvent saves the preferences and the profile.
  if (tick.LimitReached) {
    Stop();
    close();
    return;
  }
  // What the run works on can go away under it: the daemon, or the interface itself.
  const engine::TRunHealth health = controller_->Health();
  if (health == engine::TRunHealth::Ok) return;
  const QString adapter = cmbInterface->currentText();
  Stop();
  // Driver loss and adapter loss get different messages; any health other than Ok and DriverLost
  // is reported as the adapter gone.
  Report(health == engine::TRunHealth::DriverLost
             ? tr("The connection to tsrdrv was lost; the emulation has ended")
             : tr("Adapter %1 disappeared during the emulation; the emulation has ended").arg(adapter));
}

void TSimulatorForm::ShowEngineErrors() {
  // The box below runs an event loop; further posts wait until it is closed.
  errorNotifier_->setEnabled(false);
  // The wake-up is consumed so the notifier does not fire again for the same post; every queued
  // message is then taken at once.
  host_.Mailbox->Posted().TryConsume();
  for (const std::string& text : host_.Mailbox->Take()) Report(QString::fromStdString(text));
  errorNotifier_->setEnabled(true);
}

// --- Connections -------------------------------------------------------------------------------

void TSimulatorForm::ShowConnections(bool shown) {
  gbConnections->setVisible(shown);
  // Switching either way empties the list; rows come back on the next refresh during a run.
  connections_->Clear();
  UpdateActions();
}

void TSimulatorForm::RefreshConnections() {
  // Refreshes only while the list is shown and a run is going.
  if (!acShowConnections->isChecked() || !Running()) return;
  // Rows are made anew on every refresh; the user's selection follows its connections.
  QSet<QString> selected;
  for (const QModelIndex& row : lvConnections->selectionModel()->selectedRows())
    selected.insert(ConnectionKey(connections_->Table()[static_cast<std::size_t>(row.row())]));
  connections_->Refresh();
  if (!selected.isEmpty()) {
    QItemSelection selection;
    for (int row = 0; row < connections_->rowCount(); ++row) {
      if (selected.contains(ConnectionKey(connections_->Table()[static_cast<std::size_t>(row)])))
        selection.select(connections_->index(row, 0), connections_->index(row, TConnectionModel::kColumnCount - 1));
    }
    // Rows whose key matches a previously selected one are selected again; a connection that
    // closed drops out of the selection.
    lvConnections->selectionModel()->select(selection, QItemSelectionModel::Select);
  }
  UpdateActions();
}

void TSimulatorForm::TerminateConnections(bool selectedOnly) {
  QItemSelectionModel* selection = lvConnections->selectionModel();
  // Rows are walked from last to first and read by index from the model's table, which is not
  // refreshed during the loop.
  for (int row = connections_->rowCount() - 1; row >= 0; --row) {
    if (selectedOnly && !selection->isRowSelected(row, QModelIndex())) continue;
    const netinfo::TNetStatEntry& entry = connections_->Table()[static_cast<std::size_t>(row)];
    // Each IPv6 row is reported and skipped, and the loop goes on to the rest.
    if (entry.IsIPv6()) {
      Report(tr("IPv6 connections cannot be terminated"));
      continue;
    }
    try {
      entry.TerminateConnection();
    } catch (const std::exception& e) {
      Report(QString::fromStdString(e.what()));
      // The first failure to terminate ends the loop, so the rows after it are left alone.
      return;
    }
  }
}

// --- Profiles and command lines ------------------------------------------------------------------

bool TSimulatorForm::LoadProfileFile(const QString& path) {
  // A running emulation is stopped before a profile is loaded over it.
  if (Running()) Stop();
  return ReadProfile(path);
}

bool TSimulatorForm::ReadProfile(const QString& path) {
  bool loaded = false;
  config::TEmulationSettings settings = CurrentSettings();
  // The loader is given the current settings, the rate table, the filter and the groups to fill;
  // settings_ takes the settings afterwards.
  config::TProfileState state{settings, rates_, filter_, groups_};
  try {
    // An empty path loads from the store instead of a file.
    loaded = config::LoadProfile(path.toStdString(), state, path.isEmpty() ? host_.Store : nullptr);
    // A false result for a file means it was not a valid profile; for the store, nothing is
    // reported.
    if (!loaded && !path.isEmpty()) Report(tr("Unable to open the profile: Incorrect profile supplied"));
  } catch (const std::exception& e) {
    Report(QString::fromStdString(e.what()));
  }
  // What was read before a failure stays, as in the loader.
  settings_ = settings;
  AfterProfileLoaded();
  return loaded;
}

void TSimulatorForm::AfterProfileLoaded() {
  rates_.Sort();
  // Rates are sorted and settings clamped before the controls are filled from them.
  config::Clamp(settings_);
  tabs_->FillRates(rates_, settings_.RateIndex);
  if (!adapterItems_.empty()) {
    try {
      const runner::TAdapterChoice choice =
          runner::ChooseAdapter(adapterItems_, adapters_, {}, settings_.Adapter, cmbInterface->currentIndex());
      cmbInterface->setCurrentIndex(choice.Item);
    } catch (const std::exception&) {
      // A profile made on another computer names adapters this one lacks: keep the current one.
    }
  }
  tabs_->ShowSettings(settings_);
  try {
    // The list is parsed into a throwaway object only to check it; a bad list is reported and the
    // earlier accepted list stays.
    selection::TPortBlocking scratch;
    scratch.SetPortListText(settings_.Blocking.PortList);
    acceptedPortList_ = settings_.Blocking.PortList;
  } catch (const std::exception& e) {
    Report(QString::fromStdString(e.what()));
  }
  // During construction the engine is left alone; afterwards pending events run before the filter
  // and all settings are pushed.
  if (ready_) {
    QCoreApplication::processEvents();
    engine::ApplyFilter(*host_.Engine, filter_, groups_);
    ApplySettings(engine::ssAll);
  }
  UpdateActions();
}

void TSimulatorForm::SaveProfileFile(const QString& path) {
  // The shown settings are first taken into settings_, so the saved profile matches the window.
  settings_ = CurrentSettings();
  config::TProfileState state{settings_, rates_, filter_, groups_};
  // An empty path saves to the store; closeEvent uses it to keep the session for the next start.
  config::SaveProfile(path.toStdString(), state, path.isEmpty() ? host_.Store : nullptr);
}

void TSimulatorForm::ChooseAndLoadProfile() {
  const QString path = QFileDialog::getOpenFileName(this, tr("Load Profile"), QString(), tr("Profiles (*.xml)"));
  if (!path.isEmpty()) LoadProfileFile(path);
}

void TSimulatorForm::ChooseAndSaveProfile() {
  QFileDialog dialog(this, tr("Save Profile"), QString(), tr("Profiles (*.xml)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // A name typed without a suffix gets ".xml".
  dialog.setDefaultSuffix(QStringLiteral("xml"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().constFirst();
  GuardedAction([&] { SaveProfileFile(path); });
}

void TSimulatorForm::ProcessStartArguments(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    // A run-time argument sets the limit for the coming run and is not read as a profile.
    if (const std::optional<int> seconds = RuntimeArgument(argument)) {
      controller_->SetRunTimeLimit(*seconds);
      continue;
    }
    if (!IsProfilePath(argument)) continue;
    // The first profile that loads is started at once, ending the scan without reading the store;
    // one that fails to load lets the scan go on.
    if (ReadProfile(argument)) {
      QCoreApplication::processEvents();
      Start();
      return;
    }
  }
  // With no profile started from the arguments, the last session's settings come from the store,
  // if there is one.
  config::TEmulationSettings settings = CurrentSettings();
  config::TProfileState state{settings, rates_, filter_, groups_};
  try {
    if (host_.Store && config::LoadProfile({}, state, host_.Store)) {
      settings_ = settings;
      AfterProfileLoaded();
    }
  } catch (const std::exception& e) {
    Report(QString::fromStdString(e.what()));
  }
}

void TSimulatorForm::RunCommandWords(const QStringList& words) {
  // The first word is skipped; each profile is loaded and applied in turn, and nothing is started
  // or stopped.
  for (const QString& word : words.mid(1)) {
    if (const std::optional<int> seconds = RuntimeArgument(word)) {
      controller_->SetRunTimeLimit(*seconds);
      continue;
    }
    if (!IsProfilePath(word)) continue;
    ReadProfile(word);
    QCoreApplication::processEvents();
    ApplySettings(engine::ssAll);
  }
}

void TSimulatorForm::HandOver(unsigned code, const QByteArray& bytes) {
  switch (code) {
    case kHandOverCommandLine:
      RunCommandWords(SplitHandOverWords(CommandLineFromBytes(bytes)));
      break;
    case kHandOverActivate:
      // Only a visible window is brought forward; a hidden one stays hidden.
      if (isVisible()) {
        if (isMinimized()) showNormal();
        raise();
        activateWindow();
        // Also asks the platform to draw attention to the window for a second.
        QApplication::alert(this, 1000);
      }
      break;
    case kHandOverQuit:
      close();
      break;
    default:
      // Unknown codes are ignored.
      break;
  }
}

// --- Hot key and closing -------------------------------------------------------------------------

void TSimulatorForm::HotKeyPressed() {
  // The press goes through the action, so the same enabling applies; if it is disabled, nothing
  // changes but the note still tells the current state.
  if (acStartStop->isEnabled()) acStartStop->trigger();
  Notify(Running() ? tr("Emulation Started") : tr("Emulation Stopped"));
}

void TSimulatorForm::Notify(const QString& message) {
  // A second press replaces the first note at once.
  delete tooltip_;
  tooltip_ = new TfmTooltip(tr("Tessaro Linkwarp"), message, this);
  tooltip_->show();
  lastNotification_ = message;
  // The text is kept and signalled as well as shown.
  emit notified(message);
}

void TSimulatorForm::closeEvent(QCloseEvent* event) {
  // Closing is never refused; closed_ makes a second close event, e.g. a quit hand-over after the
  // run-time limit closed the window, do nothing more.
  event->accept();
  if (closed_) return;
  if (Running()) Stop();
  try {
    // Both saves share one try, so a failure in saving preferences also skips saving the profile.
    SavePreferences();
    SaveProfileFile({});
  } catch (const std::exception& e) {
    Report(QString::fromStdString(e.what()));
  }
  hotKey_->Unregister();
  if (updater_) {
    // A result box of a check may be open below this call: the checker goes once that is over.
    updater_->Shutdown();
    updater_->deleteLater();
    // Cleared so later uses of updater_ find no checker.
    updater_ = nullptr;
  }
  event->accept();
  closed_ = true;
  emit closed();
}

}  // namespace ui
