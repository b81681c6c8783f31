#include "recording/call_state.h"

#include "recording/server_socket.h"

#include <algorithm>

TCallState::TCallState(TfmTalvanne* window) : Window(window) {}

TCallState::~TCallState() {
  MicListener.reset();
  RecListener.reset();
  if (MicStream) BASS_StreamFree(MicStream);
  if (RecStream) BASS_StreamFree(RecStream);
  MicStream = RecStream = 0;
  Mic.file.reset();
  Rec.file.reset();
  Call.reset();
}

void TCallList::Remove(TCallState* record) {
  auto found = std::find_if(FItems.begin(), FItems.end(), [record](const auto& r) { return r.get() == record; });
  if (found == FItems.end()) return;
  // Taken out of the list first, so that nothing finds it while it is being destroyed.
  std::unique_ptr<TCallState> removed = std::move(*found);
  FItems.erase(found);
}

int TCallList::IndexOf(const TCallState* record) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == record) return static_cast<int>(i);
  return -1;
}
