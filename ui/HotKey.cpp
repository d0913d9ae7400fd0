/*
 * Grabs one global key combination on the X11 root window and turns its presses into the pressed()
 * signal. Register converts a stored hot key code to an X keycode and modifier mask and grabs it
 * once for each lock-state variant in kIgnored. On success it installs the object as a Qt native
 * event filter, and nativeEventFilter then matches root-window presses against keycode_ and
 * modifiers_. Unregister runs first in Register and in the destructor; it releases the same
 * variants and zeroes both fields, which is how Registered() tells that no key is held.
 */
#include "ui/HotKey.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace ui {

namespace {

// NumLock and CapsLock change the modifier state; the key must answer with either on.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// On any platform other than xcb, or without the X11 native interface, this gives null, and
// Register reports that global hot keys need an X11 session.
Display* X11Display() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->display() : nullptr;
}

// Qt's own handler would swallow the BadAccess of a key that another client holds.
int grabError = 0;
int CatchError(Display*, XErrorEvent* event) {
  grabError = event->error_code;
  return 0;
}

}  // namespace

// Letters, digits, F1 to F24 and keypad digits map by their offset from the first keysym of each
// run. For example, 0x43 gives XK_a + 2, which is XK_c, and 0x72 gives XK_F3. Letters map to
// lower-case keysyms. Every key outside the runs and the cases below gives 0.
unsigned long KeySymOfVirtualKey(int vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + static_cast<unsigned long>(vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + static_cast<unsigned long>(vk - 0x30);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + static_cast<unsigned long>(vk - 0x70);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + static_cast<unsigned long>(vk - 0x60);
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x13: return XK_Pause;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    default: return 0;
  }
}

THotKey::THotKey(QObject* parent) : QObject(parent) {}

THotKey::~THotKey() {
  Unregister();
  if (filtering_ && qApp) qApp->removeNativeEventFilter(this);
}

void THotKey::Unregister() {
  Display* display = X11Display();
  if (display && keycode_ != 0) {
    const Window root = DefaultRootWindow(display);
    for (unsigned extra : kIgnored) XUngrabKey(display, static_cast<int>(keycode_), modifiers_ | extra, root);
    XFlush(display);
  }
  keycode_ = 0;
  modifiers_ = 0;
}

QString THotKey::Register(int code) {
  Unregister();
  if (code == 0) return {};
  Display* display = X11Display();
  if (!display) return tr("Unable to register the hot key: global hot keys need an X11 session");
  const unsigned long sym = KeySymOfVirtualKey(code & 0xFF);
  // XKeysymToKeycode also gives 0 when the current keyboard map has no key for the symbol, so both
  // failures share the message below.
  const unsigned keycode = sym ? XKeysymToKeycode(display, sym) : 0;
  if (keycode == 0) return tr("Unable to register the hot key: the key has no counterpart on this keyboard");
  unsigned modifiers = 0;
  if (code & kHotkeyShift) modifiers |= ShiftMask;
  if (code & kHotkeyCtrl) modifiers |= ControlMask;
  if (code & kHotkeyAlt) modifiers |= Mod1Mask;

  const Window root = DefaultRootWindow(display);
  // This first sync drains errors from earlier requests so they are not charged to this grab. The
  // second sync waits for the server to answer all four grabs while CatchError is installed, and
  // only then is the previous handler put back.
  XSync(display, False);
  grabError = 0;
  auto* previous = XSetErrorHandler(CatchError);
  // Not owner events: a press over one of our own windows must reach the root grab as well.
  for (unsigned extra : kIgnored) XGrabKey(display, static_cast<int>(keycode), modifiers | extra, root, False,
                                           GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  XSetErrorHandler(previous);
  // Some lock variants may have been grabbed before one failed, so all four are released.
  // BadAccess means another client already holds the combination.
  if (grabError != 0) {
    for (unsigned extra : kIgnored) XUngrabKey(display, static_cast<int>(keycode), modifiers | extra, root);
    XFlush(display);
    return grabError == BadAccess ? tr("Hot key is already registered.")
                                  : tr("Unable to register the hot key (X error %1)").arg(grabError);
  }
  keycode_ = keycode;
  modifiers_ = modifiers;
  if (!filtering_) {
    qApp->installNativeEventFilter(this);
    filtering_ = true;
  }
  return {};
}

bool THotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (keycode_ == 0 || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The high bit of response_type marks events sent by another client; masking it off lets such
  // events count as presses too.
  if ((event->response_type & 0x7F) != XCB_KEY_PRESS) return false;
  const auto* key = static_cast<const xcb_key_press_event_t*>(message);
  // Only the grab reports presses on the root window itself.
  if (key->event != key->root || key->detail != keycode_) return false;
  // Lock bits are dropped and only Shift, Control and Alt are compared. For example, Ctrl+F5
  // pressed with NumLock on gives ControlMask|Mod2Mask, which reduces to ControlMask and matches.
  // Returning true keeps Qt from delivering the press any further.
  if ((key->state & ~(LockMask | Mod2Mask) & (ShiftMask | ControlMask | Mod1Mask)) != modifiers_) return false;
  emit pressed();
  return true;
}

}  // namespace ui
