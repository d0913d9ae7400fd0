#pragma once

#include <functional>

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>

#include "netinfo/NetStat.h"

namespace ui {

// The connection list's rows, made when the view asks for them: the table is rebuilt on every
// refresh and its process names are looked up only for the rows shown.
class TConnectionModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { colProcess, colProtocol, colLocal, colRemote, colState, kColumnCount };
  static constexpr int kColumnWidths[kColumnCount] = {100, 62, 140, 140, 110};

  // `refresh` rebuilds the table; the window passes the netinfo one, tests their own rows.
  explicit TConnectionModel(std::function<void(netinfo::TNetStat&)> refresh, QObject* parent = nullptr);

  void Refresh();
  void Clear();
  netinfo::TNetStat& Table() { return table_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  QIcon ProcessIcon(const QString& name) const;

  std::function<void(netinfo::TNetStat&)> refresh_;
  // Rows are handed out from const data(); names are looked up lazily inside the entries.
  mutable netinfo::TNetStat table_;
  mutable QHash<QString, QIcon> icons_;
};

}  // namespace ui
