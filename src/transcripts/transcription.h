#pragma once
// Transcripts of the calls as they are recorded: each side's PCM goes, as it comes, to a transcriber of its
// own (talvanne-transcriber), at most one running per CPU core; a side that finds none free, or whose
// transcriber falls behind, hangs, fails or is missing, is transcribed from its file after the call, in a
// queue of the files that wait. The recording never waits for a transcriber: its PCM is offered without
// blocking, and what a transcriber cannot take is only that transcriber's loss. Once both sides are done,
// their lines are merged under their labels into the call's transcript files beside its card.
// It hears the recorder through RecordingEvents only.

#include "recording/recording_events.h"
#include "transcripts/transcript.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AppSettings;

namespace transcripts {

class ChildRun;
class TranscriberRun;

class Transcription : public QObject {
  Q_OBJECT
 public:
  // Where a call's transcript stands, once its recording ended.
  enum class CallState {
    Waiting,  // for a free core, or behind the calls asked for before it
    Running,  // its sides are transcribed, or its files written
    Done,     // its files and card are written (transcriptReady names the text file)
    Failed,   // no transcript was made
  };
  Q_ENUM(CallState)

  using Log = std::function<void(const QString& line)>;
  // Changes a card on disk, in order with every other change to it; then `done` runs on this thread.
  using CardWriter = std::function<void(const QString& cardPath, std::function<void(QJsonObject& card)> change,
                                        std::function<void()> done)>;
  // `cards`: the library's writer of cards, so that a transcript's note and the library's own changes never
  // undo each other.
  Transcription(AppSettings& settings, RecordingEvents& events, CardWriter cards, Log log, QObject* parent = nullptr);
  // Transcribers still running are ended; files and cards under way are written first.
  ~Transcription() override;

  // Transcribers that may run at once: the CPU cores this process may run on.
  static int MostRunning();
  // Calls whose transcripts are under way.
  int transcribing() const { return static_cast<int>(calls_.size()); }

 public slots:
  // A recording ended, with its files' names as they are now (after a rename at its end): the files a
  // side is transcribed from, and the card the transcript goes beside.
  void recordingNamed(const RecordingFacts& facts);
  // The transcript of a call recorded before, from its files (the facts name them, its conversation and
  // its mode): one such call at a time, in the order asked, each side as a core is free. A call already
  // waiting or under way is not asked again.
  void transcribe(const RecordingFacts& facts);

 signals:
  void transcribingChanged(int calls);
  // The call's transcript files are written (`textFile`: its "-transcript.txt").
  void transcriptReady(const QString& cardPath, const QString& conversation, const QString& textFile);
  // The call with this card (the one key the library knows a call by) changed its state; `why`, when it
  // failed, in a few words.
  void callStateChanged(const QString& cardPath, transcripts::Transcription::CallState state, const QString& why);

 private:
  struct SideWork;
  struct CallWork;

  void recordingStarted(const RecordingFacts& facts);
  void recordingEnded(const RecordingFacts& facts);
  void pcm(std::int32_t callId, bool mic, const char* data, std::size_t length);

  // Starts the side's transcriber, fed live or from its file; false when it could not start (it is
  // then told and noted on the side).
  bool startTranscriber(CallWork& call, SideWork& side);
  void startFromFile(CallWork& call, SideWork& side);
  void transcriberFinished(CallWork& call, SideWork& side, const QString& failure, bool unavailable);
  // A live side that lost its transcriber: told once, done from its file after the call.
  void giveUpLive(CallWork& call, SideWork& side, const QString& why);
  // `briefly`: what the call's state tells of it, where `why` (its card's and log's) is long.
  void failSide(CallWork& call, SideWork& side, const QString& why, const QString& briefly = QString());
  void release(SideWork& side);
  void queueFromFile(CallWork& call, SideWork& side);
  void startWaiting();
  void startAsked();
  void finishIfDone(CallWork& call);
  void filesMade(CallWork* call, const QStringList& errors, const QStringList& names, const QString& textFile,
                 QJsonObject transcript);
  void written(CallWork* call, const QStringList& errors, const QString& textFile);
  int running() const;
  // Tells the state of each ended call that changed since it was told last.
  void tellStates();
  void tell(CallWork& call, CallState state, const QString& why = QString());
  bool underWay(const QString& cardPath) const;
  QString sideName(const CallWork& call, const SideWork& side) const;

  AppSettings& settings_;
  Log log_;
  CardWriter cardWriter_;
  bool unavailable_ = false;  // told once; tried again after a change of the settings
  std::vector<std::unique_ptr<CallWork>> calls_;
  QHash<std::int32_t, CallWork*> recording_;  // by call id, while recorded
  std::deque<std::pair<CallWork*, SideWork*>> waiting_;  // sides to be done from their files
  std::deque<RecordingFacts> asked_;  // calls to be transcribed from their files, one at a time
  bool askedUnderWay_ = false;
  QThreadPool files_;
};

// The room installed beside the window; its log is the window's.
Transcription* InstallTranscription(RecordingEvents& events, AppSettings& settings, Transcription::CardWriter cards,
                                    std::function<void(const QString&)> log, QObject* parent);

}  // namespace transcripts
