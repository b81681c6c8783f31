// The active-call picker: the check list of the calls that are active in the client, rebuilt at a tick of
// the list timer after they changed (on every tick with a component that cannot tell), and "Record
// Checked", which hands the ticked calls to the recording path.

#include "ui/main_window.h"

#include "recording/call_state.h"
#include "ui/one_line_text.h"
#include "ui/recordings_list.h"

#include <QListWidget>
#include <QListWidgetItem>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace {

std::int32_t RowCallId(const QListWidgetItem* row) { return row->data(Qt::UserRole).toInt(); }

bool IsTicked(const QListWidgetItem* row) { return row->checkState() == Qt::Checked; }

}  // namespace

std::string TfmTalvanne::GetConversationText(const ICallPtr& call) {
  const IParticipantCollectionPtr participants = call->Participants();
  const int participantCount = participants->Count();
  // Every participant adds a blank and its name, an empty name too, so the tail is empty only when
  // there are no participants.
  QString tail;
  for (int i = 1; i <= participantCount; ++i) tail += QLatin1Char(' ') + participants->Item(i)->DisplayName();
  const QString partner = call->PartnerDisplayName();
  return (tail.isEmpty() ? partner : partner + QStringLiteral(" +") + tail).toStdString();
}

void TfmTalvanne::RefreshActiveCalls() {
  // Client calls of TSkype block without running window events, so today no tick can arrive while a
  // rebuild or "Record Checked" runs. The flag keeps that true should anything in between ever run an
  // event loop (a client layer that waits in one, a modal dialog): a rebuild there would delete the rows
  // that the running operation is walking.
  if (FRefreshing) return;
  const QScopedValueRollback<bool> busy(FRefreshing, true);
  FPickerStale = false;

  std::vector<std::int32_t> tickedIds;  // released on every way out, an error from the client included
  const int rowCount = clbActiveCalls->count();
  for (int k = 0; k < rowCount; ++k) {
    const QListWidgetItem* row = clbActiveCalls->item(k);
    if (IsTicked(row)) tickedIds.push_back(RowCallId(row));
  }
  // The row the user is on and how far the list is scrolled are carried over too: without them the
  // space key would have no row to toggle and rows below the visible ones could never be reached.
  const QListWidgetItem* currentRow = clbActiveCalls->currentItem();
  const bool hasCurrent = currentRow != nullptr;
  const std::int32_t currentId = hasCurrent ? RowCallId(currentRow) : 0;
  const bool currentSelected = hasCurrent && currentRow->isSelected();
  const int scrolled = clbActiveCalls->verticalScrollBar()->value();

  clbActiveCalls->clear();
  // The current row is put back where it was without scrolling to it: the scroll position is put back
  // below, exactly, and a list at the top stays there.
  const bool autoScrolled = clbActiveCalls->hasAutoScroll();
  clbActiveCalls->setAutoScroll(false);

  const int callCount = FSkype->ActiveCalls()->Count();
  for (int i = 1; i <= callCount; ++i) {
    const ICallPtr call = FSkype->ActiveCalls()->Item(i);
    const QString text = OneLineText(GetConversationText(call));
    const std::int32_t callId = call->Id();
    auto* row = new QListWidgetItem(text, clbActiveCalls);  // appended; the list owns it
    row->setData(Qt::UserRole, callId);
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    row->setCheckState(Qt::Unchecked);
    const bool wasTicked = std::find(tickedIds.begin(), tickedIds.end(), call->Id()) != tickedIds.end();
    if (wasTicked) row->setCheckState(Qt::Checked);
    if (hasCurrent && callId == currentId)
      clbActiveCalls->setCurrentItem(row, currentSelected ? QItemSelectionModel::ClearAndSelect
                                                          : QItemSelectionModel::NoUpdate);
  }
  clbActiveCalls->setAutoScroll(autoScrolled);
  // Emptied, the list is at the top: a list that was there stays without a layout of the new rows now.
  if (clbActiveCalls->verticalScrollBar()->value() != scrolled) {
    clbActiveCalls->doItemsLayout();  // the scroll range of the new rows
    clbActiveCalls->verticalScrollBar()->setValue(scrolled);
  }
}

void TfmTalvanne::trmListUpdateTimer() {
  FListModel->Invalidate();
  // A client component that tells when its calls change is read again only then; any other, every tick.
  const bool componentTells = FSkype && FSkype->RaisesCallsChanged();
  if (FSkype && (FPickerStale || !componentTells)) RefreshActiveCalls();
  // Nothing on screen can change until a recording starts or the calls change: the timer waits for that.
  if ((!FCalls || FCalls->Count() == 0) && (componentTells || !FSkype)) trmListUpdate->stop();
}

void TfmTalvanne::btnRecordSelectedClick() {
  // No rebuild may replace the rows while they are walked here (see RefreshActiveCalls).
  const QScopedValueRollback<bool> busy(FRefreshing, true);

  const int rowCount = clbActiveCalls->count();
  for (int k = 0; k < rowCount; ++k) {
    QListWidgetItem* row = clbActiveCalls->item(k);
    if (!IsTicked(row)) continue;
    const std::int32_t callId = RowCallId(row);
    // The collection is read anew for every ticked row and every index: calls come and go meanwhile.
    const int callCount = FSkype->ActiveCalls()->Count();
    for (int j = 1; j <= callCount; ++j) {
      const ICallPtr call = FSkype->ActiveCalls()->Item(j);
      if (call->Id() != callId) continue;
      StartRecording(call);
      row->setCheckState(Qt::Unchecked);
      break;
    }
    // A ticked call that is no longer active keeps its tick until the next rebuild drops its row.
  }
}
