#include "ui/main_window.h"

#include "recording/call_state.h"

TfmTalvanne::TfmTalvanne(TStartOptions options, QWidget* parent) : QWidget(parent), FOptions(std::move(options)) {}
TfmTalvanne::~TfmTalvanne() = default;
void TfmTalvanne::BuildControls() {}
void TfmTalvanne::SetListRowCount(int) {}
