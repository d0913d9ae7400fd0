#pragma once

#include <functional>
#include <memory>

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace ui_test {

// Runs `act` on the modal dialog of type T as soon as one is open (the code under test is then
// inside that dialog's exec), looking every 10 ms for at most `bound` ms.
template <typename T>
void WhenOpen(std::function<void(T&)> act, int bound = 20000) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  auto looks = std::make_shared<int>(bound / 10);
  QObject::connect(timer, &QTimer::timeout, [timer, act, looks] {
    if (--*looks < 0) {
      timer->stop();
      timer->deleteLater();
      return;
    }
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(*dialog);
    }
  });
  timer->start();
}

}  // namespace ui_test
