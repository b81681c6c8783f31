#pragma once
// One running recording, and the registry that owns them.

#include "audio/bass.h"
#include "recording/recording_events.h"
#include "recording/output_file.h"
#include "skype/skype.h"
#include "text/text.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TCallState;
class TfmTalvanne;
class TServerSocket;

// What the encoder callback of one side needs; its address is the encoder's user value, so the side is
// known before the first block arrives.
struct TRecordingSide {
  TRecordingSide(TCallState* owner, bool micSide) : record(owner), mic(micSide) {}
  TRecordingSide(const TRecordingSide&) = delete;
  TRecordingSide& operator=(const TRecordingSide&) = delete;

  TCallState* const record;
  const bool mic;
  std::unique_ptr<TOutputFile> file;  // created before the encoder starts, closed after its stream is freed
  std::atomic<std::int64_t> bytes{0};  // encoded bytes written to the file; one writer, the callback
  // Failures seen on the engine thread, reported once by the window's thread.
  std::atomic<bool> writeFailed{false};
  std::atomic<int> writeErrno{0};
  std::atomic<bool> encoderEnded{false};
  bool writeFailureLogged = false;
  bool encoderEndLogged = false;
  // The window's thread only:
  // Where its file begins, in milliseconds after the start: when its first bytes came, or for a side had
  // late, where the other side's file begins (its silence up to its first bytes fills the rest).
  std::int64_t firstBytesMs = -1;
  std::int64_t beganMs = -1;  // when its first bytes came, after the start
  bool had = false;    // the client sends this side to its listener
  bool late = false;   // held by another client of the call client at the start: had later, if at all
  bool asking = false;  // asked for again, the answer not in yet
  std::string refusal;  // why it was not had when last asked
};

class TCallState {
 public:
  explicit TCallState(TfmTalvanne* window);
  virtual ~TCallState();  // listeners, then streams (ending their encoders), then files, then the call
  TCallState(const TCallState&) = delete;
  TCallState& operator=(const TCallState&) = delete;

  ICallPtr Call;
  TDateTime StartTime = 0;
  QDateTime StartedAt;  // the same moment, for the files' names and for the rooms beside the window
  // Who the call is with, as the client said at the start: for the rooms beside the window.
  QString Partner;
  QStringList Participants;  // the further participants
  QString Conversation;      // the label
  RecordingEnd EndReason = RecordingEnd::Finished;  // what ends it, set before it is stopped
  QString Follows;  // the base name of the recording of this call that the client's going away cut
  int Attachment = 0;  // the window's attachment it was started in
  std::unique_ptr<TServerSocket> MicListener;
  std::unique_ptr<TServerSocket> RecListener;
  HSTREAM MicStream = 0;
  HSTREAM RecStream = 0;
  HENCODE MicEncoder = 0;
  HENCODE RecEncoder = 0;
  TRecordingSide Mic{this, true};
  TRecordingSide Rec{this, false};
  TfmTalvanne* const Window;  // where the engine thread's failure notices go

  std::int64_t MicBytes() const { return Mic.bytes.load(std::memory_order_relaxed); }
  std::int64_t RecBytes() const { return Rec.bytes.load(std::memory_order_relaxed); }
  TRecordingSide& Side(bool mic) { return mic ? Mic : Rec; }
  HSTREAM Stream(bool mic) const { return mic ? MicStream : RecStream; }
  HENCODE Encoder(bool mic) const { return mic ? MicEncoder : RecEncoder; }
};

// The registry: running recordings in start order; removing one destroys it.
class TCallList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TCallState* operator[](int index) const { return FItems.at(static_cast<std::size_t>(index)).get(); }
  void Add(std::unique_ptr<TCallState> record) { FItems.push_back(std::move(record)); }
  void Remove(TCallState* record);  // destroys it
  int IndexOf(const TCallState* record) const;

 private:
  std::vector<std::unique_ptr<TCallState>> FItems;
};

// The encoder output callback; the user value is the side (TRecordingSide*).
void EncoderOutput(HENCODE handle, DWORD channel, const void* buffer, DWORD length, void* user);
