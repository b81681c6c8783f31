#include "ui/check_list_box.h"

#include <algorithm>

#include <QApplication>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QStyle>
#include <QStyledItemDelegate>

namespace {

// Toggles a check mark on the press of the left button over its box (the view hands presses to its
// delegate before it selects), and takes releases and double-clicks over the box without toggling again.
// Keys go to the standard handling (space).
class TCheckOnPressDelegate final : public QStyledItemDelegate {
 public:
  explicit TCheckOnPressDelegate(TCheckListBox* list) : QStyledItemDelegate(list), FList(list) {}

  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick)
      return QStyledItemDelegate::editorEvent(event, model, option, index);
    const auto* mouse = static_cast<const QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || !Toggleable(option, index) ||
        !CheckBox(option, index).contains(mouse->position().toPoint()))
      return false;
    if (type != QEvent::MouseButtonPress) return true;
    const bool checked = index.data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked;
    return model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), FList->ItemHeight()};
  }

 private:
  static bool Toggleable(const QStyleOptionViewItem& option, const QModelIndex& index) {
    const Qt::ItemFlags flags = index.flags();
    return flags.testFlag(Qt::ItemIsUserCheckable) && flags.testFlag(Qt::ItemIsEnabled) &&
           option.state.testFlag(QStyle::State_Enabled) && index.data(Qt::CheckStateRole).isValid();
  }

  QRect CheckBox(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    const QWidget* view = option.widget;
    return (view ? view->style() : QApplication::style())
        ->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &item, view);
  }

  TCheckListBox* FList;
};

// The style of the list, with check boxes no higher than a row leaves room for: the designed rows are
// 13 pixels high, less than some styles' check boxes.
class TFittingCheckBoxStyle final : public QProxyStyle {
 public:
  explicit TFittingCheckBoxStyle(TCheckListBox* list) : FList(list) { setParent(list); }

  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    const int size = QProxyStyle::pixelMetric(metric, option, widget);
    if (metric != PM_IndicatorWidth && metric != PM_IndicatorHeight) return size;
    return std::max(1, std::min(size, FList->ItemHeight() - 2));
  }

 private:
  TCheckListBox* FList;
};

}  // namespace

TCheckListBox::TCheckListBox(QWidget* parent) : QListWidget(parent), FItemHeight(fontMetrics().height()) {
  setStyle(new TFittingCheckBoxStyle(this));
  setItemDelegate(new TCheckOnPressDelegate(this));
  setUniformItemSizes(true);
}

void TCheckListBox::SetItemHeight(int pixels) {
  FItemHeight = pixels;
  doItemsLayout();
}
