#include "ui/main_window.h"

#include "recording/call_state.h"

TfmTalvanne::TfmTalvanne(TStartOptions options, QWidget* parent) : QWidget(parent), FOptions(std::move(options)) {}
TfmTalvanne::~TfmTalvanne() = default;
void TfmTalvanne::BuildControls() {}
void TfmTalvanne::SetListRowCount(int) {}
TListRowTexts TfmTalvanne::lvCallsData(int) { return {}; }
bool TfmTalvanne::lvCallsCustomDrawSubItem(QPainter*, int, int, const QRect&) { return true; }
void TfmTalvanne::lvCallsDblClick() {}
