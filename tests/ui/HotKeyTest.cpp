#include <QtTest>

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "ui/HotKey.h"

// Needs an X server: tests/ui/with-xvfb runs it under a private Xvfb.
class HotKeyTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP("needs the xcb platform (tests/ui/with-xvfb)");
  }
  void pressReachesTheWindow();
  void keyTakenByAnotherClientIsReported();
};

namespace {

// A letter: Xvfb's keymap makes xdotool remap function keys to spare key codes.
constexpr int kCtrlAltK = 0x4B | ui::kHotkeyCtrl | ui::kHotkeyAlt;

bool Press(const char* keys) { return QProcess::execute(QStringLiteral("xdotool"), {"key", keys}) == 0; }

}  // namespace

void HotKeyTest::pressReachesTheWindow() {
  ui::THotKey hotKey;
  QCOMPARE(hotKey.Register(kCtrlAltK), QString());
  QVERIFY(hotKey.Registered());
  QSignalSpy presses(&hotKey, &ui::THotKey::pressed);
  QVERIFY(Press("ctrl+alt+k"));
  QTRY_COMPARE_WITH_TIMEOUT(presses.count(), 1, 5000);
  // Other modifiers are another key; NumLock on is the same one. The last press marks the end.
  QVERIFY(Press("ctrl+k"));
  QVERIFY(QProcess::execute("xdotool", {"key", "Num_Lock"}) == 0);
  QVERIFY(Press("ctrl+alt+k"));
  QVERIFY(QProcess::execute("xdotool", {"key", "Num_Lock"}) == 0);
  QTRY_COMPARE_WITH_TIMEOUT(presses.count(), 2, 5000);
  hotKey.Unregister();
  QVERIFY(!hotKey.Registered());
  // Released: the key is free for another program again.
  ui::THotKey other;
  QCOMPARE(other.Register(kCtrlAltK), QString());
}

void HotKeyTest::keyTakenByAnotherClientIsReported() {
  Display* display = XOpenDisplay(nullptr);
  QVERIFY(display);
  const int keycode = XKeysymToKeycode(display, XK_k);
  XGrabKey(display, keycode, ControlMask | Mod1Mask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  ui::THotKey hotKey;
  QCOMPARE(hotKey.Register(kCtrlAltK), QStringLiteral("Hot key is already registered."));
  QVERIFY(!hotKey.Registered());
  XCloseDisplay(display);
  QCOMPARE(hotKey.Register(kCtrlAltK), QString());
}

QTEST_MAIN(HotKeyTest)
#include "HotKeyTest.moc"
