/*
 * Picks between a light and a dark look and, for dark, installs the Fusion style with a fixed dark
 * palette on the application. DesktopPrefersDark reads only the environment and at most one
 * gsettings query. ApplyTheme needs the QApplication to exist already.
 */
#include "ui/Theme.h"

#include <QApplication>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>
#include <QStyleFactory>

namespace ui {

bool DesktopPrefersDark() {
  const QByteArray forced = qgetenv("LINKWARP_THEME").toLower();
  if (forced == "dark") return true;
  if (forced == "light") return false;
  // The query runs only when gsettings is on the PATH; without it, the GTK_THEME check below
  // decides.
  if (!QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()) {
    QProcess query;
    query.start(QStringLiteral("gsettings"),
                {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme")});
    // A desktop without the key or a stuck D-Bus must not hold up the start.
    if (query.waitForFinished(1000) && query.exitCode() == 0 && query.readAllStandardOutput().contains("prefer-dark"))
      return true;
  }
  // Reached when gsettings is missing, takes over a second, fails or reports anything but
  // prefer-dark. For example, GTK_THEME=Adwaita:dark gives true and Adwaita gives false.
  return qgetenv("GTK_THEME").toLower().endsWith(":dark");
}

void ApplyTheme(QApplication& application, bool dark) {
  if (!dark) return;
  application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  const QColor window(45, 45, 48), base(30, 30, 32), text(225, 225, 225), disabled(120, 120, 120);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(55, 55, 58));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Light, QColor(80, 80, 84));
  p.setColor(QPalette::Midlight, QColor(66, 66, 70));
  p.setColor(QPalette::Mid, QColor(90, 90, 94));
  p.setColor(QPalette::Dark, QColor(25, 25, 27));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::Link, QColor(90, 160, 255));
  p.setColor(QPalette::Highlight, QColor(42, 110, 200));
  p.setColor(QPalette::HighlightedText, Qt::white);
  // Only the text roles of the Disabled group turn grey. Every other role keeps its Active colour
  // for disabled widgets too, except Base, set just below.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabled);
  p.setColor(QPalette::Disabled, QPalette::Base, window);
  application.setPalette(p);
}

}  // namespace ui
