#pragma once
// The recordings list as an owner-data model: the recording operations set its row count; each row's
// texts are produced from the registry when the view asks for them, and the two meter columns are painted
// by the window from the level read at the list's tick.

#include <QAbstractTableModel>
#include <QCache>
#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QStyledItemDelegate>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ui/main_window.h"

struct TCallState;

class TRecordingsModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int ColumnCount = 7;
  static constexpr int MicMeterColumn = 5;
  static constexpr int RecMeterColumn = 6;
  static bool IsMeterColumn(int column) { return column == MicMeterColumn || column == RecMeterColumn; }
  // A meter cell's level (0..65535), as read at the last tick.
  static constexpr int LevelRole = Qt::UserRole + 1;

  explicit TRecordingsModel(TfmTalvanne* window);

  void SetRowCount(int count);  // rows come or go at the end
  void RemoveRow(int row);      // the rows below move up
  // The tick: the rows the list shows are produced anew, each meter's level read once, and dataChanged
  // tells of the cells that differ from the last tick's. Rows out of sight are produced when shown.
  void Invalidate();
  // A meter cell's level: the last tick's reading (read now, once, for a row no tick has read yet).
  std::uint32_t Level(int row, int column) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  // A row: its recording, and the texts of its text columns and the levels of its meters as the last tick
  // found them. The row knows its recording, so that the rows stay right while the registry changes
  // around them (a stop removes the row before the registry releases the recording).
  struct TickedRow {
    const TCallState* record = nullptr;
    std::array<QString, ColumnCount> texts;
    std::array<std::optional<std::uint32_t>, 2> levels;
  };
  // The texts of a row, produced from the registry now (an error of the client leaves them empty).
  std::array<QString, ColumnCount> Texts(int row) const;
  std::uint32_t ReadLevel(int row, int column) const;

  TfmTalvanne* FWindow;
  mutable std::vector<TickedRow> FTicked;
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
  struct OneLineSize {
    const QStyle* style;
    QFont font;
    QSize size;
  };

  TfmTalvanne* FWindow;
  TCellTextPainter FTextPainter;
  mutable std::optional<OneLineSize> FOneLine;
};
