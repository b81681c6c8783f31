#pragma once
// A list of texts with one check box each, whose check marks toggle when the box is pressed, as the
// designed check list's do, not when the button is released as Qt's do: the picker rebuilds its rows
// every 100 ms, and a person's click (held 100 to 200 ms) would be released over a row that replaced the
// pressed one, and Qt drops such a click. Space toggles the current row. All rows have the same height.

#include <QListWidget>

class TCheckListBox final : public QListWidget {
  Q_OBJECT
 public:
  explicit TCheckListBox(QWidget* parent);
  void SetItemHeight(int pixels);
  int ItemHeight() const { return FItemHeight; }

 private:
  int FItemHeight;
};
