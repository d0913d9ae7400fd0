/*
 * Two address editors that convert between typed text and selection::TIPAddr. TIPv4Edit spreads an
 * address over four validated octet fields, moves the focus on a third digit, a dot or a space,
 * and packs the fields into a host-order integer that EditAddr turns into network order. TIPv6Edit
 * is a single line edit. It filters typed keys, shortcut pastes and its context-menu paste, so the
 * text holds only lower-case hexadecimal digits and colons.
 */
#include "ui/IPEdit.h"

#include <arpa/inet.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>

#include "engine/EngineTypes.h"

namespace ui {

namespace {

constexpr const char* kUnitIPEdit = "IPEdit";

bool IsHexOrColon(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':';
}

}  // namespace

TIPv4Edit::TIPv4Edit(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The expression refuses any key that would leave the field outside 0 to 255, and it refuses
  // leading zeros such as 07.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("octet%1").arg(i));
    // An integer validator would let 300 stand as a half-typed entry; this refuses the key.
    static const QRegularExpression kOctet(QStringLiteral("25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9]"));
    field->setValidator(new QRegularExpressionValidator(kOctet, field));
    field->setAlignment(Qt::AlignCenter);
    field->setMaxLength(3);
    field->installEventFilter(this);
    // textEdited fires only on user edits, so SetAddr filling a field with three digits does not
    // move the focus. The last field has no next field to jump to.
    connect(field, &QLineEdit::textEdited, this, [this, i](const QString& text) {
      // Three digits complete a field; the caret moves on as in the system's address control.
      if (text.size() == 3 && i + 1 < fields_.size()) {
        fields_[i + 1]->setFocus();
        fields_[i + 1]->selectAll();
      }
    });
    // textChanged also fires for setText and clear, so SetAddr and Clear emit changed once for
    // each field whose text changes.
    connect(field, &QLineEdit::textChanged, this, &TIPv4Edit::changed);
    fields_[i] = field;
    row->addWidget(field);
    if (i + 1 < fields_.size()) row->addWidget(new QLabel(QStringLiteral(".")));
  }
  // Giving focus to the widget as a whole puts the caret in the first octet.
  setFocusProxy(fields_[0]);
}

// A dot or space in one of the first three fields is swallowed. The focus moves on only when that
// field has text, so an empty octet cannot be skipped this way. The last field is outside the
// loop, so there the key reaches the field itself.
bool TIPv4Edit::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    for (std::size_t i = 0; i + 1 < fields_.size(); ++i) {
      if (watched == fields_[i] && (key->text() == QLatin1String(".") || key->key() == Qt::Key_Space)) {
        if (!fields_[i]->text().isEmpty()) {
          fields_[i + 1]->setFocus();
          fields_[i + 1]->selectAll();
        }
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

std::uint32_t TIPv4Edit::Addr() const {
  std::uint32_t address = 0;
  // Fields pack from the top byte down; for example, 192, 168, 0 and 1 give 0xC0A80001. An empty
  // field reads as 0, because toUInt gives 0 when it fails.
  for (const QLineEdit* field : fields_) address = address << 8 | static_cast<std::uint32_t>(field->text().toUInt() & 0xFF);
  return address;
}

// Field i takes the byte at shift 24 − 8i, so i = 0 reads bits 24 to 31 and i = 3 reads bits 0 to
// 7.
void TIPv4Edit::SetAddr(std::uint32_t address) {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    fields_[i]->setText(QString::number(address >> (24 - 8 * i) & 0xFF));
}

// Addr is in host order; htonl turns it into network order for TIPAddr, and SetEditAddr reverses
// this with ntohl.
selection::TIPAddr TIPv4Edit::EditAddr() const { return selection::TIPAddr::Create(htonl(Addr())); }

void TIPv4Edit::SetEditAddr(const selection::TIPAddr& address) {
  if (address.IsIPv6()) throw engine::EAssertionFailed("Assertion failure", kUnitIPEdit, __LINE__);
  SetAddr(ntohl(address.V4Addr));
}

void TIPv4Edit::Clear() {
  for (QLineEdit* field : fields_) field->clear();
}

// 39 characters fit the longest text form: eight groups of four hex digits and seven colons.
TIPv6Edit::TIPv6Edit(QWidget* parent) : QLineEdit(parent) { setMaxLength(39); }

selection::TIPAddr TIPv6Edit::EditAddr() const {
  selection::TIn6_addr address{};
  selection::TextToIn6Addr(text().toStdString(), address);
  return selection::TIPAddr::Create(address);
}

void TIPv6Edit::SetEditAddr(const selection::TIPAddr& address) {
  if (!address.IsIPv6()) throw engine::EAssertionFailed("Assertion failure", kUnitIPEdit, __LINE__);
  setText(QString::fromStdString(selection::In6AddrToText(address.V6Addr)));
}

// An empty text, a text that does not parse, and a parse to all zero bytes all count as empty.
bool TIPv6Edit::IsEmpty() const {
  selection::TIn6_addr address{};
  if (text().isEmpty() || !selection::TextToIn6Addr(text().toStdString(), address)) return true;
  return address == selection::TIn6_addr{};
}

// Surrounding white space is dropped before the checks. Lower-casing keeps a pasted address in the
// same form as typed text.
void TIPv6Edit::PasteText(const QString& text) {
  const QString trimmed = text.trimmed();
  if (!selection::IsIPv6Text(trimmed.toStdString()) || trimmed.size() > maxLength()) {
    QApplication::beep();
    return;
  }
  setText(trimmed.toLower());
}

// A paste goes through PasteText, so only a whole address can be pasted. Keys with no printable
// text, or held with Ctrl, Alt or Meta, reach QLineEdit for editing and navigation. Printable
// input is all or nothing: one character that is not hex or a colon makes the control beep and
// drop the whole input.
void TIPv6Edit::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Paste)) {
    PasteText(QApplication::clipboard()->text());
    return;
  }
  const QString typed = event->text();
  const bool control = typed.isEmpty() || !typed.at(0).isPrint() ||
                       (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if (control) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  for (const QChar c : typed) {
    if (!IsHexOrColon(c)) {
      QApplication::beep();
      return;
    }
  }
  insert(typed.toLower());
}

// The paste action of the standard menu, found by its object name, loses its existing connections
// and is wired to PasteText, so a menu paste follows the same rule as the keyboard. exec blocks
// until the menu closes, after which the menu is deleted.
void TIPv6Edit::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  for (QAction* action : menu->actions()) {
    if (action->objectName() == QLatin1String("edit-paste")) {
      disconnect(action, &QAction::triggered, nullptr, nullptr);
      connect(action, &QAction::triggered, this, [this] { PasteText(QApplication::clipboard()->text()); });
    }
  }
  menu->exec(event->globalPos());
  delete menu;
}

}  // namespace ui
