#pragma once

#include <array>
#include <cstdint>

#include <QLineEdit>
#include <QWidget>

#include "selection/IPUtil.h"

namespace ui {

// An IPv4 address in four fields of 0 to 255, as the filter editor and the group dialogs take it.
class TIPv4Edit : public QWidget {
  Q_OBJECT

 public:
  explicit TIPv4Edit(QWidget* parent = nullptr);

  // The address with the first octet in the most significant byte; empty fields count as 0.
  std::uint32_t Addr() const;
  void SetAddr(std::uint32_t address);
  selection::TIPAddr EditAddr() const;
  // An IPv6 address here is an internal error.
  void SetEditAddr(const selection::TIPAddr& address);
  void Clear();
  bool IsEmpty() const { return Addr() == 0; }
  QLineEdit* Field(int index) const { return fields_[static_cast<std::size_t>(index)]; }

  QSize sizeHint() const override { return {150, 21}; }

 signals:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::array<QLineEdit*, 4> fields_{};
};

// An IPv6 address as text: hexadecimal digits and colons only, shown in lower case, at most 39
// characters; a paste replaces the whole text, and only with an address.
class TIPv6Edit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TIPv6Edit(QWidget* parent = nullptr);

  selection::TIPAddr EditAddr() const;
  // An IPv4 address here is an internal error.
  void SetEditAddr(const selection::TIPAddr& address);
  // Empty, not an address, or the all-zero address.
  bool IsEmpty() const;
  // Replaces the text with `text`, trimmed, when it is an IPv6 address; beeps otherwise.
  void PasteText(const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace ui
