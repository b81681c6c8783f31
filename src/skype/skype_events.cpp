#include "ui/main_window.h"

void TfmTalvanne::SkypeAttachmentStatus(ISkype*, TAttachmentStatus) {}
void TfmTalvanne::SkypeCallStatus(ISkype*, const ICallPtr&, TCallStatus) {}
