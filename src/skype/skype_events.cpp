// The window's handlers of the client's events: attachment changes, call-status changes, and changes of
// the active calls.

#include "ui/main_window.h"

#include "recording/call_state.h"

#include <QWidget>

#include <string>

void TfmTalvanne::SkypeAttachmentStatus(ISkype*, TAttachmentStatus Status) {
  const QString statusText = FSkype->Convert()->AttachmentStatusToText(Status);
  // "Attatchment" is the log's own spelling of this line.
  if (FAttachmentLogPacing.shouldLog(Status, std::chrono::steady_clock::now()))
    LogAppend((QStringLiteral("Attatchment status: ") + statusText).toStdString());
  // Before the requests below, so that the panel is enabled exactly while attached even when one of them
  // fails: a rebuild that meets a call ended between two queries, a refused attach request.
  pnMain->setEnabled(Status == attachment::Success);
  emit FEvents->attachedChanged(Status == attachment::Success);
  if (Status == attachment::Available) FSkype->Attach(AttachProtocolVersion, false);
  if (Status == attachment::Success) RefreshActiveCalls();
}

void TfmTalvanne::SkypeCallStatus(ISkype*, const ICallPtr& pCall, TCallStatus Status) {
  if (Status == callstatus::InProgress) {
    StartRecording(pCall);
    LogAppend("Call " + std::to_string(pCall->Id()) + " in progress");
  } else if (Status == callstatus::Finished) {
    LogAppend("Call " + std::to_string(pCall->Id()) + " finished.");
    // The event's call object need not be the one the registry holds: a recording is found by call id.
    if (TCallState* record = FindCallState(pCall->Id())) StopRecording(record);
  }
}

void TfmTalvanne::SkypeCallsChanged(ISkype*) {
  // Rebuilt at the next tick, as often as the designed rebuild at most.
  FPickerStale = true;
  WakeListTimer();
}
