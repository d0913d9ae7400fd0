#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QString>
#include <QUrl>

#include "update/OnlineCheck.h"

class QLabel;
class QPushButton;

namespace ui {

// "Update Found": the new and the running version and a button to the download page.
class TfmUpdateFound : public QDialog {
  Q_OBJECT

 public:
  TfmUpdateFound(QWidget* owner, const QString& remoteVersion, const QString& localVersion);

  QLabel* lbText = nullptr;
  QLabel* lbRemote = nullptr;
  QLabel* lbLocal = nullptr;
  QPushButton* btGetUpdate = nullptr;
};

// The window's update checker: each check runs on a thread of its own and its result is shown on
// the window's thread. Destroying the checker (or Shutdown) ends and joins every running check, and
// a result still on its way to a destroyed checker is dropped with it.
class TOnlineUpdate : public QObject {
  Q_OBJECT

 public:
  TOnlineUpdate(QWidget* window, QString versionUrl, QString downloadUrl, QString localVersion,
                update::THttpGet get = update::CurlGet);
  ~TOnlineUpdate() override;

  void CheckNow(bool silent);
  // Ends the running checks; no result is shown afterwards.
  void Shutdown();
  int RunningChecks() const { return static_cast<int>(threads_.size()); }
  // The day (Julian day number) of the last completed check, 0 before the first.
  qint64 LastCheck() const { return lastCheck_; }
  // How the download page is opened; the desktop's handler by default.
  void SetOpener(std::function<bool(const QUrl&)> open) { open_ = std::move(open); }

  const QString& VersionUrl() const { return versionUrl_; }
  const QString& DownloadUrl() const { return downloadUrl_; }

 signals:
  // After a check's result has been shown (or not, when silent).
  void checkHandled(int result);

 private:
  struct TRunning {
    int Id;
    std::unique_ptr<update::TOnlineThread> Thread;
  };
  void HandleResult(int id, const update::TCheckOutcome& outcome);
  void ShowUpdateFound(const update::TCheckOutcome& outcome);

  QWidget* window_;
  QString versionUrl_;
  QString downloadUrl_;
  QString localVersion_;
  update::THttpGet get_;
  std::function<bool(const QUrl&)> open_;
  qint64 lastCheck_ = 0;
  bool shutDown_ = false;
  int nextId_ = 0;
  std::vector<TRunning> threads_;  // last: joined before anything else goes
};

}  // namespace ui
