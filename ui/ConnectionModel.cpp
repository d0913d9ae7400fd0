/*
 * Shows the connection table as a flat, read-only Qt table model. The table is filled by the
 * refresh callback given at construction. Refresh and Clear rebuild it inside a model reset, so
 * views drop every row at once instead of tracking single changes. Cell texts are produced from
 * the current entry on each request, and process icons are looked up once per process name and
 * cached in icons_.
 */
#include "ui/ConnectionModel.h"

namespace ui {

// The callback receives the model's own table and fills it on every Refresh.
TConnectionModel::TConnectionModel(std::function<void(netinfo::TNetStat&)> refresh, QObject* parent)
    : QAbstractTableModel(parent), refresh_(std::move(refresh)) {}

void TConnectionModel::Refresh() {
  // The view asks for no row while the table is rebuilt.
  beginResetModel();
  refresh_(table_);
  endResetModel();
}

void TConnectionModel::Clear() {
  beginResetModel();
  table_.Clear();
  endResetModel();
}

int TConnectionModel::rowCount(const QModelIndex& parent) const {
  // A valid parent has no children, which keeps the model a flat table.
  return parent.isValid() ? 0 : static_cast<int>(table_.Count());
}

int TConnectionModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant TConnectionModel::data(const QModelIndex& index, int role) const {
  // The row check returns nothing for an index left over from before a reset, instead of reading
  // past the table.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  netinfo::TNetStatEntry& entry = table_[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case colProcess: return QString::fromStdString(entry.ProcessName());
      case colProtocol: return QString::fromStdString(entry.ProtocolText());
      case colLocal: return QString::fromStdString(entry.LocalText());
      case colRemote: return QString::fromStdString(entry.RemoteText());
      case colState: return QString::fromStdString(entry.StateText());
      default: return {};
    }
  }
  if (role == Qt::DecorationRole && index.column() == colProcess)
    return ProcessIcon(QString::fromStdString(entry.ProcessName()));
  return {};
}

QVariant TConnectionModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const char* const kTitles[kColumnCount] = {"Process", "Protocol", "Local Address", "Remote Address", "State"};
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumnCount) return {};
  return tr(kTitles[section]);
}

QIcon TConnectionModel::ProcessIcon(const QString& name) const {
  // The cache is keyed by the exact process name and also stores the generic fallback, so the
  // theme is searched at most once for each name.
  auto found = icons_.constFind(name);
  if (found != icons_.constEnd()) return *found;
  // The desktop's icon theme names most programs' icons after their executables.
  static const QIcon generic =
      QIcon::fromTheme(QStringLiteral("application-x-executable"), QIcon(QStringLiteral(":/icons/process.svg")));
  const QIcon icon = QIcon::hasThemeIcon(name) ? QIcon::fromTheme(name) : generic;
  icons_.insert(name, icon);
  return icon;
}

}  // namespace ui
