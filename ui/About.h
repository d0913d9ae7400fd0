#pragma once

#include <functional>

#include <QDialog>
#include <QUrl>

class QLabel;
class QPushButton;

namespace ui {

// "Version 1.2.3 64-bit": the build's version and word size.
QString VersionText();
// The product version the update check compares: "major.minor.build", or "major.minor" for build 0.
QString ProductVersion();

// The product, its version, the maker's links and a short notice.
class TfmAbout : public QDialog {
  Q_OBJECT

 public:
  static const char* const kHome;

  explicit TfmAbout(QWidget* owner);

  // How a link is opened (the desktop's handler by default) and where its failure is told (an
  // error box by default).
  void SetOpener(std::function<bool(const QUrl&)> open) { open_ = std::move(open); }
  void SetReporter(std::function<void(const QString&)> report) { report_ = std::move(report); }
  void OpenLink(const QUrl& url);

  QLabel* viLogo = nullptr;
  QLabel* lbProdName = nullptr;
  QLabel* lbVerInfo = nullptr;
  QLabel* lbWebSite = nullptr;
  QLabel* lbContact = nullptr;
  QLabel* lbLawInfo = nullptr;
  QPushButton* btOK = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<bool(const QUrl&)> open_;
  std::function<void(const QString&)> report_;
};

}  // namespace ui
