#include "recording/call_state.h"

#include "recording/server_socket.h"

class TOutputFile {};
TCallState::TCallState() = default;
TCallState::~TCallState() = default;
void TCallList::Remove(TCallState*) {}
int TCallList::IndexOf(const TCallState*) const { return -1; }
void EncoderOutput(HENCODE, DWORD, const void*, DWORD, void*) {}
