#include "ui/main_window.h"

std::string TfmTalvanne::GetConversationText(const ICallPtr&) { return {}; }
void TfmTalvanne::RefreshActiveCalls() {}
void TfmTalvanne::trmListUpdateTimer() {}
void TfmTalvanne::btnRecordSelectedClick() {}
