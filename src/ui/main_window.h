#pragma once
// The recorder's one window. It holds all of the program's state; its methods live beside the subsystem
// they belong to: start-up and shutdown in app/, the recording path in recording/, the client's events
// in skype/, the picker and the recordings list in ui/.

#include "app/recording_modes.h"
#include "recording/recording_events.h"
#include "skype/attachment_log_pacing.h"
#include "skype/client_log_pacing.h"
#include "skype/skype.h"
#include "text/text.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class QListWidget;
class QPainter;
class QPoint;
class QPlainTextEdit;
class QPushButton;
class QRect;
class QTimer;
class QTreeView;

class TCallList;
class TCallState;
class TClientSocket;
class TServerSocket;
class TRecordingsModel;

// How a window is started: the program's command-line arguments and file path, how it reaches the call
// client, and how it reports an error that escapes a handler. The program passes the real ones; tests
// pass their own.
struct TStartOptions {
  QStringList arguments;  // without the program name; only the first counts
  QString programFile;    // full path of the program file, the data directory beside it; empty: the running one
  // The data directory instead of the one beside the program file (a packaged install's: the program's
  // folder is the system's); empty: beside the program file.
  QString defaultDataDir;
  // The recordings folder the person chose; empty, or one that cannot be made or written: the data
  // directory above.
  QString dataDir;
  // The mode without one on the command line ("ogg" or "mp3"); empty: the designed one.
  QString defaultMode;
  std::function<std::unique_ptr<ISkype>(QObject* owner)> createSkype;
  // Shows an escaped error, from the event loop after the handler that raised it, one at a time; the next
  // waits until this returns; none once the window has closed. The default is a message box with an error
  // icon and the application title that does not block the window's events.
  std::function<void(const QString& title, const QString& message)> reportError;
  // The calls come from the simulated client's demo: the title and the log's first line say so.
  bool demo = false;
};

// The texts of one row of the recordings list: caption (column 0) and sub-items (columns 1 to 4).
struct TListRowTexts {
  std::string caption;
  std::string subItems[4];
};

class TfmTalvanne : public QWidget {
  Q_OBJECT
 public:
  explicit TfmTalvanne(TStartOptions options, QWidget* parent = nullptr);
  ~TfmTalvanne() override;

  // Controls, as designed.
  QPlainTextEdit* meLog = nullptr;
  QWidget* pnMain = nullptr;
  QTreeView* lvCalls = nullptr;
  QTimer* trmListUpdate = nullptr;
  QWidget* Panel2 = nullptr;
  QPushButton* btnRecordSelected = nullptr;
  QListWidget* clbActiveCalls = nullptr;

  // Start-up and shutdown (app/).
  void FormCreate();
  void FormDestroy();
  void LogAppend(const std::string& line);
  // A line the call client has for the person, logged as its pacing allows.
  void LogClientLine(const QString& line);
  // Runs one handler; an error escaping it is reported, and the program goes on. A template, so that
  // guarding a socket's read event or a cell's paint allocates nothing.
  template <class Handler>
  void Guard(Handler&& handler) {
    try {
      handler();
    } catch (...) {
      ReportException(std::current_exception());
    }
  }

  // The recording path (recording/).
  void StartRecording(const ICallPtr& call);
  void StopRecording(TCallState* record);
  TCallState* FindCallState(std::int32_t callId);
  // Asks again, without waiting, for the sides of the recording that another client held.
  void AskForHeldSides(TCallState* record);
  void HeldSideAnswered(TCallState* record, bool mic, const std::exception_ptr& error);
  // Paused, a call going into progress is listed but not recorded by itself; "Record Checked" records.
  void SetRecordingPaused(bool paused) { FRecordingPaused = paused; }
  bool RecordingPaused() const { return FRecordingPaused; }
  void OnServerData(TServerSocket* Sender, TClientSocket* Socket);

  // The active-call picker (ui/).
  std::string GetConversationText(const ICallPtr& call);
  void RefreshActiveCalls();
  void trmListUpdateTimer();
  void btnRecordSelectedClick();

  // The client's events (skype/).
  void SkypeAttachmentStatus(ISkype* ASender, TAttachmentStatus Status);
  void SkypeCallStatus(ISkype* ASender, const ICallPtr& pCall, TCallStatus Status);
  void SkypeCallsChanged(ISkype* ASender);
  void SkypeRechecked(ISkype* ASender);
  // The recordings that started unlabelled take what the client has told of them since.
  void NoteLabelsOfUnlabelledRecordings();

  // The recordings list (ui/).
  // Fills Item for the row; an error ends it where it was raised, with what was set before kept.
  void lvCallsData(int row, TListRowTexts& Item);
  // Paints the level meter of a cell in columns 5 and 6; returns whether the list paints the cell itself.
  bool lvCallsCustomDrawSubItem(QPainter* canvas, int row, int subItem, const QRect& cell);
  void lvCallsDblClick();
  // Delete, the context menu's "Stop recording" and the double-click stop the selected recording, and
  // log its length and its two files.
  void StopSelectedRecording();

  // What the rooms beside the window hear of the recordings, and how they name them.
  RecordingEvents& Events() const { return *FEvents; }

  // Read access for the list and for tests.
  TCallList& Calls() const { return *FCalls; }
  ISkype* Skype() const { return FSkype.get(); }
  const std::string& DataDir() const { return FDataDir; }
  bool Demo() const { return FOptions.demo; }
  std::uint8_t Mode() const { return FRecordingMode; }
  // The folder and the mode of the recordings that start from now on, as the settings say them; the
  // recordings running keep theirs. A folder that cannot be made or written, or an unknown mode, is
  // logged and changes nothing; an empty folder is the designed one beside the program.
  void ChooseDataDir(const QString& folder);
  void ChooseRecordingMode(const QString& mode);

 private:
  void BuildControls();
  void CreateAudioListener(TCallState* record, bool micSide);
  // Takes what waits on the audio connections below the amount they are read at (on every tick of the list timer, which
  // runs while a recording does), so that no audio waits longer than a tick.
  void ReadWaitingAudio();
  void ReportException(const std::exception_ptr& error);
  void ShowNextReport();
  void ReportClosed();
  void EndReports();  // the window closes: errors waiting or raised from now on go to standard error
  void WakeListTimer();  // the list timer runs until a tick finds nothing that can change on screen
  void SetListRowCount(int count);           // rows added or taken at the end
  void RemoveListRow(const TCallState* record);  // its row goes, the rows below move up
  RecordingFacts FactsOf(const TCallState* record) const;
  TCallState* SelectedRecording() const;
  void StopRecordingByHand(TCallState* record);
  void ShowRecordingMenu(const QPoint& viewportPosition);
  void ReleaseAnnounced(TCallState* record);  // taken out of the registry, then announced as ended
  // A recording made while attached before (the client went away since, a bridge that crashed and was
  // started again) is cut when its call id or its partner's call comes up again in this attachment: the
  // returned base name of its files, where it was the partner's call right after the client came back,
  // which the new recording follows.
  QString CutStaleRecordings(std::int32_t callId, const QString& partner);
  // Whether a recording a former attachment left is of this call of the client now.
  bool IsSameCall(const TCallState* stale, std::int32_t callId, const QString& partner) const;
  // The client is back: its calls whose recordings a former attachment left are recorded again.
  void RecordCutCallsAgain();

  TStartOptions FOptions;
  std::unique_ptr<TCallList> FCalls;
  std::unique_ptr<ISkype> FSkype;
  std::string FDataDir;
  std::string FDesignedDataDir;  // the designed folder ("files/" beside the program): the last place a call's files may go
  std::uint8_t FRecordingMode = DefaultRecordingMode;
  TRecordingsModel* FListModel = nullptr;
  RecordingEvents* FEvents = nullptr;
  bool FReportShowing = false;  // one error report at a time
  QStringList FPendingReports;  // errors waiting to be shown, oldest first
  bool FReportsEnded = false;   // the window has closed: no report shows any more
  // The last error reported and when it last occurred: an error that recurs at every refresh is
  // reported once, not brought back ten times a second.
  QString FLastReportMessage;
  std::chrono::steady_clock::time_point FLastReportOccurred;
  bool FRefreshing = false;     // no picker rebuild inside a rebuild or inside "Record Checked"
  // The calls the client component answers may differ from the picker's rows: rebuilt at the next tick.
  bool FPickerStale = true;
  bool FAttached = false;  // the attachment status is "Success"
  int FAttachment = 0;     // counts the attachments: raised whenever the client is lost
  std::chrono::steady_clock::time_point FAttachedAt;
  bool FRecordingPaused = false;
  AttachmentLogPacing FAttachmentLogPacing;  // a failing attach retry logs its lines about once a minute
  ClientLogPacing FClientLogPacing;          // a flood of the client's lines is logged as a count
  QTimer* FClientLinesDropped = nullptr;     // tells the count once the flood's second is over
  void LogDroppedClientLines();
};
