#pragma once
// The recordings list as an owner-data model: it holds no data of its own. The recording operations set
// its row count; each row is produced from the registry when the view asks for it, and the two meter
// columns are painted by the window.

#include <QAbstractTableModel>
#include <QPointer>
#include <QStyledItemDelegate>

#include <optional>
#include <vector>

#include "ui/main_window.h"

class TRecordingsModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int ColumnCount = 7;
  static constexpr int MicMeterColumn = 5;
  static constexpr int RecMeterColumn = 6;
  static bool IsMeterColumn(int column) { return column == MicMeterColumn || column == RecMeterColumn; }

  explicit TRecordingsModel(TfmTalvanne* window);

  void SetRowCount(int count);  // the only way rows come and go
  void Invalidate();            // the list is painted anew, with every visible row produced anew

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 protected:
  // Sees the paints of the list's viewport: each paint starts with no row produced.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString Text(int row, int column) const;
  void WatchPaints() const;
  void ForgetProducedRows() const;

  TfmTalvanne* FWindow;
  int FRowCount = 0;
  // Rows produced during the paint in progress: the view asks for each of a row's cells separately,
  // and they must come from one production of the row (one clock reading, one set of client queries).
  mutable std::vector<std::optional<TListRowTexts>> FProduced;
  mutable QPointer<QWidget> FWatchedViewport;
};

// Hands every cell of the list to lvCallsCustomDrawSubItem, and paints the cells it leaves to the list.
class TLevelMeterDelegate final : public QStyledItemDelegate {
  Q_OBJECT
 public:
  TLevelMeterDelegate(TfmTalvanne* window, QObject* parent);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // One line of text high, without asking the model: row heights are laid out on every tick, outside
  // the paints, and must not produce rows (with their client queries) for rows nobody sees.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  TfmTalvanne* FWindow;
};
