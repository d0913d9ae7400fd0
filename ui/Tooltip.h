#pragma once

#include <QRect>
#include <QWidget>

class QLabel;
class QTimer;

namespace ui {

// Where a panel takes part of the screen, judged from the screen and its available area.
enum class TPanelEdge { None, Top, Left, Bottom, Right };
TPanelEdge PanelEdge(const QRect& screen, const QRect& available);
// Beside the notification area at the panel's far end when the desktop has one, centred otherwise.
QPoint TooltipPosition(const QRect& screen, const QRect& available, const QSize& size, bool trayAvailable);

// The short note after a hot-key press: borderless, on top, gone after five seconds or a click.
class TfmTooltip : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kCloseTicks = 5;

  TfmTooltip(const QString& title, const QString& message, QWidget* owner = nullptr);

  QString Msg() const { return msg_; }
  int Count() const { return count_; }
  QLabel* Title() const { return lbTitle; }
  // One tick of the close timer; the fifth closes the window.
  void Tick();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QRect MessageRect() const;

  QString msg_;
  int count_ = 0;
  QLabel* lbTitle = nullptr;
  QTimer* tmClose = nullptr;
};

}  // namespace ui
