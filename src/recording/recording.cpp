#include "ui/main_window.h"

#include "recording/call_state.h"

void TfmTalvanne::StartRecording(const ICallPtr&) {}
void TfmTalvanne::StopRecording(TCallState*) {}
TCallState* TfmTalvanne::FindCallState(std::int32_t) { return nullptr; }
void TfmTalvanne::OnServerData(TServerSocket*, TClientSocket*) {}
void TfmTalvanne::CreateAudioListener(TCallState*, bool) {}
