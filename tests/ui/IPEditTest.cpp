/*
 * Drives the IPv4 and IPv6 address editors the way a user would, through focus, key clicks and the
 * clipboard, and checks what their getters return. The IPv4 editor joins four fields into one
 * address; the IPv6 editor is a single line that filters keys and pastes. Each editor refuses an
 * address of the other family.
 */
#include <QtTest>

#include <arpa/inet.h>

#include <QClipboard>

#include "engine/EngineTypes.h"
#include "ui/IPEdit.h"

class IPEditTest : public QObject {
  Q_OBJECT

 private slots:
  void ipv4FieldsMakeTheAddress();
  void ipv4RefusesIPv6();
  void ipv6KeysAreFiltered_data();
  void ipv6KeysAreFiltered();
  void ipv6PasteReplacesOnlyWithAnAddress_data();
  void ipv6PasteReplacesOnlyWithAnAddress();
  void ipv6EmptinessAndRoundTrip();
};

void IPEditTest::ipv4FieldsMakeTheAddress() {
  ui::TIPv4Edit edit;
  edit.show();
  edit.activateWindow();
  // Focus moves between fields only in an active window, so typing waits for activation.
  QVERIFY(QTest::qWaitForWindowActive(&edit));
  QVERIFY(edit.IsEmpty());
  QSignalSpy changes(&edit, &ui::TIPv4Edit::changed);
  edit.Field(0)->setFocus();
  // Three digits move on by themselves, a dot moves on after fewer: typing goes wherever the
  // focus has gone, as a user's keys do.
  auto type = [](const QString& keys) {
    for (const QChar c : keys) {
      QWidget* focused = QApplication::focusWidget();
      QVERIFY(focused);
      QTest::keyClicks(focused, QString(c));
    }
  };
  // The dot typed right after 168 lands in the empty third field and must not skip it, or the 1
  // would reach the fourth field.
  type(QStringLiteral("192168.1.20"));
  // Addr() packs the fields with the first in the top byte: 192, 168, 1 and 20 give 0xC0A80114.
  QCOMPARE(edit.Addr(), 0xC0A80114u);
  QCOMPARE(edit.EditAddr(), selection::TIPAddr::Create(inet_addr("192.168.1.20")));
  QVERIFY(changes.count() >= 4);
  QVERIFY(!edit.IsEmpty());
  // A field takes nothing above 255.
  edit.Field(3)->clear();
  QTest::keyClicks(edit.Field(3), QStringLiteral("300"));
  // Both refusing the last zero and capping the value pass this check.
  QVERIFY(edit.Field(3)->text().toInt() <= 255);
  edit.SetEditAddr(selection::TIPAddr::Create(inet_addr("10.77.0.5")));
  QCOMPARE(edit.Field(0)->text(), QStringLiteral("10"));
  QCOMPARE(edit.Field(3)->text(), QStringLiteral("5"));
  edit.Clear();
  QVERIFY(edit.IsEmpty());
  QVERIFY(edit.Field(2)->text().isEmpty());
}

void IPEditTest::ipv4RefusesIPv6() {
  ui::TIPv4Edit edit;
  selection::TIn6_addr v6{};
  selection::TextToIn6Addr("fe80::1", v6);
  // Each editor holds one family only; setting the other one fails an engine assertion, which
  // arrives as an exception.
  QVERIFY_THROWS_EXCEPTION(engine::EAssertionFailed, edit.SetEditAddr(selection::TIPAddr::Create(v6)));
  ui::TIPv6Edit edit6;
  QVERIFY_THROWS_EXCEPTION(engine::EAssertionFailed, edit6.SetEditAddr(selection::TIPAddr::Create(inet_addr("1.2.3.4"))));
}

void IPEditTest::ipv6KeysAreFiltered_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("shown");
  QTest::newRow("hex and colons, lower case") << "FE80::A1" << "fe80::a1";
  // Refused keys vanish without disturbing the rest: dropping g and x leaves f80::1.
  QTest::newRow("letters past f refused") << "fg80::1x" << "f80::1";
  QTest::newRow("dots and blanks refused") << "1.2 3" << "123";
  // 39 is the longest full form: eight groups of four digits and seven colons.
  QTest::newRow("at most 39") << QString(45, u'a') << QString(39, u'a');
}

void IPEditTest::ipv6KeysAreFiltered() {
  QFETCH(QString, typed);
  ui::TIPv6Edit edit;
  edit.show();
  QTest::keyClicks(&edit, typed);
  QTEST(edit.text(), "shown");
  // Control keys still edit.
  const qsizetype before = edit.text().size();
  QTest::keyClick(&edit, Qt::Key_Backspace);
  QCOMPARE(edit.text().size(), before - 1);
}

void IPEditTest::ipv6PasteReplacesOnlyWithAnAddress_data() {
  QTest::addColumn<QString>("clipboard");
  QTest::addColumn<QString>("after");
  QTest::newRow("address, trimmed") << "  2001:DB8::7 \n" << "2001:db8::7";
  // Dots are not accepted, so text with an embedded IPv4 part fails as a whole and the earlier
  // text stays.
  QTest::newRow("embedded IPv4 refused") << "::ffff:1.2.3.4" << "fe80::1";
  QTest::newRow("nine groups refused") << "1:2:3:4:5:6:7:8:9" << "fe80::1";
  QTest::newRow("words refused") << "hello" << "fe80::1";
}

void IPEditTest::ipv6PasteReplacesOnlyWithAnAddress() {
  QFETCH(QString, clipboard);
  ui::TIPv6Edit edit;
  edit.show();
  edit.setText(QStringLiteral("fe80::1"));
  QApplication::clipboard()->setText(clipboard);
  QTest::keySequence(&edit, QKeySequence::Paste);
  QTEST(edit.text(), "after");
}

void IPEditTest::ipv6EmptinessAndRoundTrip() {
  ui::TIPv6Edit edit;
  QVERIFY(edit.IsEmpty());
  // The all-zero address counts as empty, and so does text that does not parse.
  edit.setText(QStringLiteral("::"));
  QVERIFY(edit.IsEmpty());
  edit.setText(QStringLiteral("1:2:3:4:5:6:7:8:9"));
  QVERIFY(edit.IsEmpty());
  edit.setText(QStringLiteral("FE80::0001"));
  QVERIFY(!edit.IsEmpty());
  const selection::TIPAddr address = edit.EditAddr();
  // Writing the address back gives the compressed lower-case form, with leading zeros dropped.
  edit.SetEditAddr(address);
  QCOMPARE(edit.text(), QStringLiteral("fe80::1"));
}

QTEST_MAIN(IPEditTest)
#include "IPEditTest.moc"
