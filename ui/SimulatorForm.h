#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>

#include "config/EmulationSettings.h"
#include "config/Presets.h"
#include "config/Preferences.h"
#include "config/ShapingRate.h"
#include "driverapi/Records.h"
#include "engine/Controller.h"
#include "engine/EngineTypes.h"
#include "netinfo/Adapters.h"
#include "netinfo/NetStat.h"
#include "selection/Groups.h"
#include "selection/TrafficFilter.h"
#include "ui/ActionRules.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QSocketNotifier;
class QTableView;
class QTimer;
class QToolButton;

namespace engine {
class TEngine;
class TErrorMailbox;
}  // namespace engine
namespace platform {
class SettingsStore;
}

namespace ui {

// Registers the icons of the window's resource file; once is enough, more is harmless.
void InitResources();

class TConnectionModel;
class TfmTooltip;
class TEffectChart;
class THistogram;
class THotKey;
class TImpairmentTabs;
class TOnlineUpdate;
class TStatusPanels;

// What the window is given by the program (or a test): the driver and the engine made on it, where
// engine threads post their errors, where settings are kept, and how the host is read.
struct TFormHost {
  driverapi::DriverApi* Driver = nullptr;
  engine::TEngine* Engine = nullptr;
  engine::TErrorMailbox* Mailbox = nullptr;  // may be null
  platform::SettingsStore* Store = nullptr;  // null: nothing is loaded or saved
  // The adapter items for the box; by default the driver's list named by the namespace's links.
  std::function<std::vector<netinfo::AdapterItem>(driverapi::DriverApi&, driverapi::AdapterList&)> ReadAdapters;
  std::function<int(const std::vector<netinfo::AdapterItem>&, const driverapi::AdapterList&)> DefaultAdapter;
  // Rebuilds the connection table; by default from the calling thread's namespace.
  std::function<void(netinfo::TNetStat&)> RefreshConnections;
  // Where failures go; by default an error box titled "Linkwarp".
  std::function<void(const QString&)> ReportError;
};

// The main window: adapters, impairment controls, start and stop, statistics, connections, the
// status bar, and the hand-over from a second instance. It holds plain values and hands them to
// the engine's controller; it never takes an engine lock.
class TSimulatorForm : public QMainWindow {
  Q_OBJECT

 public:
  // The once-a-second step of a run: statistics, the run-time limit, and whether the daemon and the
  // interface are still there. The window's timer calls it; tests may too.
  void Tick();
  TSimulatorForm(TFormHost host, const QStringList& arguments, QWidget* parent = nullptr);
  ~TSimulatorForm() override;

  // Every failure a user action raises ends here; by default an error box titled "Linkwarp".
  void SetErrorReporter(std::function<void(const QString&)> report) { reportError_ = std::move(report); }

  void Start();
  void Stop();
  bool Running() const { return controller_->Running(); }
  engine::TEngineController& Controller() { return *controller_; }

  // The section's settings from the controls into the engine (nothing before the window is ready).
  void ApplySettings(engine::TSettingsSection section);
  void UpdateActions();
  void RefreshStatistics(const engine::TEngineCounters& counters);
  void RefreshStatusBar();
  // Graph settings, track-bar resolutions and the hot key from the preferences.
  void ApplyOptions();
  // The options dialog; on OK the values are kept and applied.
  void ShowOptions();
  // The filter editor; on OK the filter is written and handed to the engine.
  void EditFilter();
  // The groups dialog on a copy of the groups, taken back and handed to the engine when it closes.
  void EditGroups();
  const selection::TTrafficFilter& Filter() const { return filter_; }
  const selection::TGroupList& Groups() const { return groups_; }
  // Clears and refills the rate box from the freshly sorted table, on "Unlimited" (else the first).
  void FillRateCombo();
  // The rates dialog on the window's table; afterwards the rate that was chosen stays chosen if it
  // is still listed, and the rate is applied.
  void EditRates();
  // The chosen preset's rate, latency and loss into the controls, then every setting applied.
  void ApplyPreset(const config::TPresetItem& preset);
  // The bridge dialog; on OK the setting is kept for the next Start.
  void ShowBridging();
  // Null once the window has closed.
  TOnlineUpdate* UpdateChecker() const { return updater_; }
  // The last run's report in the "Run Report" dialog; nothing before a run has stopped.
  void ShowRunReport();

  // A running emulation is stopped first. True when the profile loaded.
  bool LoadProfileFile(const QString& path);
  void SaveProfileFile(const QString& path);

  // A request from a second instance (codes 4000, 4001, 4002).
  void HandOver(unsigned code, const QByteArray& bytes);
  // The start-up command line, program path excluded; may start an emulation.
  void ProcessStartArguments(const QStringList& arguments);

  int RunTimeLimit() const { return controller_->RunTimeLimit(); }
  int GraphOffset() const { return graphOffset_; }
  THistogram& Graph() { return *histogram_; }
  TEffectChart& EffectChart() { return *effectChart_; }
  // The run's per-second history as CSV, and the chart as a 32-bit bitmap; file errors are raised.
  void SaveGraphCsv(const QString& path);
  void SaveGraphBitmap(const QString& path);
  const config::TPreferences& Preferences() const { return preferences_; }
  const config::TShapingRateTable& Rates() const { return rates_; }
  config::TPreferences& Preferences() { return preferences_; }
  QString LastNotification() const { return lastNotification_; }
  // The window has been closed (by the user, a hand-over or the run-time limit).
  bool ClosedAlready() const { return closed_; }

 signals:
  // After a hot-key press, with "Emulation Started" or "Emulation Stopped".
  void notified(const QString& message);
  // After closing has stopped the emulation and saved the settings: the program may end.
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildActions();
  void BuildMenus();
  void BuildCentre();
  void FillAdapterCombo();
  void ResetControls();
  void LoadPreferences();
  void SavePreferences();
  void StartStop();
  void RefreshConnections();
  void TerminateConnections(bool selectedOnly);
  void ShowConnections(bool shown);
  void HotKeyPressed();
  void Notify(const QString& message);
  void ShowEngineErrors();
  void RunCommandWords(const QStringList& words);
  void ChooseAndLoadProfile();
  void ChooseAndSaveProfile();
  void ChoosePreset();
  void ChooseAndSaveGraph();
  void Report(const QString& message);
  void SetStartStopLook(bool running);
  // The plain settings value the engine gets: the controls, with the port list last accepted.
  config::TEmulationSettings CurrentSettings() const;
  // Loads without stopping a running emulation, as the command lines do.
  bool ReadProfile(const QString& path);
  void AfterProfileLoaded();
  void GuardedAction(const std::function<void()>& action);

  TFormHost host_;
  std::unique_ptr<engine::TEngineController> controller_;
  std::function<void(const QString&)> reportError_;

  config::TPreferences preferences_;
  config::TShapingRateTable rates_;
  selection::TGroupList groups_;
  selection::TTrafficFilter filter_;
  config::TEmulationSettings settings_;  // the fields the controls do not hold
  std::optional<engine::TFidelityReport> lastReport_;  // the last run's, taken at its Stop
  bool reportDue_ = false;  // a run started and its report is not taken yet
  std::string acceptedPortList_;
  driverapi::AdapterList adapters_{};
  std::vector<netinfo::AdapterItem> adapterItems_;
  bool ready_ = false;
  bool closed_ = false;
  bool startStopBusy_ = false;  // Start or Stop is under way: the action stays disabled
  int graphOffset_ = 0;
  QString lastNotification_;

  // Actions, named as the window's commands.
  QAction* acStartStop = nullptr;
  QAction* acLoadProfile = nullptr;
  QAction* acSaveProfile = nullptr;
  QAction* acFilter = nullptr;
  QAction* acOptions = nullptr;
  QAction* acPresetParams = nullptr;
  QAction* acGroups = nullptr;
  QAction* acBridging = nullptr;
  QAction* acShowConnections = nullptr;
  QAction* acEffectView = nullptr;
  QAction* acRunReport = nullptr;
  QAction* acTerminateConnection = nullptr;
  QAction* acTerminateAll = nullptr;
  QAction* acGraphGoBack = nullptr;
  QAction* acGraphGoForward = nullptr;
  QAction* acGraphSave = nullptr;
  QAction* acHelp = nullptr;
  QAction* acWebSite = nullptr;
  QAction* acCheckForUpdates = nullptr;
  QAction* acAbout = nullptr;

  QComboBox* cmbInterface = nullptr;
  QToolButton* btStart = nullptr;
  TImpairmentTabs* tabs_ = nullptr;
  QWidget* pnEffectView = nullptr;
  QGroupBox* gbChart = nullptr;
  THistogram* histogram_ = nullptr;
  TEffectChart* effectChart_ = nullptr;
  QGroupBox* gbConnections = nullptr;
  QTableView* lvConnections = nullptr;
  TConnectionModel* connections_ = nullptr;
  TStatusPanels* statusPanels_ = nullptr;
  QTimer* timer_ = nullptr;
  QTimer* timerConnections_ = nullptr;
  QSocketNotifier* errorNotifier_ = nullptr;
  THotKey* hotKey_ = nullptr;
  QPointer<TfmTooltip> tooltip_;
  TOnlineUpdate* updater_ = nullptr;
};

}  // namespace ui
