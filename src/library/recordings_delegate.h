#pragma once
// Paints a row of the recordings window from the model's roles: the star, the progress of the
// whole-call file while it is being made, and where the call's transcript stands.

#include <QStyledItemDelegate>

class RecordingsDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
