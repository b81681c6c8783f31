#include "ui/recordings_list.h"

#include "recording/call_state.h"
#include "text/duration_text.h"
#include "ui/level_meter.h"
#include "ui/one_line_text.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QTreeView>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

const char* const ColumnCaptions[TRecordingsModel::ColumnCount] = {
    "Call ID", "Conversation", "Runtime", "Encoded Bytes Mic", "Encoded Bytes Rec", "Volume Mic", "Volume Rec"};

Qt::Alignment ColumnAlignment(int column) {
  return Qt::AlignVCenter | (column == 3 || column == 4 ? Qt::AlignRight : Qt::AlignLeft);
}

// The running time in milliseconds for the pattern "hh:mm:ss", which shows no days. Past 2,147,483
// seconds (about 24 days 20 hours) the count no longer fits in 32 bits; whole days are dropped first
// there, which gives exactly the text of a count without that limit.
std::int32_t RunningTimeMilliseconds(std::int64_t elapsedSeconds) {
  constexpr std::int64_t SecondsPerDay = 86400;
  if (elapsedSeconds > std::numeric_limits<std::int32_t>::max() / 1000) elapsedSeconds %= SecondsPerDay;
  return static_cast<std::int32_t>(elapsedSeconds * 1000);
}

QStyle* ItemStyle(const QStyleOptionViewItem& option) {
  return option.widget ? option.widget->style() : QApplication::style();
}

// The item's background: the selection of a selected row, the alternate colour where the list shows one.
void DrawItemBackground(QPainter* painter, const QStyleOptionViewItem& option) {
  ItemStyle(option)->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, option.widget);
}

QColor ItemTextColour(const QStyleOptionViewItem& option) {
  QPalette::ColorGroup group = option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
  if (group == QPalette::Normal && !(option.state & QStyle::State_Active)) group = QPalette::Inactive;
  return option.palette.color(group, option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text);
}

// Lays out a text as the one line of a cell's text area `width` pixels wide.
QTextLine LayOutOneLine(QTextLayout& layout, const QTextOption& textOption, int width) {
  layout.setTextOption(textOption);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(width);
  layout.endLayout();
  return line;
}

}  // namespace

TRecordingsModel::TRecordingsModel(TfmTalvanne* window) : QAbstractTableModel(window), FWindow(window) {}

void TRecordingsModel::SetRowCount(int count) {
  // Rows come and go without resetting the model, so the user's selection and scroll position stay.
  const int rows = rowCount();
  if (count > rows) {
    beginInsertRows({}, rows, count - 1);
    for (int row = rows; row < count; ++row) {
      TickedRow added;
      added.record = FWindow->Calls()[row];
      FTicked.push_back(std::move(added));
    }
    endInsertRows();
  } else if (count < rows) {
    beginRemoveRows({}, count, rows - 1);
    FTicked.resize(static_cast<std::size_t>(count));
    endRemoveRows();
  }
}

void TRecordingsModel::RemoveRow(int row) {
  if (row < 0 || row >= rowCount()) return;
  beginRemoveRows({}, row, row);
  FTicked.erase(FTicked.begin() + row);
  endRemoveRows();
}

void TRecordingsModel::Invalidate() {
  QTreeView* view = FWindow->lvCalls;
  if (!view || !view->isVisible()) return;
  const QRect area = view->viewport()->rect();
  const QModelIndex top = view->indexAt(area.topLeft());
  const int rows = rowCount();
  for (int row = top.isValid() ? top.row() : rows; row < rows; ++row) {
    if (view->visualRect(index(row, 0)).top() > area.bottom()) break;
    TickedRow& ticked = FTicked[static_cast<std::size_t>(row)];
    const std::array<QString, ColumnCount> texts = Texts(row);
    // Each run of cells that changed is told as one change.
    int firstChanged = -1;
    for (int column = 0; column <= ColumnCount; ++column) {
      bool changed = false;
      if (column < ColumnCount && IsMeterColumn(column)) {
        auto& level = ticked.levels[static_cast<std::size_t>(column - MicMeterColumn)];
        const std::uint32_t now = ReadLevel(row, column);
        changed = !level || MeterDecibels(*level) != MeterDecibels(now);
        level = now;
      } else if (column < ColumnCount) {
        changed = std::exchange(ticked.texts[static_cast<std::size_t>(column)], texts[static_cast<std::size_t>(column)]) !=
                  texts[static_cast<std::size_t>(column)];
      }
      if (changed && firstChanged < 0) firstChanged = column;
      if (!changed && firstChanged >= 0) {
        emit dataChanged(index(row, firstChanged), index(row, column - 1));
        firstChanged = -1;
      }
    }
  }
}

std::uint32_t TRecordingsModel::ReadLevel(int row, int column) const {
  const TCallState* record = FTicked[static_cast<std::size_t>(row)].record;
  return BASS_ChannelGetLevel(column == MicMeterColumn ? record->MicStream : record->RecStream) & 0xFFFF;
}

std::uint32_t TRecordingsModel::Level(int row, int column) const {
  auto& level = FTicked[static_cast<std::size_t>(row)].levels[static_cast<std::size_t>(column - MicMeterColumn)];
  if (!level) level = ReadLevel(row, column);
  return *level;
}

int TRecordingsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(FTicked.size()); }

int TRecordingsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

std::array<QString, TRecordingsModel::ColumnCount> TRecordingsModel::Texts(int row) const {
  // An error (a client that does not answer) is reported by the window and leaves the texts empty; no
  // exception may escape into the view's paint.
  TListRowTexts produced;
  const int registered = FWindow->Calls().IndexOf(FTicked[static_cast<std::size_t>(row)].record);
  if (registered >= 0) FWindow->Guard([&] { FWindow->lvCallsData(registered, produced); });
  std::array<QString, ColumnCount> texts;
  texts[0] = OneLineText(produced.caption);
  for (int column = 1; column < ColumnCount; ++column)
    if (!IsMeterColumn(column)) texts[static_cast<std::size_t>(column)] = OneLineText(produced.subItems[column - 1]);
  return texts;
}

QVariant TRecordingsModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  const int column = index.column();
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(ColumnAlignment(column));
  if (role == LevelRole && IsMeterColumn(column)) return QVariant::fromValue(Level(index.row(), column));
  if (role != Qt::DisplayRole || IsMeterColumn(column)) return {};
  // Produced anew at every paint, as the designed list asks its rows: the running time is always now.
  return Texts(index.row())[static_cast<std::size_t>(column)];
}

QVariant TRecordingsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) return {};
  if (role == Qt::DisplayRole) return QString::fromLatin1(ColumnCaptions[section]);
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(ColumnAlignment(section));
  return {};
}

void TCellTextPainter::Paint(QPainter* painter, const QStyleOptionViewItem& option, const QString& text,
                             Qt::Alignment alignment) const {
  DrawItemBackground(painter, option);
  if (text.isEmpty()) return;
  // The style's margin between an item's text and the sides of its cell.
  const int margin = ItemStyle(option)->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option.widget) + 1;
  const Layout& layout =
      LaidOut({text, option.font, option.rect.size(), alignment, option.direction, option.textElideMode, margin});
  painter->save();
  if (layout.overflows) painter->setClipRect(option.rect, Qt::IntersectClip);
  painter->setPen(ItemTextColour(option));
  for (const QGlyphRun& run : layout.glyphs) painter->drawGlyphRun(option.rect.topLeft(), run);
  painter->restore();
}

const TCellTextPainter::Layout& TCellTextPainter::LaidOut(const LayoutKey& key) const {
  if (const Layout* cached = FLayouts.object(key)) return *cached;

  // As the style lays out an item's one line of text: the full text if it fits, else the text elided to
  // the width of the text area; aligned inside that area and centred vertically in the cell.
  const QRect textArea = QRect(QPoint(0, 0), key.cellSize).adjusted(key.margin, 0, -key.margin, 0);
  QTextOption textOption(QStyle::visualAlignment(key.direction, key.alignment));
  textOption.setWrapMode(QTextOption::ManualWrap);
  textOption.setTextDirection(key.direction);
  auto textLayout = std::make_unique<QTextLayout>(key.text, key.font);
  QTextLine line = LayOutOneLine(*textLayout, textOption, textArea.width());
  if (line.naturalTextWidth() > textArea.width()) {
    const QString elided = QFontMetrics(key.font).elidedText(key.text, key.elideMode, textArea.width());
    textLayout = std::make_unique<QTextLayout>(elided, key.font);
    line = LayOutOneLine(*textLayout, textOption, textArea.width());
  }
  const QRect placed = QStyle::alignedRect(Qt::LayoutDirectionAuto, key.alignment & Qt::AlignVertical_Mask,
                                           textLayout->boundingRect().size().toSize(), textArea);
  line.setPosition(QPointF(textArea.left(), placed.top()));

  auto layout = std::make_unique<Layout>();
  layout->glyphs = textLayout->glyphRuns();
  QRectF inked;
  for (const QGlyphRun& run : layout->glyphs) inked |= run.boundingRect();
  layout->overflows = !QRect(QPoint(0, 0), key.cellSize).contains(inked.toAlignedRect());
  const Layout& laidOut = *layout;
  FLayouts.insert(key, layout.release());
  return laidOut;
}

TLevelMeterDelegate::TLevelMeterDelegate(TfmTalvanne* window, QObject* parent)
    : QStyledItemDelegate(parent), FWindow(window) {}

void TLevelMeterDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  const int column = index.column();
  // Under a meter the cell's own background (the highlight of a selected row) is painted first, so
  // that the margin around the black cell shows the row's state as the text cells do.
  if (TRecordingsModel::IsMeterColumn(column)) DrawItemBackground(painter, option);
  bool defaultDraw = true;
  FWindow->Guard([&] {
    defaultDraw = FWindow->lvCallsCustomDrawSubItem(painter, index.row(), column, option.rect);
  });
  if (!defaultDraw) return;
  const QString text = index.data(Qt::DisplayRole).toString();
  // The focused cell, at most one, is left to the style, which also draws its focus frame.
  if (option.state & QStyle::State_HasFocus)
    QStyledItemDelegate::paint(painter, option, index);
  else
    FTextPainter.Paint(painter, option, text, ColumnAlignment(column));
}

QSize TLevelMeterDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QWidget* view = option.widget;
  QStyle* style = view ? view->style() : QApplication::style();
  // The same for every cell of a style and font: a tick's changes (which make the view ask again) cost
  // the style nothing.
  if (FOneLine && FOneLine->style == style && FOneLine->font == option.font) return FOneLine->size;
  QStyleOptionViewItem oneLine = option;
  oneLine.features = QStyleOptionViewItem::HasDisplay;
  oneLine.text = QStringLiteral("0");
  FOneLine = OneLineSize{style, option.font, style->sizeFromContents(QStyle::CT_ItemViewItem, &oneLine, QSize(), view)};
  return FOneLine->size;
}

// The window's handlers of the recordings list.

void TfmTalvanne::lvCallsData(int row, TListRowTexts& Item) {
  TCallState* record = Calls()[row];
  Item.caption = std::to_string(record->Call->Id());
  Item.subItems[0] = GetConversationText(record->Call);
  Item.subItems[1] =
      FormatMilliseconds(RunningTimeMilliseconds(ElapsedWholeSeconds(Now(), record->StartTime)), "hh:mm:ss");
  Item.subItems[2] = FormatByteSize(record->MicBytes());
  Item.subItems[3] = FormatByteSize(record->RecBytes());
}

bool TfmTalvanne::lvCallsCustomDrawSubItem(QPainter* canvas, int row, int subItem, const QRect& cell) {
  if (!TRecordingsModel::IsMeterColumn(subItem)) return true;

  // The view's cell rectangle spans exactly the column at its current width and scroll position.
  const QRect background = cell.adjusted(1, 1, -1, -1);
  if (background.isEmpty()) return false;
  canvas->fillRect(background, QColor(0, 0, 0));

  const float dB = MeterDecibels(FListModel->Level(row, subItem));
  QRect bar = background.adjusted(1, 1, -1, -1);
  if (bar.isEmpty()) return false;
  bar.setWidth(MeterBarWidth(bar.width(), MeterFraction(dB)));
  if (!bar.isEmpty()) canvas->fillRect(bar, MeterColour(dB));
  return false;
}

void TfmTalvanne::lvCallsDblClick() { StopSelectedRecording(); }

TCallState* TfmTalvanne::SelectedRecording() const {
  const QModelIndexList selected = lvCalls->selectionModel()->selectedIndexes();
  if (selected.isEmpty()) return nullptr;
  return Calls()[selected.first().row()];
}

void TfmTalvanne::StopSelectedRecording() {
  if (TCallState* record = SelectedRecording()) StopRecordingByHand(record);
}

QString HandStopLine(const RecordingFacts& facts) {
  return TfmTalvanne::tr("Call %1 stopped by hand after %2: %3 and %4")
      .arg(facts.callId)
      .arg(DurationText(std::max<qint64>(0, facts.start.msecsTo(facts.end)), true), QFileInfo(facts.micFile).fileName(),
           QFileInfo(facts.recFile).fileName());
}

void TfmTalvanne::StopRecordingByHand(TCallState* record) {
  record->EndReason = RecordingEnd::StoppedByHand;
  RecordingFacts facts = FactsOf(record);
  StopRecording(record);
  // Logged once its files are complete; where a room names the files (and may rename them at the end),
  // that room logs it with the names as they are then.
  if (FEvents->namer()) return;
  facts.end = QDateTime::currentDateTime();
  LogAppend(HandStopLine(facts).toStdString());
}

void TfmTalvanne::ShowRecordingMenu(const QPoint& viewportPosition) {
  const TCallState* record = SelectedRecording();
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* stop = menu->addAction(tr("Stop recording"));
  stop->setEnabled(record != nullptr);
  // Found again by its call id when chosen: the call may have finished while the menu was open.
  const std::int32_t callId = record ? record->Call->Id() : 0;
  connect(stop, &QAction::triggered, this, [this, callId] {
    Guard([&] {
      if (TCallState* chosen = FindCallState(callId)) StopRecordingByHand(chosen);
    });
  });
  menu->popup(lvCalls->viewport()->mapToGlobal(viewportPosition));
}
