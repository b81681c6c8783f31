// The window's handlers of the client's events: attachment changes, call-status changes, and changes of
// the active calls.

#include "ui/main_window.h"

#include "recording/call_state.h"

#include <QLocale>
#include <QTimer>
#include <QWidget>

#include <algorithm>

#include <string>
#include <utility>

void TfmTalvanne::SkypeAttachmentStatus(ISkype*, TAttachmentStatus Status) {
  const QString statusText = FSkype->Convert()->AttachmentStatusToText(Status);
  // "Attatchment" is the log's own spelling of this line.
  if (FAttachmentLogPacing.shouldLog(Status, std::chrono::steady_clock::now()))
    LogAppend((QStringLiteral("Attatchment status: ") + statusText).toStdString());
  // Before the requests below, so that the panel is enabled exactly while attached even when one of them
  // fails: a rebuild that meets a call ended between two queries, a refused attach request.
  pnMain->setEnabled(Status == attachment::Success);
  emit FEvents->attachedChanged(Status == attachment::Success);
  // What is recorded from now on belongs to another attachment than what was recorded before the client
  // went away. (A call can go into progress before the attach's "Success": it is of the new one.)
  if (std::exchange(FAttached, Status == attachment::Success) && !FAttached) ++FAttachment;
  if (Status == attachment::Available) FSkype->Attach(AttachProtocolVersion, false);
  if (Status == attachment::Success) {
    FAttachedAt = std::chrono::steady_clock::now();
    RefreshActiveCalls();
    RecordCutCallsAgain();
  }
}

void TfmTalvanne::RecordCutCallsAgain() {
  if (FRecordingPaused) return;
  // A call that the client tells of only after the attach is taken up as it goes into progress.
  const ICallCollectionPtr calls = FSkype->ActiveCalls();
  for (int i = 1; i <= calls->Count(); ++i) {
    const ICallPtr call = calls->Item(i);
    const QString partner = call->PartnerDisplayName();
    for (int k = 0; k < FCalls->Count(); ++k)
      if (IsSameCall((*FCalls)[k], call->Id(), partner)) {
        StartRecording(call);
        break;
      }
  }
}

void TfmTalvanne::SkypeCallStatus(ISkype*, const ICallPtr& pCall, TCallStatus Status) {
  if (TCallState* record = FindCallState(pCall->Id()); record && Status != callstatus::Finished) AskForHeldSides(record);
  if (Status == callstatus::InProgress && FRecordingPaused) {
    LogAppend("Call " + std::to_string(pCall->Id()) + " in progress, not recorded: recording is paused");
  } else if (Status == callstatus::InProgress) {
    StartRecording(pCall);
    LogAppend("Call " + std::to_string(pCall->Id()) + " in progress");
  } else if (Status == callstatus::Finished) {
    LogAppend("Call " + std::to_string(pCall->Id()) + " finished.");
    // The event's call object need not be the one the registry holds: a recording is found by call id.
    if (TCallState* record = FindCallState(pCall->Id())) {
      // One left by a client that went away was of another call with this id: it was cut then.
      if (record->Attachment != FAttachment) record->EndReason = RecordingEnd::ClientLost;
      StopRecording(record);
    }
  }
}

void TfmTalvanne::SkypeRechecked(ISkype*) {
  for (int i = 0; i < FCalls->Count(); ++i) AskForHeldSides((*FCalls)[i]);
}

void TfmTalvanne::SkypeCallsChanged(ISkype*) {
  NoteLabelsOfUnlabelledRecordings();
  // Rebuilt at the next tick, as often as the designed rebuild at most.
  FPickerStale = true;
  WakeListTimer();
}

void TfmTalvanne::LogClientLine(const QString& line) {
  LogDroppedClientLines();
  if (FClientLogPacing.admit(std::chrono::steady_clock::now())) {
    LogAppend(line.toStdString());
    return;
  }
  if (!FClientLinesDropped) {
    FClientLinesDropped = new QTimer(this);
    FClientLinesDropped->setSingleShot(true);
    connect(FClientLinesDropped, &QTimer::timeout, this, [this] { LogDroppedClientLines(); });
  }
  if (!FClientLinesDropped->isActive()) FClientLinesDropped->start(1);  // at once: it waits for their second's end
}

void TfmTalvanne::LogDroppedClientLines() {
  const auto now = std::chrono::steady_clock::now();
  if (const std::int64_t dropped = FClientLogPacing.takeDropped(now))
    LogAppend(tr("\u2026 %L1 lines from the call client not shown").arg(dropped).toStdString());
  // A timer may fire a little early: the count is told at its second's end, not forgotten.
  if (FClientLogPacing.droppedPending() && FClientLinesDropped && !FClientLinesDropped->isActive())
    FClientLinesDropped->start(std::max(std::chrono::ceil<std::chrono::milliseconds>(FClientLogPacing.droppedDue() - now),
                                        std::chrono::milliseconds(1)));
}
