/*
 * Draws two columns in its own way and leaves the others to the base class. The star cell gets a
 * star glyph over the style's background. The conversation cell is shared out from the right: each
 * part drawn there, first the progress bar and then the transcript's status, shortens `rest`, and
 * the base class draws the conversation in what remains. All that is shown comes from the model's
 * roles, so a row is repainted when the model emits dataChanged.
 */
#include "library/recordings_delegate.h"

#include "library/recordings_model.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>

void RecordingsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem cell = option;
  // Fills the copy with the index's font, palette and text; the base class does this again for
  // itself, so it is handed `option` and not `cell`.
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
    // The star is faintest where a damaged card rules starring out, full when starred, and in
    // between when it can be set.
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
  const QString status = index.data(RecordingsModel::kTranscriptStatusRole).toString();
  // With neither progress nor status to show, the conversation cell is an ordinary one.
  if (index.column() != RecordingsModel::kConversationColumn || (!progress.isValid() && status.isEmpty())) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // From the right: a bar while the whole call is made ("whole call 40 %"), what its transcript is at,
  // and the conversation in what is left.
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &cell, painter, cell.widget);
  QRect rest = option.rect;
  if (progress.isValid()) {
    // At most half the cell, so the name keeps some room: a 200-pixel cell gives a bar of 100, a
    // 400-pixel cell one of 120.
    const int barWidth = std::min(cell.rect.width() / 2, 120);
    QStyleOptionProgressBar bar;
    bar.rect = QRect(rest.right() - barWidth, rest.top() + 2, barWidth, rest.height() - 4);
    bar.minimum = 0;
    bar.maximum = 100;
    // Truncated, not rounded: 0.999 shows 99 %.
    bar.progress = static_cast<int>(progress.toDouble() * 100);
    bar.textVisible = true;
    bar.text = tr("whole call %1 %").arg(bar.progress);
    bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
    bar.palette = cell.palette;
    bar.fontMetrics = cell.fontMetrics;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, cell.widget);
    rest.setRight(bar.rect.left() - 4);
  }
  if (!status.isEmpty()) {
    QFont font = cell.font;
    font.setItalic(true);
    const QFontMetrics metrics(font);
    // At most half of what the bar left; a longer status, such as a failure with its reason, is
    // elided below.
    const int width = std::min(rest.width() / 2, metrics.horizontalAdvance(status) + 8);
    // QRect::right() is the last pixel inside, hence the + 1 that makes the status end exactly
    // there.
    const QRect statusRect(rest.right() - width + 1, rest.top(), width, rest.height());
    const bool failed = index.data(RecordingsModel::kTranscriptStateRole).value<RecordingsModel::TranscriptState>() ==
                        RecordingsModel::TranscriptState::Failed;
    const bool selected = cell.state & QStyle::State_Selected;
    painter->save();
    painter->setFont(font);
    painter->setPen(selected ? cell.palette.color(QPalette::HighlightedText)
                    : failed ? QColor(0xb0, 0x00, 0x20)
                             : cell.palette.color(QPalette::PlaceholderText));
    painter->drawText(statusRect.adjusted(0, 0, -4, 0), Qt::AlignRight | Qt::AlignVCenter,
                      metrics.elidedText(status, Qt::ElideRight, statusRect.width() - 4));
    painter->restore();
    rest.setRight(statusRect.left() - 4);
  }
  // A fresh copy of `option` with a narrower rectangle: the base class elides the conversation to
  // fit it, clear of the bar and the status.
  QStyleOptionViewItem text = option;
  text.rect = rest;
  QStyledItemDelegate::paint(painter, text, index);
}
