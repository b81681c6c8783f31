#include "ui/recordings_list.h"

#include <QPainter>

namespace {
const char* const ColumnCaptions[TRecordingsModel::ColumnCount] = {
    "Call ID", "Conversation", "Runtime", "Encoded Bytes Mic", "Encoded Bytes Rec", "Volume Mic", "Volume Rec"};
}

TRecordingsModel::TRecordingsModel(TfmTalvanne* window) : QAbstractTableModel(window), FWindow(window) {}

void TRecordingsModel::SetRowCount(int count) {
  if (count == FRowCount) return;
  beginResetModel();
  FRowCount = count;
  FProduced.assign(static_cast<std::size_t>(count), std::nullopt);
  endResetModel();
}

void TRecordingsModel::Invalidate() {
  FProduced.assign(FProduced.size(), std::nullopt);
  if (FRowCount > 0) emit dataChanged(index(0, 0), index(FRowCount - 1, ColumnCount - 1));
}

int TRecordingsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : FRowCount; }

int TRecordingsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

const TListRowTexts& TRecordingsModel::Row(int row) const {
  auto& produced = FProduced[static_cast<std::size_t>(row)];
  if (!produced) produced = FWindow->lvCallsData(row);
  return *produced;
}

QVariant TRecordingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= FRowCount) return {};
  const int column = index.column();
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::AlignVCenter | (column == 3 || column == 4 ? Qt::AlignRight : Qt::AlignLeft));
  if (role != Qt::DisplayRole || column > 4) return {};
  const TListRowTexts& texts = Row(index.row());
  return QString::fromStdString(column == 0 ? texts.caption : texts.subItems[column - 1]);
}

QVariant TRecordingsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) return {};
  if (role == Qt::DisplayRole) return QString::fromLatin1(ColumnCaptions[section]);
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::AlignVCenter | (section == 3 || section == 4 ? Qt::AlignRight : Qt::AlignLeft));
  return {};
}

TLevelMeterDelegate::TLevelMeterDelegate(TfmTalvanne* window, QObject* parent)
    : QStyledItemDelegate(parent), FWindow(window) {}

void TLevelMeterDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  if (FWindow->lvCallsCustomDrawSubItem(painter, index.row(), index.column(), option.rect))
    QStyledItemDelegate::paint(painter, option, index);
}

// The window's handlers of the recordings list.

TListRowTexts TfmTalvanne::lvCallsData(int) { return {}; }
bool TfmTalvanne::lvCallsCustomDrawSubItem(QPainter*, int, int, const QRect&) { return true; }
void TfmTalvanne::lvCallsDblClick() {}
