#pragma once
// What the recorder tells the rooms beside its window (the desktop's notices and status icon, the library
// of past calls, the command after a recording), and the one thing it asks of them: where a new
// recording's files go. A narrow interface, so that none of them reaches into the window.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>

enum class RecordingEnd {
  Finished,       // the call finished
  StoppedByHand,  // the person stopped it in the window
  RecorderEnded,  // the recorder ended with the recording still running
  EncoderFailed,  // an encoder ended before the recording did (the recording went on with the other side)
  ClientLost,     // the call client went away (quit, crashed, restarted) with the call still going on
};

// One recording as the rooms beside the window see it: a copy, made on the window's thread.
struct RecordingFacts {
  std::int32_t callId = 0;
  QString conversation;      // the label the window shows: partner, then " +" and the further participants
  QString partner;           // the partner's display name (the application's name, with the desktop bridge)
  QStringList participants;  // the further participants' display names
  QString extension;         // "ogg" or "mp3"
  QDateTime start;           // local time the recording started
  QDateTime end;             // local time it ended; invalid while it runs
  QString micFile;           // full paths of its two files
  QString recFile;
  std::int64_t micBytes = 0;  // encoded bytes in each file; final once it ended
  std::int64_t recBytes = 0;
  // When each side's first bytes reached the recorder, in milliseconds after the start; -1: none came.
  std::int64_t micFirstBytesMs = -1;
  std::int64_t recFirstBytesMs = -1;
  // When each side began, in milliseconds after the start: its first bytes, or for a side that another
  // client held at first, when it was had; -1: never. A side had late begins its file with silence up to
  // there, so that both files stay aligned (its FirstBytesMs is then where its file begins).
  std::int64_t micBeganMs = -1;
  std::int64_t recBeganMs = -1;
  // The base name (without folder, side and extension) of the recording of this call that the call
  // client's going away cut; empty for any other.
  QString follows;
  RecordingEnd how = RecordingEnd::Finished;
};
Q_DECLARE_METATYPE(RecordingFacts)

// The activity log's line for a recording stopped by hand, naming its files as the facts do:
// "Call 12 stopped by hand after 0:01:05: <mic file> and <rec file>".
QString HandStopLine(const RecordingFacts& facts);

// What a new recording's files are called: the path below the data directory without the side and the
// extension ("2025-03/20250314093015-102", the files then "…-mic.ogg" and "…-rec.ogg"; a name taken gets
// a counter). The data directory's name stays its bytes (a folder name that is not UTF-8 is kept as it
// is); the folders on the way are made, each 0700.
struct RecordingNameRequest {
  std::int32_t callId = 0;
  QString partner;
  QStringList participants;
  QString conversation;
  QDateTime start;
  QString dataDir;  // the window's data directory, ending with '/'
};

// What the rooms are given besides the events: the recordings folder of the recorder as it is now (ending
// with '/'), and the window's activity log to write their lines to.
using RecordingsFolderNow = std::function<QString()>;
using ActivityLog = std::function<void(const QString& line)>;

class RecordingEvents : public QObject {
  Q_OBJECT
 public:
  using Namer = std::function<QString(const RecordingNameRequest&)>;
  // Each side's PCM as it reaches the recorder (s16le, 16 kHz, mono), on the window's thread; the
  // listener must return at once, whatever becomes of the bytes.
  using PcmTap = std::function<void(std::int32_t callId, bool mic, const char* data, std::size_t length)>;
  explicit RecordingEvents(QObject* parent = nullptr) : QObject(parent) {}

  // Empty: the designed names.
  void setNamer(Namer namer) { namer_ = std::move(namer); }
  const Namer& namer() const { return namer_; }
  void setPcmTap(PcmTap tap) { pcmTap_ = std::move(tap); }
  void tapPcm(std::int32_t callId, bool mic, const char* data, std::size_t length) const {
    if (pcmTap_) pcmTap_(callId, mic, data, length);
  }

 signals:
  // After a recording joined the list and its client was asked to send its audio.
  void recordingStarted(const RecordingFacts& facts);
  // A recording that started before the client had said who the call is with: now it has.
  void recordingLabelled(const RecordingFacts& facts);
  // After its encoders ended and its files were closed.
  void recordingEnded(const RecordingFacts& facts);
  // A call that should be recorded could not be: no name for its files worked (after every fallback), or
  // its client would not send its audio. `reason` says why.
  void recordingNotStarted(std::int32_t callId, const QString& conversation, const QString& reason);
  // The client was attached or lost: true exactly while the attachment status is "Success".
  void attachedChanged(bool attached);
  // A line the window's activity log just got.
  void logged(const QString& line);
  // The call client's word for whether it can deliver calls now ("READY", "NO_SOUND_SERVER"); a client
  // that never tells counts as "READY".
  void clientStateChanged(const QString& word);
  // A side of a running recording is held by another client of the call client: the recorder asks for it
  // again until it has it or the call ends.
  void sideHeldElsewhere(const RecordingFacts& facts, bool micSide, const QString& reason);

 private:
  Namer namer_;
  PcmTap pcmTap_;
};
