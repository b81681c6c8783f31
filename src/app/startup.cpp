#include "ui/main_window.h"

void TfmTalvanne::FormCreate() {}
void TfmTalvanne::FormDestroy() {}
void TfmTalvanne::LogAppend(const std::string&) {}
void TfmTalvanne::Guard(const std::function<void()>& handler) { handler(); }
void TfmTalvanne::ReportException(const std::exception_ptr&) {}
