// The rates dialog and its editor, the presets, the bridge dialog and the MAC address lookup.
#include <QtTest>

#include <cstring>
#include <future>
#include <thread>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>

#include "config/RateEditing.h"
#include "driverapi/DriverApi.h"
#include "platform/SettingsStore.h"
#include "tests/ui/FormRig.h"
#include "tests/ui/WhenOpen.h"
#include "ui/Bridging.h"
#include "ui/IPEdit.h"
#include "ui/ImpairmentTabs.h"
#include "ui/MacLookup.h"
#include "ui/ModalCtrl.h"
#include "ui/Presets.h"
#include "ui/Rates.h"
#include "ui/RatesEdit.h"

using ui_test::FormRig;
using ui_test::WhenOpen;

namespace {

// Builds the full built-in rate table in sorted order. The dialog tests take row numbers from
// IndexOfName on this table and use them as view rows, so the view must list rates in the table's
// order.
config::TShapingRateTable BuiltIns() {
  config::TShapingRateTable rates;
  rates.AddBuiltInRates();
  rates.Sort();
  return rates;
}

// Reads back what the impairment tabs currently show, not what the engine holds, so tests can
// check both sides separately.
config::TEmulationSettings Shown(FormRig& rig) {
  config::TEmulationSettings settings;
  rig.Find<ui::TImpairmentTabs>("PageControl")->ReadSettings(settings);
  return settings;
}

QString SelectedRate(FormRig& rig) { return rig.Find<QComboBox>("cmbRates")->currentText(); }

// QComboBox::setCurrentIndex does not emit activated, which Qt raises only for user picks.
// Emitting it by hand makes the form react as if the user had chosen the rate. A name that is not
// in the box gives findText -1, and the box is then left with no selection.
void ChooseRate(FormRig& rig, const QString& name) {
  auto* box = rig.Find<QComboBox>("cmbRates");
  box->setCurrentIndex(box->findText(name));
  emit box->activated(box->currentIndex());
}

// An AdapterList of interfaces "lw0", "lw1" ... with the given media, and items for all of them.
struct Adapters {
  driverapi::AdapterList List{};
  std::vector<netinfo::AdapterItem> Items;

  // Each medium in the list adds one adapter. Its index comes from the post-increment of Count, so
  // for {0, 0, 16} the indices are 0, 1 and 2, the names are "\\DEVICE\\lw0" to "\\DEVICE\\lw2",
  // and the handles are 100 to 102.
  explicit Adapters(std::initializer_list<std::uint32_t> media) {
    for (std::uint32_t medium : media) {
      const std::size_t i = List.Count++;
      const std::string name = "\\DEVICE\\lw" + std::to_string(i);
      // Copying size()+1 bytes also copies the terminating NUL, so the fixed-size name slot holds
      // a proper C string.
      std::memcpy(List.Names[i], name.c_str(), name.size() + 1);
      List.Handles[i] = 100 + i;
      List.Medium[i] = medium;
      // The item shown in the dialog uses the short name "lw<i>", while the list keeps the long
      // device path. The bridge tests rely on this split: the dialog displays one form and stores
      // the other.
      Items.push_back({"lw" + std::to_string(i), static_cast<int>(i) + 1});
    }
  }
};

// The name is value-initialised to zeros and strncpy copies at most size()-1 bytes. The last byte
// therefore stays NUL, longer text is cut short, and every byte after the text is zero.
config::TAdapterName NameOf(const char* text) {
  config::TAdapterName name{};
  std::strncpy(name.data(), text, name.size() - 1);
  return name;
}

// A neighbour lookup that waits until the test lets it answer, and tells on which thread it ran.
struct HeldLookup {
  // Answer is set by the test to release the lookup. Released is shared so the lookup thread can
  // wait on it while the promise stays with the test.
  std::promise<std::optional<selection::THWAddr>> Answer;
  std::shared_future<std::optional<selection::THWAddr>> Released = Answer.get_future().share();
  // Thread is set from inside the lookup as soon as it starts. The test waits on RanOn both to
  // know the lookup has begun and to compare threads.
  std::promise<std::thread::id> Thread;
  std::future<std::thread::id> RanOn = Thread.get_future();
  selection::TIPAddr Asked{};

  ui::TfmMacLookup::TLookup Function() {
    // The lambda captures this, so the HeldLookup must outlive every call of the returned
    // function. The last test keeps it alive until the thread pool has drained.
    return [this](const selection::TIPAddr& address) {
      Asked = address;
      Thread.set_value(std::this_thread::get_id());
      const std::optional<selection::THWAddr> found = Released.get();
      // An empty answer becomes an exception, which is how these tests make the dialog's lookup
      // fail.
      if (!found) throw std::runtime_error("no answer");
      return *found;
    };
  }
};

}  // namespace

// Qt Test runs each private slot as one test. A slot ending in _data fills a table whose rows run
// the same-named test once each, read through QFETCH.
class ToolDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void editAndRemoveFollowTheSelectedRow_data();
  void editAndRemoveFollowTheSelectedRow();
  void doubleClickEditsOnlyAUserRate();
  void invalidRateTextKeepsThePreviousTable();
  void profileWithAnInvalidRateKeepsThePreviousTable();
  void editorValidationFocusesTheBox_data();
  void editorValidationFocusesTheBox();
  void changesReachTheRateBox_data();
  void changesReachTheRateBox();
  void removeAsksFirst();

  void presetListShowsTheNineLinks();
  void applyWithoutASelectionStaysOpen();
  void edgeGoodSignalSetsRateLatencyAndLoss();
  void lossyPresetSetsTheLossBar();
  void presetUsesAnEntryThatBearsItsName();

  void bridgeDialogStartsOnTheStoredAdapters();
  void bridgeDialogRefusals_data();
  void bridgeDialogRefusals();
  void bridgeDialogStoresTheChoiceAndStartBridges();
  void bridgingIsOffWhileRunning();

  void lookupRunsOffTheWindowThread();
  void failedLookupStaysOpen();
  void lookupAnswerAfterCancelIsDropped();
};

void ToolDialogTest::editAndRemoveFollowTheSelectedRow_data() {
  QTest::addColumn<QString>("row");
  QTest::addColumn<bool>("enabled");
  // The built-in "Unlimited" cannot be edited or removed, but a user rate whose name differs only
  // in case can. The two names are looked up as distinct entries.
  QTest::newRow("Unlimited") << "Unlimited" << false;
  QTest::newRow("user rate named unlimited") << "unlimited" << true;
  QTest::newRow("built-in rate") << "384 Kbps (DSL)" << true;
  // An empty name matches no entry, so this row takes the clearSelection branch below.
  QTest::newRow("nothing selected") << "" << false;
}

void ToolDialogTest::editAndRemoveFollowTheSelectedRow() {
  QFETCH(QString, row);
  QFETCH(bool, enabled);
  config::TShapingRateTable rates = BuiltIns();
  rates.Add(config::TShapingRate("unlimited", "64000"));
  ui::TfmRates dialog(nullptr, rates);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Customise Transfer Rates"));
  QCOMPARE(dialog.lvRates->model()->rowCount(), static_cast<int>(rates.Count()));
  QCOMPARE(dialog.lvRates->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Speed Limit"));
  // Select another row first, so the change of selection is what decides.
  dialog.SelectRow(row == QStringLiteral("Unlimited") ? rates.IndexOfName("unlimited") : rates.IndexOfName("Unlimited"));
  // IndexOfName is negative for a name that is not in the table, as the removal test shows with
  // -1. The view is then left with no selected row.
  const int at = rates.IndexOfName(row.toStdString());
  if (at >= 0) {
    dialog.lvRates->selectRow(at);
  } else {
    dialog.lvRates->clearSelection();
  }
  // All four controls follow the selection together, while New stays enabled whatever is selected.
  QCOMPARE(dialog.acEdit->isEnabled(), enabled);
  QCOMPARE(dialog.acRemove->isEnabled(), enabled);
  QCOMPARE(dialog.btEdit->isEnabled(), enabled);
  QCOMPARE(dialog.btRemove->isEnabled(), enabled);
  QVERIFY(dialog.acNew->isEnabled());
}

void ToolDialogTest::doubleClickEditsOnlyAUserRate() {
  config::TShapingRateTable rates = BuiltIns();
  ui::TfmRates dialog(nullptr, rates);
  int editors = 0;
  QStringList seen;
  // The runner replaces the editor's own modal loop. It records how the editor was filled, then
  // returns false as if the user had cancelled, so the table is not changed.
  dialog.SetEditorRunner([&](ui::TfmRatesEdit& editor) {
    ++editors;
    seen = {editor.windowTitle(), editor.leAlias->text(), editor.leSpeed->text()};
    return false;
  });
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  const QModelIndex unlimited = dialog.lvRates->model()->index(rates.IndexOfName("Unlimited"), 0);
  dialog.lvRates->selectRow(unlimited.row());
  // Double-clicking the built-in Unlimited row must not open the editor at all, so the counter
  // stays at zero.
  emit dialog.lvRates->doubleClicked(unlimited);
  QCOMPARE(editors, 0);
  const QModelIndex isdn = dialog.lvRates->model()->index(rates.IndexOfName("64 Kbps (single channel ISDN)"), 0);
  dialog.lvRates->selectRow(isdn.row());
  emit dialog.lvRates->doubleClicked(isdn);
  QCOMPARE(editors, 1);
  // The editor opens in edit mode, titled "Edit Transfer Rate", with the selected rate's name and
  // speed already filled in.
  QCOMPARE(seen, (QStringList{"Edit Transfer Rate", "64 Kbps (single channel ISDN)", "64000"}));
}

void ToolDialogTest::invalidRateTextKeepsThePreviousTable() {
  FormRig rig;
  ChooseRate(rig, QStringLiteral("384 Kbps (DSL)"));
  const config::TShapingRateTable before = rig.Form().Rates();
  QStringList told;
  bool edited = false;
  // The handler is set up before the Edit Rates button is clicked below, and drives the dialog
  // from the inside once that click opens it.
  WhenOpen<ui::TfmRates>([&](ui::TfmRates& dialog) {
    dialog.SetEditorRunner([&](ui::TfmRatesEdit& editor) {
      editor.SetReporter([&](const QString& message) { told << message; });
      editor.show();
      // 1000000001 is one above the upper bound named in the message, so OK must refuse it.
      editor.leSpeed->setText(QStringLiteral("1000000001"));
      editor.mcOKCancel->btOK->click();
      edited = editor.isVisible();  // still open after the refusal
      return editor.result() == QDialog::Accepted;
    });
    // The last row is edited. In the sorted built-in table this is a user-editable rate, so Edit
    // is enabled.
    dialog.SelectRow(static_cast<int>(dialog.lvRates->model()->rowCount()) - 1);
    dialog.acEdit->trigger();
    dialog.btClose->click();
  });
  rig.Find<QToolButton>("btEditRates")->click();
  QVERIFY(edited);
  QCOMPARE(told, QStringList{"Invalid rate value: 1000000001. Must be between 1200 and 1000000000."});
  // Because the edit was refused, the form's table and the rate it was using stay exactly as they
  // were before the dialog opened.
  QVERIFY(rig.Form().Rates() == before);
  QCOMPARE(SelectedRate(rig), QStringLiteral("384 Kbps (DSL)"));
}

void ToolDialogTest::profileWithAnInvalidRateKeepsThePreviousTable() {
  FormRig rig;
  ChooseRate(rig, QStringLiteral("384 Kbps (DSL)"));
  const config::TShapingRateTable before = rig.Form().Rates();
  QTemporaryDir folder;
  const QString path = folder.filePath(QStringLiteral("bad-rate.xml"));
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  // The second item's rate, 1199, is one below the 1200 minimum. The whole profile is refused, so
  // even the valid "fine" item must not appear in the form.
  file.write("<?xml version=\"1.0\"?>\n<simulator-profile><general><rates>"
             "<item><name>fine</name><rate>64000</rate></item>"
             "<item><name>too slow</name><rate>1199</rate></item>"
             "</rates><rateindex>1</rateindex></general></simulator-profile>\n");
  file.close();
  QVERIFY(!rig.Form().LoadProfileFile(path));
  QCOMPARE(rig.Errors,
           QStringList{"Unable to open the profile: Invalid rate value: 1199. Must be between 1200 and 1000000000."});
  QVERIFY(rig.Form().Rates() == before);
  // The rate box still holds the old entries. A partly loaded table would change this count.
  QCOMPARE(rig.Find<QComboBox>("cmbRates")->count(), static_cast<int>(before.Count()));
  QCOMPARE(SelectedRate(rig), QStringLiteral("384 Kbps (DSL)"));
}

void ToolDialogTest::editorValidationFocusesTheBox_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("rate");
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("focused");
  // The name is checked first and blank space counts as no name, so the bad rate "abc" is never
  // reported in this row.
  QTest::newRow("no name") << "  " << "abc" << "Please enter a name for transfer rate" << "leAlias";
  QTest::newRow("no rate") << "Mine" << " " << "Please enter a name transfer rate in bps" << "leSpeed";
  // A rate may have one value or two separated by a colon; three parts, as here, are refused. The
  // "good" row uses the dual form 30000:60000 and is accepted.
  QTest::newRow("bad rate") << "Mine" << "64000:2:3" << "Invalid rate format: 64000:2:3" << "leSpeed";
  QTest::newRow("good") << "Mine" << "30000:60000" << "" << "";
}

void ToolDialogTest::editorValidationFocusesTheBox() {
  QFETCH(QString, name);
  QFETCH(QString, rate);
  QFETCH(QString, message);
  QFETCH(QString, focused);
  ui::TfmRatesEdit editor(nullptr, QStringLiteral("New"));
  QCOMPARE(editor.windowTitle(), QStringLiteral("New Transfer Rate"));
  QCOMPARE(editor.lbSpeed->text(), QStringLiteral("Bit/s (e.g. 7000 or 30000:60000 for dual rate)"));
  QCOMPARE(editor.leAlias->maxLength(), 64);
  QStringList told;
  editor.SetReporter([&](const QString& text) { told << text; });
  editor.show();
  QVERIFY(QTest::qWaitForWindowActive(&editor));
  // The values are set after the window is active, so the focus checked below comes from
  // validation and not from the dialog's initial focus.
  editor.SetValues(name, rate);
  editor.mcOKCancel->btOK->click();
  if (message.isEmpty()) {
    QVERIFY(told.isEmpty());
    QCOMPARE(editor.result(), static_cast<int>(QDialog::Accepted));
    return;
  }
  QCOMPARE(told, QStringList{message});
  QVERIFY(editor.isVisible());
  // Each refusal moves the focus to the box holding the wrong value, so the user can correct it
  // straight away.
  QCOMPARE(QApplication::focusWidget()->objectName(), focused);
}

void ToolDialogTest::changesReachTheRateBox_data() {
  QTest::addColumn<QString>("action");
  QTest::addColumn<QString>("selected");
  QTest::newRow("new rate") << "new" << "384 Kbps (DSL)";
  // Renaming the selected DSL rate removes the name the rate box was showing. The box then falls
  // back to Unlimited, which also turns off rate limiting.
  QTest::newRow("selected rate renamed") << "rename" << "Unlimited";
  QTest::newRow("selected rate removed") << "remove" << "Unlimited";
}

void ToolDialogTest::changesReachTheRateBox() {
  QFETCH(QString, action);
  QFETCH(QString, selected);
  FormRig rig;
  ChooseRate(rig, QStringLiteral("384 Kbps (DSL)"));
  QVERIFY(rig.Form().Controller().Status().RateLimited);
  WhenOpen<ui::TfmRates>([&](ui::TfmRates& dialog) {
    // Removal asks for confirmation, and the asker answering true stands for the user confirming.
    dialog.SetAsker([](const QString&) { return true; });
    dialog.SetEditorRunner([&](ui::TfmRatesEdit& editor) {
      if (action == QStringLiteral("new")) {
        // A new rate leaves the selected DSL entry untouched, so the rate box keeps it and
        // limiting stays on.
        editor.SetValues(QStringLiteral("Mine"), QStringLiteral("30000:60000"));
      } else {
        editor.leAlias->setText(QStringLiteral("My DSL"));
      }
      editor.accept();
      return editor.result() == QDialog::Accepted;
    });
    const config::TShapingRateTable& rates = rig.Form().Rates();
    dialog.SelectRow(rates.IndexOfName("384 Kbps (DSL)"));
    // Only one of these three branches fires for each data row, all after the DSL row has been
    // selected, so Edit and Remove act on that row.
    if (action == QStringLiteral("new")) dialog.acNew->trigger();
    if (action == QStringLiteral("rename")) dialog.acEdit->trigger();
    if (action == QStringLiteral("remove")) dialog.acRemove->trigger();
    dialog.btClose->click();
  });
  rig.Find<QToolButton>("btEditRates")->click();
  const config::TShapingRateTable& rates = rig.Form().Rates();
  auto* box = rig.Find<QComboBox>("cmbRates");
  QCOMPARE(box->count(), static_cast<int>(rates.Count()));
  // The rate box must mirror the table item by item and in the same order, not just have the same
  // number of entries.
  for (int i = 0; i < box->count(); ++i)
    QCOMPARE(box->itemText(i).toStdString(), rates[static_cast<std::size_t>(i)].Name);
  QCOMPARE(SelectedRate(rig), selected);
  // The rate box's choice was applied: only the kept DSL rate still limits.
  QCOMPARE(rig.Form().Controller().Status().RateLimited, selected != QStringLiteral("Unlimited"));
  if (action == QStringLiteral("new")) {
    const int mine = rates.IndexOfName("Mine");
    QVERIFY(mine >= 0);
    // RateToText turns the stored dual rate back into its colon form, which shows both values were
    // kept.
    QCOMPARE(config::RateToText(rates[static_cast<std::size_t>(mine)]), std::string("30000:60000"));
  }
  if (action == QStringLiteral("rename")) QVERIFY(rates.IndexOfName("My DSL") >= 0);
  // The old DSL name survives only when a new rate was added.
  QCOMPARE(rates.IndexOfName("384 Kbps (DSL)") >= 0, action == QStringLiteral("new"));
}

void ToolDialogTest::removeAsksFirst() {
  config::TShapingRateTable rates = BuiltIns();
  ui::TfmRates dialog(nullptr, rates);
  QStringList asked;
  bool answer = false;
  // The asker records each question and returns whatever answer currently holds. It answers false
  // on the first call and true on the second.
  dialog.SetAsker([&](const QString& question) {
    asked << question;
    return answer;
  });
  dialog.show();
  dialog.SelectRow(rates.IndexOfName("384 Kbps (DSL)"));
  dialog.acRemove->trigger();
  QCOMPARE(asked, QStringList{"Remove '384 Kbps (DSL)' ?"});
  // A "no" answer leaves the rate in the table.
  QVERIFY(rates.IndexOfName("384 Kbps (DSL)") >= 0);
  answer = true;
  dialog.acRemove->trigger();
  QCOMPARE(rates.IndexOfName("384 Kbps (DSL)"), -1);
  QCOMPARE(dialog.lvRates->model()->rowCount(), static_cast<int>(rates.Count()));
  // Nothing is selected afterwards, so nothing more can be removed by accident.
  QVERIFY(!dialog.acRemove->isEnabled());
}

void ToolDialogTest::presetListShowsTheNineLinks() {
  ui::TfmPresets dialog(nullptr);
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Preset Parameters"));
  QTreeWidget* list = dialog.lvPreset;
  // The list shows nine presets. Row 0 and row 6 are checked column by column below, including the
  // units the speeds are shown in.
  QCOMPARE(list->topLevelItemCount(), 9);
  QCOMPARE(list->headerItem()->text(3), QStringLiteral("Latency, ms"));
  QCOMPARE(list->headerItem()->text(4), QStringLiteral("Loss, %"));
  const QStringList first = {"3G, good signal", "850 kbit/s", "420 kbit/s", "90", "0"};
  const QStringList wifi = {"WiFi, good signal", "45.0 Mbit/s", "40.0 Mbit/s", "0", "0"};
  for (int column = 0; column < 5; ++column) {
    QCOMPARE(list->topLevelItem(0)->text(column), first[column]);
    QCOMPARE(list->topLevelItem(6)->text(column), wifi[column]);
  }
  // Row 3 is "Edge, good signal", as the next test shows, and it carries an icon in its first
  // column.
  QVERIFY(!list->topLevelItem(3)->icon(0).isNull());
}

void ToolDialogTest::applyWithoutASelectionStaysOpen() {
  ui::TfmPresets dialog(nullptr);
  QStringList told;
  dialog.SetInformer([&](const QString& message) { told << message; });
  dialog.show();
  // With no row selected, Apply only reports a message; the dialog stays open and Chosen stays
  // empty.
  dialog.btApply->click();
  QCOMPARE(told, QStringList{"Please select a preset configuration"});
  QVERIFY(dialog.isVisible());
  QVERIFY(!dialog.Chosen());
  // A double click applies the row it hits.
  QTreeWidgetItem* row = dialog.lvPreset->topLevelItem(7);
  dialog.lvPreset->setCurrentItem(row);
  // Row 7 is double-clicked without pressing Apply. The dialog is accepted and Chosen names the
  // preset of that row.
  emit dialog.lvPreset->itemDoubleClicked(row, 0);
  QCOMPARE(dialog.result(), static_cast<int>(QDialog::Accepted));
  QVERIFY(dialog.Chosen());
  QCOMPARE(dialog.Chosen()->Name, std::string("WiFi, average quality"));
}

void ToolDialogTest::edgeGoodSignalSetsRateLatencyAndLoss() {
  FormRig rig;
  rig.Find<QCheckBox>("cbEnableLoss")->click();  // on before, off after
  // The preset is applied twice. The second time it must reuse the rate entry created the first
  // time instead of adding another one.
  for (int round = 0; round < 2; ++round) {
    WhenOpen<ui::TfmPresets>([](ui::TfmPresets& dialog) {
      // Row 3 is the Edge preset. Applying it creates or reuses a rate entry named after the
      // preset.
      dialog.lvPreset->setCurrentItem(dialog.lvPreset->topLevelItem(3));
      dialog.btApply->click();
    });
    rig.Find<QAction>("acPresetParams")->trigger();
    const config::TShapingRateTable& rates = rig.Form().Rates();
    QCOMPARE(rates.Count(), std::size_t{14});  // the second application adds nothing
    const int at = rates.IndexOfName("Edge, good signal");
    QVERIFY(at >= 0);
    // This preset's rate is stored as the dual value 250000:200000.
    QCOMPARE(config::RateToText(rates[static_cast<std::size_t>(at)]), std::string("250000:200000"));
    QCOMPARE(SelectedRate(rig), QStringLiteral("Edge, good signal"));
    // The box's current index must equal the table index, which shows the box and the table keep
    // the same order.
    QCOMPARE(rig.Find<QComboBox>("cmbRates")->currentIndex(), at);
    const config::TEmulationSettings shown = Shown(rig);
    QVERIFY(shown.Latency.Enabled);
    QCOMPARE(shown.Latency.Kind, config::kLatencyFixed);
    // Latency is fixed, so both ends of the delay range are 360 ms, with an impact of 100.
    QCOMPARE(shown.Latency.DelayFrom, 360);
    QCOMPARE(shown.Latency.DelayTo, 360);
    QCOMPARE(shown.Latency.Impact, 100);
    QVERIFY(!shown.Loss.Enabled);
    QCOMPARE(shown.Loss.Type, config::kAmountPercentage);
    // And the engine has them.
    const engine::TEmulationStatus status = rig.Form().Controller().Status();
    QVERIFY(status.RateLimited);
    QVERIFY(status.Latency);
    QVERIFY(!status.Loss);
  }
}

void ToolDialogTest::lossyPresetSetsTheLossBar() {
  FormRig rig;
  // FindPreset's result is dereferenced directly, so the name must match a preset exactly.
  rig.Form().ApplyPreset(*config::FindPreset("3G, lossy conditions"));
  const config::TEmulationSettings shown = Shown(rig);
  QVERIFY(shown.Loss.Enabled);
  // The lossy preset turns on loss at 10 and pushes it to the engine, not only to the tabs.
  QCOMPARE(shown.Loss.Impact, 10);
  QVERIFY(rig.Form().Controller().Status().Loss);
}

void ToolDialogTest::presetUsesAnEntryThatBearsItsName() {
  FormRig rig;
  WhenOpen<ui::TfmRates>([](ui::TfmRates& dialog) {
    dialog.SetEditorRunner([](ui::TfmRatesEdit& editor) {
      // A user rate is created that already carries the Edge preset's name, with the very
      // different rate 9600.
      editor.SetValues(QStringLiteral("Edge, good signal"), QStringLiteral("9600"));
      editor.accept();
      return true;
    });
    dialog.acNew->trigger();
    dialog.btClose->click();
  });
  rig.Find<QToolButton>("btEditRates")->click();
  const std::size_t count = rig.Form().Rates().Count();
  rig.Form().ApplyPreset(*config::FindPreset("Edge, good signal"));
  const config::TShapingRateTable& rates = rig.Form().Rates();
  // Applying the preset adds no entry. It selects the existing entry of that name and keeps its
  // 9600 rate instead of overwriting it with the preset's speeds.
  QCOMPARE(rates.Count(), count);
  QCOMPARE(SelectedRate(rig), QStringLiteral("Edge, good signal"));
  QCOMPARE(config::RateToText(rates[static_cast<std::size_t>(rates.IndexOfName("Edge, good signal"))]),
           std::string("9600"));
}

void ToolDialogTest::bridgeDialogStartsOnTheStoredAdapters() {
  // The three adapters all have medium 0. Stored adapter A is the third one, and stored adapter B
  // is not in the list.
  const Adapters adapters({0, 0, 0});
  config::TBridgePreferences stored;
  stored.Enabled = true;
  stored.AdapterA = NameOf("\\DEVICE\\lw2");
  stored.AdapterB = NameOf("\\DEVICE\\gone");
  ui::TfmBridging dialog(nullptr, adapters.Items, adapters.List, stored);
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Ethernet Bridge"));
  QCOMPARE(dialog.cbEnableBridging->text(), QStringLiteral("Bridge the following adapters and enable packet forwarding"));
  QCOMPARE(dialog.lbAnd->text(), QStringLiteral("and"));
  QVERIFY(dialog.cbEnableBridging->isChecked());
  QCOMPARE(dialog.cmbAdapterA->count(), 3);
  // A stored device path is matched to its entry and shown by its short name. The missing adapter
  // B leaves its box with no selection, index -1.
  QCOMPARE(dialog.cmbAdapterA->currentText(), QStringLiteral("lw2"));
  QCOMPARE(dialog.cmbAdapterB->currentIndex(), -1);
  // Cancel keeps the stored setting as it was.
  dialog.cmbAdapterB->setCurrentIndex(0);
  dialog.mcOKCancel->btCancel->click();
  // Changing a box and then pressing Cancel leaves Preferences equal to the stored value.
  QVERIFY(dialog.Preferences() == stored);
}

void ToolDialogTest::bridgeDialogRefusals_data() {
  QTest::addColumn<int>("a");
  QTest::addColumn<int>("b");
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("focused");
  QTest::newRow("neither") << -1 << -1 << "Both adapters must be specified" << "cmbAdapterA";
  QTest::newRow("second missing") << 0 << -1 << "Both adapters must be specified" << "cmbAdapterB";
  // The media are {0, 0, 16}, so index 2 is the adapter with the other medium. The rows marked
  // "not Ethernet" pick it for one side.
  QTest::newRow("first not Ethernet") << 2 << 0 << "Both adapters must be Ethernet (802.3) adapters" << "cmbAdapterA";
  QTest::newRow("second not Ethernet") << 1 << 2 << "Both adapters must be Ethernet (802.3) adapters" << "cmbAdapterB";
  // The checks run in order: both chosen, then both media, then the two differing. So picking
  // index 1 twice passes the first two checks and fails only here.
  QTest::newRow("one adapter twice") << 1 << 1 << "The two bridged adapters must be different" << "cmbAdapterB";
}

void ToolDialogTest::bridgeDialogRefusals() {
  QFETCH(int, a);
  QFETCH(int, b);
  QFETCH(QString, message);
  QFETCH(QString, focused);
  const Adapters adapters({0, 0, 16});
  // The dialog starts from default preferences, and each refusal must leave them at that default.
  ui::TfmBridging dialog(nullptr, adapters.Items, adapters.List, {});
  QStringList told;
  dialog.SetReporter([&](const QString& text) { told << text; });
  dialog.show();
  QVERIFY(QTest::qWaitForWindowActive(&dialog));
  dialog.cmbAdapterA->setCurrentIndex(a);
  dialog.cmbAdapterB->setCurrentIndex(b);
  dialog.cbEnableBridging->setChecked(true);
  dialog.mcOKCancel->btOK->click();
  QCOMPARE(told, QStringList{message});
  QVERIFY(dialog.isVisible());
  // The focus goes to whichever box caused the refusal, A or B, as listed in the data rows.
  QCOMPARE(QApplication::focusWidget()->objectName(), focused);
  QVERIFY(dialog.Preferences() == config::TBridgePreferences{});
}

void ToolDialogTest::bridgeDialogStoresTheChoiceAndStartBridges() {
  QTemporaryDir folder;
  platform::SettingsStore store(folder.filePath(QStringLiteral("settings")).toStdString());
  // The rig's three adapters carry the names "\\DEVICE\\sim0" to "\\DEVICE\\sim2", as the checks
  // below show, and the settings are written to a store in a temporary folder.
  FormRig rig(3, {}, &store);
  rig.Form().show();
  WhenOpen<ui::TfmBridging>([](ui::TfmBridging& dialog) {
    // No adapters are stored yet, so adapter A starts with no selection.
    QCOMPARE(dialog.cmbAdapterA->currentIndex(), -1);
    dialog.cbEnableBridging->setChecked(true);
    dialog.cmbAdapterA->setCurrentIndex(0);
    dialog.cmbAdapterB->setCurrentIndex(2);
    dialog.mcOKCancel->btOK->click();
  });
  rig.Find<QAction>("acBridging")->trigger();
  const config::TBridgePreferences& bridge = rig.Form().Preferences().Bridge;
  QVERIFY(bridge.Enabled);
  QCOMPARE(QString::fromLatin1(bridge.AdapterA.data()), QStringLiteral("\\DEVICE\\sim0"));
  QCOMPARE(QString::fromLatin1(bridge.AdapterB.data()), QStringLiteral("\\DEVICE\\sim2"));
  // "\\DEVICE\\sim0" is 12 characters long. Every byte from offset 12 to the end must be zero, so
  // the stored name is NUL-padded with no leftovers from earlier contents.
  QVERIFY(std::all_of(bridge.AdapterA.begin() + 12, bridge.AdapterA.end(), [](char c) { return c == 0; }));

  // Start runs the bridge: both ports redirected both ways and promiscuous, the one between not.
  rig.Form().Start();
  // On failure, the reported errors are printed, to show why Start did not run.
  QVERIFY2(rig.Form().Running(), qPrintable(rig.Errors.join("; ")));
  const auto bridged = [&] {
    return rig.Driver.Mode(rig.Adapters[0]) == 3 && rig.Driver.Mode(rig.Adapters[2]) == 3;
  };
  // The driver's mode is polled for up to 10 seconds, so it may be set after Start returns. Both
  // bridged adapters must reach mode 3.
  QVERIFY(QTest::qWaitFor(bridged, 10000));
  QCOMPARE(rig.Driver.HwFilter(rig.Adapters[0]) & 0x20u, 0x20u);
  QCOMPARE(rig.Driver.HwFilter(rig.Adapters[2]) & 0x20u, 0x20u);
  // Adapter 1 is not in the bridge, so the driver leaves its mode at 0.
  QCOMPARE(rig.Driver.Mode(rig.Adapters[1]), 0u);
  rig.Form().Stop();
  // Stop returns adapter 0's mode to 0 and its hardware filter to 0x0B.
  QCOMPARE(rig.Driver.Mode(rig.Adapters[0]), 0u);
  QCOMPARE(rig.Driver.HwFilter(rig.Adapters[0]), 0x0Bu);

  // An adapter outside the bridge cannot be emulated while the bridge is on.
  rig.Find<QComboBox>("cmbInterface")->setCurrentIndex(1);
  rig.Form().Start();
  QVERIFY(!rig.Form().Running());
  QVERIFY(rig.Errors.last().startsWith(
      QStringLiteral("Cannot start simulation because you have chosen an adapter that does not belong to the bridge.")));

  // Closing keeps the choice in the "Bridge" section: whole 256-byte names and the check box.
  rig.Form().close();
  const std::string section = std::string(config::kPreferencesKey) + "\\Bridge";
  const auto storedB = store.Read(section, "AdapterB");
  QVERIFY(storedB.has_value());
  // The whole fixed 256-byte name array is stored. Reading it as a C string stops at the first NUL
  // and gives back the device path.
  QCOMPARE(storedB->Binary.size(), std::size_t{256});
  QCOMPARE(std::string(reinterpret_cast<const char*>(storedB->Binary.data())), std::string("\\DEVICE\\sim2"));
  const auto enabled = store.Read(section, "Enabled");
  QVERIFY(enabled.has_value());
  // The check box is stored as the string "1".
  QCOMPARE(enabled->String, std::string("1"));
}

void ToolDialogTest::bridgingIsOffWhileRunning() {
  FormRig rig(2);
  auto* bridging = rig.Find<QAction>("acBridging");
  // The Bridging action is available while stopped, is turned off during emulation, and comes back
  // after Stop.
  QVERIFY(bridging->isEnabled());
  rig.Form().Start();
  QVERIFY(rig.Form().Running());
  QVERIFY(!bridging->isEnabled());
  rig.Form().Stop();
  QVERIFY(bridging->isEnabled());
  FormRig none(0);
  // With no adapters at all, bridging stays disabled even though nothing is running.
  QVERIFY(!none.Find<QAction>("acBridging")->isEnabled());
}

void ToolDialogTest::lookupRunsOffTheWindowThread() {
  HeldLookup held;
  ui::TfmMacLookup dialog(nullptr, held.Function());
  QCOMPARE(dialog.windowTitle(), QStringLiteral("MAC Address Lookup"));
  QCOMPARE(dialog.gbAddress->title(), QStringLiteral("Please enter an IP Address"));
  QCOMPARE(dialog.size(), QSize(238, 122));
  // The edit box's geometry is relative to the group box, so it is shifted by the group box's
  // position to give dialog coordinates.
  QCOMPARE(dialog.edIPAddr->geometry().translated(dialog.gbAddress->pos()), QRect(70, 35, 130, 21));
  dialog.show();
  QVERIFY(QTest::qWaitForWindowActive(&dialog));
  QTRY_VERIFY(dialog.edIPAddr->Field(0)->hasFocus());
  dialog.edIPAddr->SetAddr(0x0A4D0304);  // 10.77.3.4
  dialog.btLookup->click();
  // While the lookup is running, the dialog reports Busy and disables Lookup, so a second lookup
  // cannot be started.
  QVERIFY(dialog.Busy());
  QVERIFY(!dialog.btLookup->isEnabled());
  // The window's thread goes on while the lookup waits for its neighbour.
  QVERIFY(held.RanOn.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  QVERIFY(held.RanOn.get() != std::this_thread::get_id());
  int ticks = 0;
  QTimer timer;
  connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  // Three timer ticks of 5 ms each prove the window's event loop keeps running while the lookup is
  // still held.
  QTRY_VERIFY(ticks >= 3);
  QVERIFY(dialog.isVisible());
  // The spy is created before the answer is released, so the lookupFinished signal cannot be
  // missed.
  QSignalSpy finished(&dialog, &ui::TfmMacLookup::lookupFinished);
  held.Answer.set_value(selection::THWAddr::Create("0200004D0304"));
  QVERIFY(finished.wait(10000));
  QCOMPARE(dialog.result(), static_cast<int>(QDialog::Accepted));
  // The answer from the other thread becomes the dialog's result and closes it with OK, and the
  // lookup was asked about the typed address.
  QCOMPARE(QString::fromStdString(selection::HWAddrToText(dialog.Result())), QStringLiteral("0200004D0304"));
  QCOMPARE(QString::fromStdString(selection::IPAddrToText(held.Asked)), QStringLiteral("10.77.3.4"));
}

void ToolDialogTest::failedLookupStaysOpen() {
  HeldLookup held;
  ui::TfmMacLookup dialog(nullptr, held.Function());
  QStringList told;
  dialog.SetReporter([&](const QString& message) { told << message; });
  dialog.show();
  // No address is typed, so the lookup runs on whatever address the empty edit gives. Only the
  // failure path matters here.
  dialog.btLookup->click();
  // The lookup is blocked until Answer is set, so lookupFinished cannot fire before this spy
  // exists.
  QSignalSpy finished(&dialog, &ui::TfmMacLookup::lookupFinished);
  held.Answer.set_value(std::nullopt);
  QVERIFY(finished.wait(10000));
  QCOMPARE(told, QStringList{"Unable to convert the IP address to a MAC address"});
  QVERIFY(dialog.isVisible());
  // After a failure, Lookup is enabled again for a retry and the result stays empty.
  QVERIFY(dialog.btLookup->isEnabled());
  QCOMPARE(dialog.Result(), selection::THWAddr{});
}

void ToolDialogTest::lookupAnswerAfterCancelIsDropped() {
  QStringList told;
  // Cancelled while looking up: the late answer neither closes with OK nor reports.
  {
    HeldLookup held;
    ui::TfmMacLookup dialog(nullptr, held.Function());
    dialog.SetReporter([&](const QString& message) { told << message; });
    dialog.show();
    dialog.btLookup->click();
    dialog.btCancel->click();
    QCOMPARE(dialog.result(), static_cast<int>(QDialog::Rejected));
    QSignalSpy finished(&dialog, &ui::TfmMacLookup::lookupFinished);
    held.Answer.set_value(std::nullopt);
    // lookupFinished still fires for the late answer, but because of the cancel it neither reports
    // an error nor stores a result.
    QVERIFY(finished.wait(10000));
    QVERIFY(told.isEmpty());
    QCOMPARE(dialog.Result(), selection::THWAddr{});
  }
  // Destroyed while looking up: the answer finds nobody to tell.
  auto held = std::make_shared<HeldLookup>();
  auto* dialog = new ui::TfmMacLookup(nullptr, held->Function());
  dialog->SetReporter([&](const QString& message) { told << message; });
  dialog->show();
  dialog->btLookup->click();
  // Waiting for RanOn makes sure the delete below happens while the lookup is really in progress.
  QVERIFY(held->RanOn.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  delete dialog;
  held->Answer.set_value(selection::THWAddr::Create("020000000001"));
  // The global thread pool is waited on and then queued events are processed, so any report the
  // late answer might send would have arrived before told is checked.
  QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
  QCoreApplication::processEvents();
  QVERIFY(told.isEmpty());
}

// Creates the application object the widgets need, then runs every test slot.
QTEST_MAIN(ToolDialogTest)
#include "ToolDialogTest.moc"
