#pragma once
// The recordings list as an owner-data model: it holds no data of its own. The recording operations set
// its row count; each row is produced from the registry when the view asks for it, and the two meter
// columns are painted by the window.

#include <QAbstractTableModel>
#include <QCache>
#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QPointer>
#include <QStyledItemDelegate>

#include <array>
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

  void SetRowCount(int count);  // rows come or go at the end
  void RemoveRow(int row);      // the rows below move up
  // The visible rows are produced anew, and the cells whose text or meter bar differs from what they show
  // are painted anew.
  void Invalidate();
  // What a cell was painted with: its text, or its meter bar.
  void NoteShown(int row, int column, QString shown) const;
  // The meter bar that the window paints in a cell now, as a text to compare.
  QString MeterShown(int row, int column, const QRect& cell) const;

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
  // What each cell of a row was last painted with; a cell not painted yet holds nothing.
  mutable std::vector<std::array<std::optional<QString>, ColumnCount>> FShown;
  mutable QPointer<QWidget> FWatchedViewport;
};

// Paints the text of a list cell as the style paints an item view item (its background and selection,
// the text colour, the margins, the alignment, vertical centring and elision), but lays out each text only
// once: the layout of a string is a pure function of the string, the font, the cell's size, alignment,
// direction and elide mode, and is kept in a small cache. Repainting an unchanged text then only draws
// its glyphs, where the style shapes every text several times per paint.
class TCellTextPainter {
 public:
  // Enough for the texts of every visible cell many times over; texts that change every second (running
  // times) push out the least recently drawn ones instead of growing the cache.
  static constexpr int Capacity = 512;

  void Paint(QPainter* painter, const QStyleOptionViewItem& option, const QString& text,
             Qt::Alignment alignment) const;
  int CachedLayouts() const { return static_cast<int>(FLayouts.size()); }

 private:
  struct LayoutKey {
    QString text;
    QFont font;
    QSize cellSize;
    Qt::Alignment alignment;
    Qt::LayoutDirection direction;
    Qt::TextElideMode elideMode;
    int margin;  // the style's, between the text and the sides of the cell
    bool operator==(const LayoutKey&) const = default;
    friend size_t qHash(const LayoutKey& key, size_t seed = 0) {
      return qHashMulti(seed, key.text, key.font, key.cellSize.width(), key.cellSize.height(),
                        key.alignment.toInt(), key.direction, key.elideMode, key.margin);
    }
  };
  struct Layout {
    QList<QGlyphRun> glyphs;  // positioned relative to the cell's top left corner
    bool overflows = false;   // drawn beyond the cell, so it is clipped to it
  };
  const Layout& LaidOut(const LayoutKey& key) const;

  mutable QCache<LayoutKey, Layout> FLayouts{Capacity};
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
  TCellTextPainter FTextPainter;
};
