#pragma once

#include <array>

#include <QWidget>

namespace ui {

// The status bar's nine indicator panels and the plain one after them. A panel is lit (orange)
// while its impairment is in force; the window sets the states after every apply.
class TStatusPanels : public QWidget {
  Q_OBJECT

 public:
  enum Panel { spFilter, spSpeedLimit, spLatency, spLoss, spDuplication, spReordering, spCorruption, spBlocking,
               spCapture, kLitPanels };
  static constexpr QRgb kLitColour = 0xFFA500;

  explicit TStatusPanels(QWidget* parent = nullptr);

  void SetLit(const std::array<bool, kLitPanels>& lit);
  bool Lit(Panel panel) const { return lit_[panel]; }
  static QString Text(Panel panel);
  // Where the panel is drawn, in this widget's coordinates.
  QRect PanelRect(Panel panel) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int PanelWidth(int panel) const;

  std::array<bool, kLitPanels> lit_{};
};

}  // namespace ui
