#include "library/recordings_delegate.h"

#include "library/recordings_model.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>

void RecordingsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem cell = option;
  initStyleOption(&cell, index);
  QStyle* style = cell.widget ? cell.widget->style() : QApplication::style();

  if (index.column() == RecordingsModel::kStarColumn) {
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, cell.widget);  // background and selection
    const bool starred = index.data(RecordingsModel::kStarredRole).toBool();
    const bool canStar = index.data(RecordingsModel::kCanStarRole).toBool();
    painter->save();
    const bool selected = cell.state & QStyle::State_Selected;
    QColor colour = starred ? QColor(0xd4, 0x9a, 0x00)
                            : cell.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    colour.setAlpha(!canStar ? 60 : starred ? 255 : 160);
    QFont font = cell.font;
    font.setPointSizeF(font.pointSizeF() * 1.25);
    painter->setFont(font);
    painter->setPen(colour);
    painter->drawText(cell.rect, Qt::AlignCenter, starred ? QStringLiteral("\u2605") : QStringLiteral("\u2606"));
    painter->restore();
    return;
  }

  const QVariant progress = index.data(RecordingsModel::kWholeCallProgressRole);
  if (index.column() != RecordingsModel::kConversationColumn || !progress.isValid()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The text in the left part, a bar on the right: "making the whole call, 40 %".
  const int barWidth = std::min(cell.rect.width() / 2, 120);
  QStyleOptionViewItem text = option;
  text.rect.setRight(option.rect.right() - barWidth - 4);
  QStyledItemDelegate::paint(painter, text, index);
  QStyleOptionProgressBar bar;
  bar.rect = QRect(option.rect.right() - barWidth, option.rect.top() + 2, barWidth, option.rect.height() - 4);
  bar.minimum = 0;
  bar.maximum = 100;
  bar.progress = static_cast<int>(progress.toDouble() * 100);
  bar.textVisible = true;
  bar.text = tr("whole call %1 %").arg(bar.progress);
  bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
  bar.palette = cell.palette;
  bar.fontMetrics = cell.fontMetrics;
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, cell.widget);
}
