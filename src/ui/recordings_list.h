#pragma once
// The recordings list as an owner-data model: it holds no data of its own. The recording operations set
// its row count; each row is produced from the registry when the view asks for it, and the two meter
// columns are painted by the window.

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

#include <optional>
#include <vector>

#include "ui/main_window.h"

class TRecordingsModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int ColumnCount = 7;

  explicit TRecordingsModel(TfmTalvanne* window);

  void SetRowCount(int count);  // the only way rows come and go
  void Invalidate();            // the next paint asks for every visible row anew

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  const TListRowTexts& Row(int row) const;

  TfmTalvanne* FWindow;
  int FRowCount = 0;
  mutable std::vector<std::optional<TListRowTexts>> FProduced;  // rows produced since the last paint
};

class TLevelMeterDelegate final : public QStyledItemDelegate {
  Q_OBJECT
 public:
  TLevelMeterDelegate(TfmTalvanne* window, QObject* parent);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  TfmTalvanne* FWindow;
};
