#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>

namespace ui {

// Hot key codes as the settings keep them: the key's virtual-key code in the low byte, then
// these modifier bits.
inline constexpr int kHotkeyShift = 0x2000;
inline constexpr int kHotkeyCtrl = 0x4000;
inline constexpr int kHotkeyAlt = 0x8000;

// The start/stop key, grabbed on the X11 root window so it works whichever program has the focus.
class THotKey : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  explicit THotKey(QObject* parent = nullptr);
  ~THotKey() override;

  // Releases the previous key, then grabs `code` (0 grabs nothing). The failure's text, empty on
  // success: the key is taken by another program, or the session has no X11.
  QString Register(int code);
  void Unregister();
  bool Registered() const { return keycode_ != 0; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 signals:
  void pressed();

 private:
  unsigned keycode_ = 0;
  unsigned modifiers_ = 0;
  bool filtering_ = false;
};

// The X11 key symbol for a virtual-key code; 0 for one without a counterpart.
unsigned long KeySymOfVirtualKey(int virtualKey);

}  // namespace ui
