// The text cells of the recordings list are painted by the list's own painter, which keeps the layout of
// each text. They must look exactly as the style paints an item's text: the same pixels for a table of
// cells (alignment, selection, elision, right-to-left text, a cell too narrow for its text).
#include "ui/recordings_list.h"

#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A tree view that lends out its item option, as the recordings list's view hands it to the delegate.
class TOptionView : public QTreeView {
 public:
  QStyleOptionViewItem CellOption(const QRect& cell, bool selected,
                                  Qt::LayoutDirection direction = Qt::LeftToRight) const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = cell;
    option.direction = direction;
    option.showDecorationSelected = true;  // rows are selected whole
    if (selected) option.state |= QStyle::State_Selected;
    return option;
  }
};

struct CellCase {
  const char* name;
  QString text;
  Qt::Alignment alignment;
  QSize size;
  bool selected;
  Qt::LayoutDirection direction = Qt::LeftToRight;
};

const Qt::Alignment Left = Qt::AlignLeft | Qt::AlignVCenter, Right = Qt::AlignRight | Qt::AlignVCenter;

// Paints one cell into an image, at a place away from the image's corner.
template <typename PaintCell>
QImage PaintedCell(const QSize& size, PaintCell paintCell) {
  QImage image(size + QSize(20, 10), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter painter(&image);
  paintCell(painter, QRect(QPoint(13, 4), size));
  return image;
}

int DifferentPixels(const QImage& a, const QImage& b) {
  int different = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) different += a.pixel(x, y) != b.pixel(x, y);
  return different;
}

TEST(CellText, LooksExactlyAsTheStylePaintsAnItemsText) {
  const QString longLabel = QStringLiteral("Ada Lovelace + Charles Babbage Grace Hopper Alan Turing");
  const std::vector<CellCase> cases = {
      {"call id", "201", Left, {60, 20}, false},
      {"label", "Ada Lovelace + Charles Babbage", Left, {180, 20}, false},
      {"size, right-aligned", "8kB", Right, {110, 20}, false},
      {"selected running time", "00:00:06", Left, {60, 20}, true},
      {"selected size", "1234kB", Right, {110, 20}, true},
      {"label elided", longLabel, Left, {180, 20}, false},
      {"label elided, selected", longLabel, Left, {180, 20}, true},
      {"size elided", "123456789012kB", Right, {40, 20}, false},
      {"right-to-left label", QString::fromUtf16(u"\u05E9\u05DC\u05D5\u05DD + Anna"), Left, {180, 20}, false},
      {"markup is text", "<b>bold</b> &amp;", Left, {180, 20}, false},
      {"cell narrower than its text", "Anna", Left, {10, 20}, true},
      {"cell narrower than its margins", "W", Left, {3, 20}, true},
      {"row lower than its text", "Anna", Left, {180, 7}, false},
      {"taller row", "Anna", Left, {180, 31}, false},
      {"empty", "", Right, {110, 20}, true},
      {"size in a right-to-left window", "8kB", Right, {110, 20}, false, Qt::RightToLeft},
      {"label elided in a right-to-left window", longLabel, Left, {180, 20}, false, Qt::RightToLeft},
  };
  TOptionView view;
  QStandardItemModel model(1, 1);
  QStyledItemDelegate styleDelegate;
  TCellTextPainter painter;
  for (const CellCase& cell : cases) {
    SCOPED_TRACE(cell.name);
    model.setData(model.index(0, 0), cell.text, Qt::DisplayRole);
    model.setData(model.index(0, 0), QVariant::fromValue(cell.alignment), Qt::TextAlignmentRole);
    const QImage expected = PaintedCell(cell.size, [&](QPainter& p, const QRect& rect) {
      styleDelegate.paint(&p, view.CellOption(rect, cell.selected, cell.direction), model.index(0, 0));
    });
    // Twice: the first paint lays the text out, the second draws the kept layout.
    for (int paint = 0; paint < 2; ++paint) {
      const QImage painted = PaintedCell(cell.size, [&](QPainter& p, const QRect& rect) {
        painter.Paint(&p, view.CellOption(rect, cell.selected, cell.direction), cell.text, cell.alignment);
      });
      EXPECT_EQ(DifferentPixels(painted, expected), 0) << "paint " << paint;
    }
  }
}

TEST(CellText, TextsThatChangeEverySecondDoNotGrowTheKeptLayouts) {
  TOptionView view;
  TCellTextPainter painter;
  QImage image(100, 30, QImage::Format_ARGB32_Premultiplied);
  QPainter canvas(&image);
  const QStyleOptionViewItem option = view.CellOption(QRect(0, 0, 60, 20), false);
  for (int second = 0; second < 3 * TCellTextPainter::Capacity; ++second) {
    painter.Paint(&canvas, option, QString::number(second), Left);
    painter.Paint(&canvas, option, QStringLiteral("Anna"), Left);
  }
  EXPECT_EQ(painter.CachedLayouts(), TCellTextPainter::Capacity);
}

}  // namespace
