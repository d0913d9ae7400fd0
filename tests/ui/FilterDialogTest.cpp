// The filter editor and the group dialogs, alone and opened from the window.
#include <arpa/inet.h>

#include <QtTest>

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>

#include "engine/Engine.h"
#include "platform/Lock.h"
#include "tests/ui/FormRig.h"
#include "ui/EditFilter.h"
#include "ui/GroupsDialog.h"
#include "ui/IPEdit.h"
#include "ui/ModalCtrl.h"

using ui_test::FormRig;

namespace {

// inet_addr parses dotted text into a 32-bit address in network byte order, which Create wraps as
// an IPv4 TIPAddr.
selection::TIPAddr V4(const QString& text) { return selection::TIPAddr::Create(inet_addr(qPrintable(text))); }

selection::TIPAddr V6(const char* text) {
  // Zero-initialised, so the parser fills a clean address before Create wraps it as IPv6.
  selection::TIn6_addr address{};
  selection::TextToIn6Addr(text, address);
  return selection::TIPAddr::Create(address);
}

template <typename T>
T* Child(QWidget& dialog, const QString& name) {
  T* child = dialog.findChild<T*>(name);
  // qFatal stops the whole test run when no descendant has that object name, so a renamed control
  // fails at once instead of handing the caller a null pointer.
  if (!child) qFatal("no control %s", qPrintable(name));
  return child;
}

// Runs `act` on the modal dialog of type T as soon as it is open.
template <typename T>
void WhenOpen(std::function<void(T&)> act) {
  // Same polling helper as in the other dialog tests: a parentless 10 ms timer waits for the modal
  // dialog of type T, then stops, schedules its own deletion and runs act once.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(*dialog);
    }
  });
  timer->start();
}

// The dialog as a user leaves it before OK: a protocol by its text, and per endpoint the radio
// buttons and fields named by their controls.
struct Setting {
  QString Control;  // an object name; a radio button is clicked, an edit takes Value
  // The text typed into an edit, a dotted address for an IPv4 edit, or a combo box index written
  // as a number; a radio button ignores it.
  QString Value;
};

// The endpoint controls are set under a protocol that enables them all, as a user sets them before
// choosing a protocol that disables them; then the protocol is chosen.
void Apply(ui::TfmEditFilter& dialog, const QString& protocol, const QList<Setting>& settings) {
  // TCP of the same family enables the address and port boxes of both endpoints, so every named
  // control can take its setting first.
  dialog.cmbProtocol->setCurrentText(protocol.contains(QLatin1String("IPv6")) ? QStringLiteral("IPv6 TCP")
                                                                             : QStringLiteral("IPv4 TCP"));
  for (const Setting& setting : settings) {
    QWidget* control = Child<QWidget>(dialog, setting.Control);
    if (auto* radio = qobject_cast<QRadioButton*>(control)) {
      // Radio buttons are clicked rather than set checked, so the dialog's click handlers show and
      // hide the dependent rows as they would for a user.
      radio->click();
    } else if (auto* v4 = qobject_cast<ui::TIPv4Edit*>(control)) {
      // The IPv4 edit takes a parsed address through SetEditAddr rather than as text.
      v4->SetEditAddr(V4(setting.Value));
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
      edit->setText(setting.Value);
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
      combo->setCurrentIndex(setting.Value.toInt());
    } else {
      QFAIL(qPrintable("cannot set " + setting.Control));
    }
  }
  // Only now is the requested protocol chosen, by exact text; the comparison catches a name the
  // combo box does not list, for which findText gives -1 and no protocol is selected.
  dialog.cmbProtocol->setCurrentIndex(dialog.cmbProtocol->findText(protocol, Qt::MatchExactly));
  QCOMPARE(dialog.cmbProtocol->currentText(), protocol);
}

}  // namespace

// Registers the settings list with Qt's meta-type system so that it can serve as a QTest data
// column.
Q_DECLARE_METATYPE(QList<Setting>)

class FilterDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void okValidatesInOrder_data();
  void okValidatesInOrder();
  void ipv6AddressWithAnIPv4ProtocolLeavesTheIPv4EditEmpty();
  void addPortTakesOnlyPortNumbers_data();
  void addPortTakesOnlyPortNumbers();
  void removeDeletesEverySelectedPort();
  void enablingFollowsTheProtocol_data();
  void enablingFollowsTheProtocol();
  void addressRowsFollowTheKindAndFamily();
  void portPageFollowsTheKind();
  void macLookupFillsTheEdit();

  void anyIsWrittenWithTheKindsThroughTheWindow();
  void cancelWritesNothing();

  void addressDialogRefusesAnEmptyAddress_data();
  void addressDialogRefusesAnEmptyAddress();
  void groupActionsFollowTheSelection();
  void groupsAreEditedOnACopy();
  void deleteIsRefusedWhileTheFilterUsesThePosition();
};

void FilterDialogTest::okValidatesInOrder_data() {
  QTest::addColumn<QString>("protocol");
  QTest::addColumn<QList<Setting>>("settings");
  QTest::addColumn<QString>("message");  // empty: OK closes the dialog
  QTest::addColumn<int>("page");
  QTest::addColumn<QString>("focus");  // the control that has the focus afterwards

  // Both endpoints are set to any address, so only the port settings that follow can fail.
  const QList<Setting> anyAddress = {{"rbSrcIpAny", {}}, {"rbDstIpAny", {}}};
  // Under Any, a reversed source range, a destination group with none chosen and a single source
  // port with no number all pass, since Any enables no address or port box.
  QTest::newRow("Any skips the address checks")
      << "Any"
      << QList<Setting>{{"rbSrcIpRange", {}}, {"edSrcIPv4", "10.0.0.10"}, {"edSrcIPv4To", "10.0.0.1"},
                        {"rbDstGroup", {}}, {"rbSrcPortSingle", {}}}
      << "" << 0 << "";
  QTest::newRow("ARP skips the MAC check")
      << "ARP" << QList<Setting>{{"rbSrcMacAddr", {}}, {"edSrcMacAddr", "nonsense"}} << "" << 0 << "";
  // Local host on both ends is refused under an IP protocol and reported on the source page (page
  // 1), but accepted under Any.
  QTest::newRow("local host on both ends")
      << "Any IPv4" << QList<Setting>{{"rbSrcLocalHost", {}}, {"rbDstLocalHost", {}}}
      << "Please select another source or destination IP address" << 1 << "rbSrcLocalHost";
  QTest::newRow("local host on both ends with Any")
      << "Any" << QList<Setting>{{"rbSrcLocalHost", {}}, {"rbDstLocalHost", {}}} << "" << 0 << "";
  QTest::newRow("reversed range")
      << "IPv4 TCP"
      << QList<Setting>{{"rbSrcIpRange", {}}, {"edSrcIPv4", "10.0.0.10"}, {"edSrcIPv4To", "10.0.0.1"},
                        {"rbDstIpAny", {}}}
      << "Please specify a correct IPv4 range" << 1 << "edSrcIPv4";
  QTest::newRow("equal range")
      << "IPv4 TCP"
      << QList<Setting>{{"rbSrcIpRange", {}}, {"edSrcIPv4", "10.0.0.1"}, {"edSrcIPv4To", "10.0.0.1"},
                        {"rbDstIpAny", {}}}
      << "Please specify a correct IPv4 range" << 1 << "edSrcIPv4";
  QTest::newRow("range")
      << "IPv4 TCP"
      << QList<Setting>{{"rbSrcIpRange", {}}, {"edSrcIPv4", "10.0.0.1"}, {"edSrcIPv4To", "10.0.0.10"},
                        {"rbDstIpAny", {}}}
      << "" << 0 << "";
  // A range without its last address moves the focus to the To edit rather than to the first one.
  QTest::newRow("range without its last address")
      << "IPv4 UDP" << QList<Setting>{{"rbSrcIpRange", {}}, {"edSrcIPv4", "10.0.0.1"}, {"rbDstIpAny", {}}}
      << "Please specify a to IPv4 address" << 1 << "edSrcIPv4To";
  QTest::newRow("IPv6 range reversed")
      << "IPv6 TCP"
      << QList<Setting>{{"rbSrcIpRange", {}}, {"edSrcIPv6", "fe80::2"}, {"edSrcIPv6To", "fe80::1"},
                        {"rbDstIpAny", {}}}
      << "Please specify a correct IPv6 range" << 1 << "edSrcIPv6";
  // Port ranges follow the same strict rule: 80 to 80 fails on the From field, 80 to 81 passes,
  // and ICMP skips the port checks altogether.
  QTest::newRow("port range 80-80")
      << "IPv4 TCP"
      << (anyAddress + QList<Setting>{{"rbSrcPortRange", {}}, {"leSrcPortFrom", "80"}, {"leSrcPortTo", "80"}})
      << "Please specify a correct port range" << 1 << "leSrcPortFrom";
  QTest::newRow("port range 80-81")
      << "IPv4 TCP"
      << (anyAddress + QList<Setting>{{"rbSrcPortRange", {}}, {"leSrcPortFrom", "80"}, {"leSrcPortTo", "81"}})
      << "" << 0 << "";
  QTest::newRow("ICMP leaves the ports unchecked")
      << "IPv4 ICMP" << (anyAddress + QList<Setting>{{"rbSrcPortRange", {}}, {"leSrcPortFrom", "80"}}) << ""
      << 0 << "";
  // 65536 is beyond the port range; the source page's error is the one reported although the empty
  // destination MAC would fail too, so the source is checked first.
  QTest::newRow("source port before destination address")
      << "IPv6 UDP"
      << QList<Setting>{{"rbSrcIpAny", {}}, {"rbSrcPortSingle", {}}, {"edSrcPortSingle", "65536"},
                        {"rbDstMacAddr", {}}}
      << "Please specify a source port number" << 1 << "edSrcPortSingle";
  // Ten hex digits are too few for a MAC address, so the destination page (page 2) reports it with
  // the focus on its edit.
  QTest::newRow("destination MAC")
      << "IPv4 TCP/UDP" << QList<Setting>{{"rbSrcIpAny", {}}, {"rbDstMacAddr", {}}, {"edDstMacAddr", "00155D01A2"}}
      << "Please specify a correct destination MAC address" << 2 << "edDstMacAddr";
  // No group is chosen, and the message points the user to the place where groups are defined.
  QTest::newRow("no group")
      << "Any IPv6" << QList<Setting>{{"rbSrcIpAny", {}}, {"rbDstGroup", {}}}
      << "Please choose a group. See Tools - Groups to define a group." << 2 << "cmbDstGroup";
  // An empty port list fails with the focus on its Add button, since the list has no entry to
  // focus.
  QTest::newRow("empty destination port list")
      << "IPv6 TCP/UDP" << (anyAddress + QList<Setting>{{"rbDstPortList", {}}})
      << "Please specify at least one destination port" << 2 << "btDstAddPort";
  QTest::newRow("empty destination address")
      << "IPv4 AH/ESP" << QList<Setting>{{"rbSrcIpAny", {}}, {"rbDstIpAddr", {}}}
      << "Please specify a destination IPv4 address" << 2 << "edDstIPv4";
}

void FilterDialogTest::okValidatesInOrder() {
  QFETCH(QString, protocol);
  QFETCH(QList<Setting>, settings);
  QFETCH(QString, message);
  QFETCH(int, page);
  QFETCH(QString, focus);
  ui::TfmEditFilter dialog(nullptr, {});
  QStringList errors;
  // Errors are collected through the injected reporter instead of a message box, so each message
  // is compared exactly.
  dialog.ReportError = [&](const QString& text) { errors << text; };
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  Apply(dialog, protocol, settings);
  // Starting from page 0 means the page shown after OK proves that the dialog switched to the page
  // of the failing control.
  dialog.Pages->setCurrentIndex(0);
  dialog.mcOKCancel->btOK->click();
  if (message.isEmpty()) {
    QCOMPARE(errors, QStringList());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    return;
  }
  QCOMPARE(errors, QStringList{message});
  QVERIFY(dialog.isVisible());
  QCOMPARE(dialog.Pages->currentIndex(), page);
  QWidget* expected = Child<QWidget>(dialog, focus);
  QWidget* focused = dialog.focusWidget();
  // The focus may rest on a child of the expected control, so an ancestor match also counts; on
  // failure the focused control's name, or "nothing", is printed.
  QVERIFY2(focused && (focused == expected || expected->isAncestorOf(focused)),
           qPrintable(focused ? focused->objectName() : QStringLiteral("nothing")));
}

void FilterDialogTest::ipv6AddressWithAnIPv4ProtocolLeavesTheIPv4EditEmpty() {
  selection::TTrafficFilter filter;
  // The filter holds an IPv6 source address under an IPv4 protocol.
  filter.Scope = selection::fsOnlyMatching;
  filter.Protocol = selection::fpIPv4Tcp;
  filter.Source.AddressKind = selection::akSingleIP;
  filter.Source.Address1 = V6("fe80::1");
  ui::TfmEditFilter dialog(nullptr, {});
  QStringList errors;
  dialog.ReportError = [&](const QString& text) { errors << text; };
  // LoadFilterForm turns the filter into the form the dialog edits.
  dialog.SetForm(selection::LoadFilterForm(filter, 0));
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  QCOMPARE(dialog.cmbProtocol->currentText(), QStringLiteral("IPv4 TCP"));
  dialog.Pages->setCurrentWidget(dialog.Src.Page);
  QVERIFY(dialog.Src.rbIpAddr->isChecked());
  // The IPv4 edit stays empty because the address belongs to the other family, while the hidden
  // IPv6 edit already holds it as text.
  QVERIFY(dialog.Src.edIPv4First->IsEmpty());
  QVERIFY(dialog.Src.edIPv4First->isVisibleTo(&dialog));
  QVERIFY(!dialog.Src.edIPv6First->isVisibleTo(&dialog));
  QCOMPARE(dialog.Src.edIPv6First->text(), QStringLiteral("fe80::1"));
  dialog.mcOKCancel->btOK->click();
  // With the IPv4 edit empty, OK refuses the single-address source and stays on the source page.
  QCOMPARE(errors, QStringList{"Please specify a source IPv4 address"});
  QCOMPARE(dialog.Pages->currentWidget(), dialog.Src.Page);
  // Switching to an IPv6 protocol shows the address the filter held, and it passes.
  dialog.cmbProtocol->setCurrentText(QStringLiteral("IPv6 TCP"));
  QVERIFY(dialog.Src.edIPv6First->isVisibleTo(&dialog));
  errors.clear();
  dialog.mcOKCancel->btOK->click();
  QCOMPARE(errors, QStringList());
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void FilterDialogTest::addPortTakesOnlyPortNumbers_data() {
  QTest::addColumn<QVariant>("answer");  // null: the box is cancelled
  QTest::addColumn<QStringList>("list");
  // Whole numbers from 0 to 65535 are accepted and stored exactly as typed, so "080" keeps its
  // zero; 65536, -1, a word, an empty answer and a cancelled box add nothing.
  QTest::newRow("65536") << QVariant(QStringLiteral("65536")) << QStringList{"443"};
  QTest::newRow("0") << QVariant(QStringLiteral("0")) << QStringList{"443", "0"};
  QTest::newRow("65535") << QVariant(QStringLiteral("65535")) << QStringList{"443", "65535"};
  QTest::newRow("kept as typed") << QVariant(QStringLiteral("080")) << QStringList{"443", "080"};
  QTest::newRow("negative") << QVariant(QStringLiteral("-1")) << QStringList{"443"};
  QTest::newRow("word") << QVariant(QStringLiteral("http")) << QStringList{"443"};
  QTest::newRow("empty") << QVariant(QString()) << QStringList{"443"};
  QTest::newRow("cancelled") << QVariant() << QStringList{"443"};
}

void FilterDialogTest::addPortTakesOnlyPortNumbers() {
  QFETCH(QVariant, answer);
  QFETCH(QStringList, list);
  ui::TfmEditFilter dialog(nullptr, {});
  QStringList asked;
  // AskText replaces the input box; a null answer stands for the box being cancelled.
  dialog.AskText = [&](const QString& caption, const QString& prompt) -> std::optional<QString> {
    asked << caption << prompt;
    if (answer.isNull()) return std::nullopt;
    return answer.toString();
  };
  // Any message fails the test, so refused entries are dropped without a message.
  dialog.ReportError = [](const QString& text) { QFAIL(qPrintable("unexpected message " + text)); };
  dialog.cmbProtocol->setCurrentText(QStringLiteral("IPv4 UDP"));
  dialog.Src.rbPortList->click();
  // A port already in the list shows that a new entry is appended after it.
  dialog.Src.lbPortList->addItem(QStringLiteral("443"));
  dialog.Src.btAddPort->click();
  QCOMPARE(asked, (QStringList{"Add port", "Enter a port number"}));
  QStringList shown;
  for (int i = 0; i < dialog.Src.lbPortList->count(); ++i) shown << dialog.Src.lbPortList->item(i)->text();
  QCOMPARE(shown, list);
}

void FilterDialogTest::removeDeletesEverySelectedPort() {
  ui::TfmEditFilter dialog(nullptr, {});
  dialog.cmbProtocol->setCurrentText(QStringLiteral("IPv4 TCP"));
  dialog.Dst.rbPortList->click();
  for (const char* port : {"21", "22", "23", "80"}) dialog.Dst.lbPortList->addItem(QString::fromLatin1(port));
  // Rows 0 and 2, holding 21 and 23, are selected and one click removes both, leaving 22 and 80 in
  // the form.
  dialog.Dst.lbPortList->item(0)->setSelected(true);
  dialog.Dst.lbPortList->item(2)->setSelected(true);
  dialog.Dst.btDelPort->click();
  QCOMPARE(dialog.Form().Destination.PortList, (std::vector<std::string>{"22", "80"}));
}

void FilterDialogTest::enablingFollowsTheProtocol_data() {
  QTest::addColumn<QString>("protocol");
  QTest::addColumn<bool>("addresses");
  QTest::addColumn<bool>("ports");
  QTest::addColumn<int>("code");
  // Addresses are enabled for each row naming IPv4 or IPv6 and ports only for the TCP rows; Any,
  // PPPoE and ARP enable neither; code is the number Form() stores for the protocol.
  QTest::newRow("Any") << "Any" << false << false << 0;
  QTest::newRow("Any IPv4") << "Any IPv4" << true << false << 7;
  QTest::newRow("IPv4 TCP") << "IPv4 TCP" << true << true << 1;
  QTest::newRow("IPv4 ICMP") << "IPv4 ICMP" << true << false << 6;
  QTest::newRow("IPv4 GRE") << "IPv4 GRE" << true << false << 5;
  QTest::newRow("IPv6 TCP/UDP") << "IPv6 TCP/UDP" << true << true << 10;
  QTest::newRow("IPv6 ICMP") << "IPv6 ICMP" << true << false << 13;
  QTest::newRow("IPv6 GRE") << "IPv6 GRE" << true << false << 12;
  QTest::newRow("PPPoE") << "PPPoE" << false << false << 15;
  QTest::newRow("ARP") << "ARP" << false << false << 16;
}

void FilterDialogTest::enablingFollowsTheProtocol() {
  QFETCH(QString, protocol);
  QFETCH(bool, addresses);
  QFETCH(bool, ports);
  QFETCH(int, code);
  ui::TfmEditFilter dialog(nullptr, {});
  // The protocol box lists 17 choices.
  QCOMPARE(dialog.cmbProtocol->count(), 17);
  dialog.cmbProtocol->setCurrentText(protocol);
  QCOMPARE(dialog.Form().Protocol, code);
  // Both endpoints must follow the protocol alike.
  for (const ui::TEndpointControls* c : {&dialog.Src, &dialog.Dst}) {
    QCOMPARE(c->gbAddr->isEnabled(), addresses);
    QCOMPARE(c->gbPort->isEnabled(), ports);
  }
}

void FilterDialogTest::addressRowsFollowTheKindAndFamily() {
  ui::TfmEditFilter dialog(nullptr, {"A"});
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  ui::TEndpointControls& c = dialog.Src;
  dialog.Pages->setCurrentWidget(c.Page);
  QVERIFY(c.rbLocalHost->isChecked());
  QVERIFY(c.rbPortAny->isChecked());
  // Lists the address controls visible within the dialog, by object name or, for the unnamed From
  // and To labels, by their text.
  const auto shown = [&] {
    QStringList names;
    for (QWidget* w : {static_cast<QWidget*>(c.edMac), static_cast<QWidget*>(c.btMacLookup),
                       static_cast<QWidget*>(c.edIPv4First), static_cast<QWidget*>(c.edIPv6First),
                       static_cast<QWidget*>(c.edIPv4Last), static_cast<QWidget*>(c.edIPv6Last),
                       static_cast<QWidget*>(c.lbFrom), static_cast<QWidget*>(c.lbTo),
                       static_cast<QWidget*>(c.cmbGroup)})
      if (w->isVisibleTo(&dialog)) names << (w->objectName().isEmpty() ? w->property("text").toString() : w->objectName());
    return names;
  };
  dialog.cmbProtocol->setCurrentText(QStringLiteral("Any IPv4"));
  // Local host, the initial kind, shows none of the address controls.
  QCOMPARE(shown(), QStringList());
  c.rbMacAddr->click();
  QCOMPARE(shown(), (QStringList{"edSrcMacAddr", "btSrcMacLookup"}));
  c.rbIpAddr->click();
  // A single IPv4 address shows only the first IPv4 edit.
  QCOMPARE(shown(), QStringList{"edSrcIPv4"});
  c.rbIpRange->click();
  QCOMPARE(shown(), (QStringList{"edSrcIPv4", "edSrcIPv4To", "From", "To"}));
  dialog.cmbProtocol->setCurrentText(QStringLiteral("IPv6 UDP"));
  // Under an IPv6 protocol the range shows the IPv6 edits in place of the IPv4 ones.
  QCOMPARE(shown(), (QStringList{"edSrcIPv6", "edSrcIPv6To", "From", "To"}));
  dialog.cmbProtocol->setCurrentText(QStringLiteral("ARP"));
  // ARP disables the address box and hides the edits of both families, while the range labels
  // remain visible to the dialog.
  QCOMPARE(shown(), (QStringList{"From", "To"}));
  QVERIFY(!c.gbAddr->isEnabled());
  dialog.cmbProtocol->setCurrentText(QStringLiteral("IPv4 GRE"));
  c.rbGroup->click();
  // A group shows only the group combo, and any address shows nothing.
  QCOMPARE(shown(), QStringList{"cmbSrcGroup"});
  c.rbIpAny->click();
  QCOMPARE(shown(), QStringList());
  // The destination page is untouched by the source's clicks.
  QVERIFY(dialog.Dst.rbLocalHost->isChecked());
}

void FilterDialogTest::portPageFollowsTheKind() {
  ui::TfmEditFilter dialog(nullptr, {});
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  dialog.cmbProtocol->setCurrentText(QStringLiteral("IPv4 TCP"));
  dialog.Pages->setCurrentWidget(dialog.Dst.Page);
  ui::TEndpointControls& c = dialog.Dst;
  // nbPort's pages are named EMPTY, SINGLE, RANGE and LIST, one per port kind, and the page shown
  // follows the kind clicked.
  QCOMPARE(c.nbPort->currentWidget()->objectName(), QStringLiteral("EMPTY"));
  c.rbPortSingle->click();
  QCOMPARE(c.nbPort->currentWidget()->objectName(), QStringLiteral("SINGLE"));
  // A kind that has a field moves the focus to its first field.
  QCOMPARE(dialog.focusWidget(), c.edPortSingle);
  c.rbPortRange->click();
  QCOMPARE(c.nbPort->currentWidget()->objectName(), QStringLiteral("RANGE"));
  QCOMPARE(dialog.focusWidget(), c.lePortFrom);
  c.rbPortList->click();
  QCOMPARE(c.nbPort->currentWidget()->objectName(), QStringLiteral("LIST"));
  c.rbPortAny->click();
  QCOMPARE(c.nbPort->currentWidget()->objectName(), QStringLiteral("EMPTY"));
}

void FilterDialogTest::macLookupFillsTheEdit() {
  ui::TfmEditFilter dialog(nullptr, {});
  selection::THWAddr found;
  QVERIFY(selection::TextToHWAddr("00-15-5d-01-a2-b3", found));
  int asked = 0;
  // LookUpMac replaces the lookup dialog: the first call returns the found address, the second
  // acts as a cancelled lookup.
  dialog.LookUpMac = [&](QWidget*) -> std::optional<selection::THWAddr> {
    ++asked;
    if (asked == 1) return found;
    return std::nullopt;
  };
  dialog.cmbProtocol->setCurrentText(QStringLiteral("IPv4 TCP"));
  dialog.Dst.rbMacAddr->click();
  dialog.Dst.btMacLookup->click();
  // The address is written as twelve upper-case hex digits without separators, and only into the
  // destination edit whose button was clicked.
  QCOMPARE(dialog.Dst.edMac->text(), QStringLiteral("00155D01A2B3"));
  QCOMPARE(dialog.Src.edMac->text(), QString());
  dialog.Dst.edMac->setText(QStringLiteral("0200000000AA"));
  dialog.Dst.btMacLookup->click();  // cancelled: the edit keeps its text
  QCOMPARE(asked, 2);
  QCOMPARE(dialog.Dst.edMac->text(), QStringLiteral("0200000000AA"));
}

void FilterDialogTest::anyIsWrittenWithTheKindsThroughTheWindow() {
  FormRig rig;
  QStringList errors;
  WhenOpen<ui::TfmEditFilter>([&](ui::TfmEditFilter& dialog) {
    // The reporter is replaced inside the dialog the window created, so any message lands in
    // errors.
    dialog.ReportError = [&](const QString& text) { errors << text; };
    for (auto* button : dialog.rgFilterScope->findChildren<QRadioButton*>())
      if (button->text() == QStringLiteral("Any connections not matching the filter")) button->click();
    // Under Any every setting passes validation, even the reversed source range and the ports 90
    // to 80.
    Apply(dialog, QStringLiteral("Any"),
          {{"rbSrcIpRange", {}}, {"edSrcIPv4", "10.0.0.10"}, {"edSrcIPv4To", "10.0.0.1"}, {"rbDstMacAddr", {}},
           {"edDstMacAddr", "00155D01A2B3"}, {"rbDstPortRange", {}}, {"leDstPortFrom", "90"}, {"leDstPortTo", "80"}});
    dialog.udVID->setValue(12);
    dialog.mcOKCancel->btOK->click();
  });
  rig.Find<QAction>("acFilter")->trigger();
  QCOMPARE(errors, QStringList());
  const selection::TTrafficFilter& filter = rig.Form().Filter();
  QCOMPARE(filter.Scope, selection::fsNotMatching);
  QCOMPARE(filter.Protocol, selection::fpAny);
  QCOMPARE(filter.VlanId, 12);
  QCOMPARE(filter.Source.AddressKind, selection::akIPRange);
  QCOMPARE(filter.Destination.AddressKind, selection::akMac);
  QCOMPARE(selection::HWAddrToText(filter.Destination.Mac), std::string("00155D01A2B3"));
  QCOMPARE(filter.Destination.PortKind, selection::pkRange);
  // The range ports are stored in the order typed, 90 then 80, not sorted.
  QCOMPARE(filter.Destination.Ports, (std::vector<std::uint16_t>{90, 80}));
  QCOMPARE(filter.Source.Address1, selection::TIPAddr());  // no family: both addresses cleared
  // The filter refers to the window's own group list.
  QCOMPARE(filter.Groups, &rig.Form().Groups());
  {
    // The engine's parameters are read while the scoped lock holds ParamsLock, until the block
    // ends; the written filter must be found there as well.
    platform::ScopedLock params(rig.Engine->ParamsLock);
    QVERIFY(rig.Engine->Params.Filter.Source == filter.Source);
    QVERIFY(rig.Engine->Params.Filter.Destination == filter.Destination);
    QCOMPARE(rig.Engine->Params.Filter.Scope, selection::fsNotMatching);
  }
  // The controller's status reports the new scope too.
  QCOMPARE(rig.Form().Controller().Status().FilterScope, selection::fsNotMatching);

  // Opened again, the dialog shows what was written.
  selection::TFilterForm shown;
  WhenOpen<ui::TfmEditFilter>([&](ui::TfmEditFilter& dialog) {
    // The dialog's form is copied so it can be checked after the dialog has closed.
    shown = dialog.Form();
    QCOMPARE(dialog.cmbProtocol->currentText(), QStringLiteral("Any"));
    QVERIFY(!dialog.Src.gbAddr->isEnabled());
    // reject() closes without writing, so reopening changes nothing.
    dialog.reject();
  });
  rig.Find<QAction>("acFilter")->trigger();
  QCOMPARE(shown.Source.AddressKind, selection::akIPRange);
  // The form keeps the ports as text, in the stored order.
  QCOMPARE(shown.Destination.PortFrom, std::string("90"));
  QCOMPARE(shown.Destination.PortTo, std::string("80"));
  QCOMPARE(shown.VlanId, 12);
}

void FilterDialogTest::cancelWritesNothing() {
  FormRig rig;
  const selection::TTrafficFilter before = rig.Form().Filter();
  WhenOpen<ui::TfmEditFilter>([&](ui::TfmEditFilter& dialog) {
    Apply(dialog, QStringLiteral("IPv4 TCP"), {{"rbSrcIpAny", {}}});
    // The second scope button is clicked, and Cancel then drops it along with the protocol and the
    // source kind.
    dialog.rgFilterScope->findChildren<QRadioButton*>().at(1)->click();
    dialog.mcOKCancel->btCancel->click();
  });
  rig.Find<QAction>("acFilter")->trigger();
  QCOMPARE(rig.Form().Filter().Protocol, before.Protocol);
  QCOMPARE(rig.Form().Filter().Scope, before.Scope);
  QCOMPARE(rig.Form().Filter().Source.AddressKind, before.Source.AddressKind);
  // The controller's status keeps the scope fsEverything.
  QCOMPARE(rig.Form().Controller().Status().FilterScope, selection::fsEverything);
}

void FilterDialogTest::addressDialogRefusesAnEmptyAddress_data() {
  QTest::addColumn<bool>("v6");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<bool>("accepted");
  // Empty, all-zero and unparsable addresses are refused with the same message; a real address is
  // accepted.
  QTest::newRow("IPv4 empty") << false << "" << "Add an IPv4 address" << false;
  QTest::newRow("IPv4 0.0.0.0") << false << "0.0.0.0" << "Add an IPv4 address" << false;
  QTest::newRow("IPv4") << false << "10.77.3.4" << "Add an IPv4 address" << true;
  QTest::newRow("IPv6 empty") << true << "" << "Add an IPv6 address" << false;
  QTest::newRow("IPv6 ::") << true << "::" << "Add an IPv6 address" << false;
  QTest::newRow("IPv6 unparsable") << true << "1:2:3:4:5:6:7:8:9" << "Add an IPv6 address" << false;
  QTest::newRow("IPv6") << true << "fe80::1:2" << "Add an IPv6 address" << true;
}

void FilterDialogTest::addressDialogRefusesAnEmptyAddress() {
  QFETCH(bool, v6);
  QFETCH(QString, typed);
  QFETCH(QString, caption);
  QFETCH(bool, accepted);
  // The initial address picks the family: a zeroed IPv6 address gives the IPv6 dialog, a default
  // TIPAddr the IPv4 one, which has no IPv6 edit.
  ui::TfmIPEditor dialog(nullptr, v6 ? selection::TIPAddr::Create(selection::TIn6_addr{}) : selection::TIPAddr());
  QStringList errors;
  dialog.ReportError = [&](const QString& text) { errors << text; };
  QCOMPARE(dialog.windowTitle(), caption);
  QCOMPARE(dialog.edIPv6 != nullptr, v6);
  if (v6)
    dialog.edIPv6->setText(typed);
  else if (!typed.isEmpty())
    dialog.edIPv4->SetEditAddr(V4(typed));
  dialog.mcOKCancel->btOK->click();
  if (!accepted) {
    QCOMPARE(errors, QStringList{"Incorrect address"});
    QVERIFY(dialog.result() != QDialog::Accepted);
    return;
  }
  QCOMPARE(errors, QStringList());
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  // An accepted address converts back to exactly the text typed.
  QCOMPARE(QString::fromStdString(selection::IPAddrToText(dialog.Address())), typed);
}

void FilterDialogTest::groupActionsFollowTheSelection() {
  selection::TGroupList groups;
  // Group A holds one address and group B none.
  groups.Addresses(groups.Add("A")).Add(V4(QStringLiteral("10.77.0.1")));
  groups.Add("B");
  ui::TfmGroups dialog(nullptr, groups, -1, -1);
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Groups"));
  QCOMPARE(dialog.lvGroups->headerItem()->text(0), QStringLiteral("Name"));
  QCOMPARE(dialog.lvAddresses->headerItem()->text(0), QStringLiteral("IP address"));
  QCOMPARE(dialog.lvGroups->topLevelItemCount(), 2);
  // One digit per action in this order: new, delete and edit group, new IPv4 and IPv6 address,
  // delete and edit address; 1 means enabled.
  const auto enabled = [&] {
    QString flags;
    for (QAction* a : {dialog.acNewGroup, dialog.acDelGroup, dialog.acEditGroup, dialog.acNewIPv4, dialog.acNewIPv6,
                       dialog.acDelAddress, dialog.acEditAddress})
      flags += a->isEnabled() ? '1' : '0';
    return flags;
  };
  // With nothing selected only New Group is enabled, and the delete button follows its action.
  QCOMPARE(enabled(), QStringLiteral("1000000"));
  QVERIFY(!Child<QPushButton>(dialog, "btDelGroup")->isEnabled());
  dialog.SelectGroup(0);
  // Selecting a group enables the group actions and the new-address actions, and lists that
  // group's addresses.
  QCOMPARE(enabled(), QStringLiteral("1111100"));
  QVERIFY(Child<QPushButton>(dialog, "btDelGroup")->isEnabled());
  QCOMPARE(dialog.lvAddresses->topLevelItemCount(), 1);
  QCOMPARE(dialog.lvAddresses->topLevelItem(0)->text(0), QStringLiteral("10.77.0.1"));
  dialog.SelectAddress(0);
  QCOMPARE(enabled(), QStringLiteral("1111111"));
  dialog.SelectGroup(1);  // another group's addresses, none selected
  QCOMPARE(dialog.lvAddresses->topLevelItemCount(), 0);
  QCOMPARE(enabled(), QStringLiteral("1111100"));
}

void FilterDialogTest::groupsAreEditedOnACopy() {
  selection::TGroupList groups;
  groups.Add("A");
  ui::TfmGroups dialog(nullptr, groups, -1, -1);
  QStringList asked;
  // Answers are taken one per prompt, in order: a name for the new group, an empty edit, a new
  // name, then a cancelled prompt.
  QList<std::optional<QString>> answers = {QStringLiteral("Servers"), QString(), QStringLiteral("Web"), std::nullopt};
  dialog.AskText = [&](const QString& caption, const QString& prompt, const QString& text) {
    asked << caption + "|" + prompt + "|" + text;
    return answers.takeFirst();
  };
  QList<selection::TIPAddr> given;
  // Returned one per address edit: the new IPv6 address, its replacement, then a cancelled new
  // IPv4 address.
  QList<std::optional<selection::TIPAddr>> entered = {V6("fe80::1"), V4(QStringLiteral("10.77.0.9")), std::nullopt};
  dialog.EditAddress = [&](const selection::TIPAddr& address) {
    given << address;
    return entered.takeFirst();
  };
  dialog.acNewGroup->trigger();  // "Servers", selected at once
  QCOMPARE(dialog.SelectedGroup(), 1);
  dialog.acEditGroup->trigger();  // an empty name keeps "Servers"
  dialog.acNewIPv6->trigger();
  dialog.SelectAddress(0);
  dialog.acEditAddress->trigger();  // fe80::1 becomes 10.77.0.9
  dialog.acNewIPv4->trigger();      // cancelled
  dialog.acEditGroup->trigger();    // "Web"
  dialog.acNewGroup->trigger();     // cancelled
  // The edit prompt shows the group's current name; it still reads Servers after the empty answer,
  // so the empty name was not stored.
  QCOMPARE(asked, (QStringList{"New Group|Group Name|", "Edit Group|Group Name|Servers", "Edit Group|Group Name|Servers",
                               "New Group|Group Name|"}));
  QCOMPARE(given.size(), 3);
  // A new address starts from a zeroed address of its family; an edit starts from the selected
  // address.
  QVERIFY(given[0] == selection::TIPAddr::Create(selection::TIn6_addr{}));
  QVERIFY(given[1] == V6("fe80::1"));
  QVERIFY(given[2] == selection::TIPAddr());
  QCOMPARE(dialog.Groups().Count(), 2);
  QCOMPARE(dialog.Groups().Name(1), std::string("Web"));
  QCOMPARE(dialog.lvGroups->topLevelItem(1)->text(0), QStringLiteral("Web"));
  QCOMPARE(dialog.Groups().Addresses(1).Count(), std::size_t{1});
  QVERIFY(dialog.Groups().Addresses(1)[0] == V4(QStringLiteral("10.77.0.9")));
  dialog.SelectAddress(0);
  // Deleting the only, selected address empties group 1.
  dialog.acDelAddress->trigger();
  QVERIFY(dialog.Groups().Addresses(1).Empty());
  QCOMPARE(groups.Count(), 1);  // the given list is untouched
}

void FilterDialogTest::deleteIsRefusedWhileTheFilterUsesThePosition() {
  FormRig rig;
  // Three groups made in the window's groups dialog, closed with the window's close button.
  WhenOpen<ui::TfmGroups>([](ui::TfmGroups& dialog) {
    QStringList names = {"A", "B", "C"};
    // The names are handed out in order, one per New Group.
    dialog.AskText = [&names](const QString&, const QString&, const QString&) -> std::optional<QString> {
      return names.takeFirst();
    };
    for (int i = 0; i < 3; ++i) dialog.acNewGroup->trigger();
    // close() rather than OK; the counts below show the window still stores the three groups in
    // its own list and in the engine's.
    dialog.close();
  });
  rig.Find<QAction>("acGroups")->trigger();
  QCOMPARE(rig.Form().Groups().Count(), 3);
  {
    platform::ScopedLock params(rig.Engine->ParamsLock);
    QCOMPARE(rig.Engine->Params.Groups.Count(), 3);
  }

  // The filter's destination uses "C" (position 2); its source kind is not "Group" but its position is 1.
  WhenOpen<ui::TfmEditFilter>([](ui::TfmEditFilter& dialog) {
    QCOMPARE(dialog.Dst.cmbGroup->count(), 3);
    QCOMPARE(dialog.Dst.cmbGroup->itemText(2), QStringLiteral("C"));
    // Source kind Group with combo position 1 is set first, then the kind switches to any address,
    // which keeps GroupId 1.
    Apply(dialog, QStringLiteral("Any IPv4"),
          {{"rbSrcGroup", {}}, {"cmbSrcGroup", "1"}, {"rbSrcIpAny", {}}, {"rbDstGroup", {}}, {"cmbDstGroup", "2"}});
    dialog.mcOKCancel->btOK->click();
  });
  rig.Find<QAction>("acFilter")->trigger();
  QCOMPARE(rig.Form().Filter().Source.AddressKind, selection::akAnyIP);
  QCOMPARE(rig.Form().Filter().Source.GroupId, 1);
  QCOMPARE(rig.Form().Filter().Destination.GroupId, 2);

  QStringList errors;
  QStringList left;
  WhenOpen<ui::TfmGroups>([&](ui::TfmGroups& dialog) {
    dialog.ReportError = [&](const QString& text) { errors << text; };
    // Deleting C (position 2) and then B (position 1) is refused, because the filter's destination
    // and source hold those positions, even though the source kind is not Group.
    for (int position : {2, 1}) {
      dialog.SelectGroup(position);
      dialog.acDelGroup->trigger();
    }
    dialog.SelectGroup(0);
    dialog.acDelGroup->trigger();  // "A" is free
    dialog.SelectGroup(0);
    dialog.acDelGroup->trigger();  // "B", moved down to 0, is still the filter's source group
    for (int i = 0; i < dialog.lvGroups->topLevelItemCount(); ++i) left << dialog.lvGroups->topLevelItem(i)->text(0);
    // Rejected, yet the checks below show that the deletion of A reaches the window and the
    // engine.
    dialog.reject();
  });
  rig.Find<QAction>("acGroups")->trigger();
  const QString refused = QStringLiteral("This group is being used in the filter and cannot be deleted");
  // Three refusals: C, B, and B again after it moved to position 0.
  QCOMPARE(errors, (QStringList{refused, refused, refused}));
  QCOMPARE(left, (QStringList{"B", "C"}));
  QCOMPARE(rig.Form().Groups().Count(), 2);
  QCOMPARE(rig.Form().Groups().Name(0), std::string("B"));
  // The filter still selects B and C, now at positions 0 and 1, in the window and in the engine.
  QCOMPARE(rig.Form().Filter().Source.GroupId, 0);
  QCOMPARE(rig.Form().Filter().Destination.GroupId, 1);
  platform::ScopedLock params(rig.Engine->ParamsLock);
  QCOMPARE(rig.Engine->Params.Groups.Count(), 2);
  // The engine's filter refers to the engine's own group list, not the window's.
  QCOMPARE(rig.Engine->Params.Filter.Groups, &rig.Engine->Params.Groups);
  QCOMPARE(rig.Engine->Params.Filter.Destination.GroupId, 1);
  QCOMPARE(rig.Engine->Params.Groups.Name(1), std::string("C"));
}

QTEST_MAIN(FilterDialogTest)
#include "FilterDialogTest.moc"
