// Starting and stopping one recording, the listeners' data, and the encoder output callback.

#include "ui/main_window.h"

#include "app/recording_modes.h"
#include "recording/call_state.h"
#include "recording/output_file.h"
#include "recording/server_socket.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <tuple>
#include <vector>
#include <unistd.h>

namespace {
constexpr std::size_t ReceiveBufferSize = 2050;
// With hundreds of calls, one pass of the event loop can last longer than 2050 bytes of audio do (64 ms):
// a read event then takes further pieces of that size while its connection has more, up to this many
// bytes, so that a connection never falls behind for good.
constexpr std::size_t MostBytesPerReadEvent = 32 * ReceiveBufferSize;
// A connection is read once it holds 40 ms of audio (two of a client's 20 ms blocks): half the wake-ups
// of a read per block, while no block waits longer than 40 ms.
constexpr std::size_t ReadyBytes = 1280;
constexpr DWORD PcmSampleRate = 16000;
constexpr DWORD PcmChannels = 1;
constexpr DWORD PcmFlags = 0;  // 16-bit samples
// The final read of a stopped recording takes what its connections hold already and waits for nothing. One
// bound for both sides together: a client that keeps sending can neither hold the window longer than the
// time limit nor fill memory beyond the byte limit, which is above what the socket buffers can hold.
constexpr auto FinalReadTimeLimit = std::chrono::milliseconds(50);
constexpr std::size_t FinalReadByteLimit = 16 * 1024 * 1024;

std::string Format(const char* pattern, long a, long b = 0, long c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

// Logs, once each, the failures that the engine thread noted for the record's sides. Runs on the
// window's thread, only for a record that is still registered.
void ReportSideFailures(TfmTalvanne& window, TCallState* record) {
  if (window.Calls().IndexOf(record) < 0) return;
  for (TRecordingSide* side : {&record->Mic, &record->Rec}) {
    if (!side->file) continue;
    if (side->writeFailed.load() && !side->writeFailureLogged) {
      side->writeFailureLogged = true;
      window.LogAppend("Cannot write file " + side->file->Path() + ": " + std::strerror(side->writeErrno.load()) +
                       "; audio is being lost");
    }
    if (side->encoderEnded.load() && !side->encoderEndLogged) {
      side->encoderEndLogged = true;
      record->EndReason = RecordingEnd::EncoderFailed;
      const std::string reason = BASS_Encode_GetErrorText(record->Encoder(side->mic));
      window.LogAppend("The encoder of file " + side->file->Path() + " ended unexpectedly" +
                       (reason.empty() ? "" : ": " + reason));
    }
  }
}

// From an engine thread: have the window's thread report the side's failure.
void PostFailureReport(TRecordingSide* side) {
  TCallState* record = side->record;
  TfmTalvanne* window = record->Window;
  QMetaObject::invokeMethod(window, [window, record] { ReportSideFailures(*window, record); },
                            Qt::QueuedConnection);
}

void EncoderEnded(HENCODE, DWORD, void* user) {
  auto* side = static_cast<TRecordingSide*>(user);
  if (!side->encoderEnded.exchange(true)) PostFailureReport(side);
}

// "Encoder "lame" could not be started: No such file or directory"
std::string EncoderStartFailure(const char* commandLine) {
  const std::string command = commandLine;
  const std::string program = command.substr(0, command.find(' '));
  // The engine names the program it tried ("oggenc: …" where it ran oggenc for oggenc2): the line names
  // the mode's program once.
  std::string reason = BASS_Encode_GetStartError();
  if (const std::size_t named = reason.find(": "); named != std::string::npos) reason.erase(0, named + 2);
  return "Encoder \"" + program + "\" could not be started" + (reason.empty() ? "" : ": " + reason);
}

// A start whose redirect failed: the client never sends to its ports, and the record, never announced,
// is taken back out of the registry with all it made. No event loop has run since its files were created,
// so they hold no audio of the call (at most what an encoder writes without input): they are removed.
void ReleaseFailedStart(TfmTalvanne& window, TCallState* record, bool micRedirected, const std::string& reason) {
  const std::int32_t callId = record->Call->Id();
  if (micRedirected) {
    // The mic side may already be sent to a port about to close; its failure adds nothing to the reason.
    try {
      record->Call->SetCaptureMicDevice(DeviceTypePort, QString());
    } catch (const std::exception&) {
    }
  }
  const std::string micPath = record->Mic.file->Path();
  const std::string recPath = record->Rec.file->Path();
  const QString conversation = record->Conversation;
  window.Calls().Remove(record);  // listeners, then streams with their encoders, then files
  ::unlink(micPath.c_str());
  ::unlink(recPath.c_str());
  window.LogAppend(Format("Call %ld could not be recorded: ", callId) + reason);
  emit window.Events().recordingNotStarted(callId, conversation, QString::fromStdString(reason));
}

// Who the call is with, as far as the client has told, for the names of its files and the rooms beside the
// window. A call that has just appeared is not labelled yet: its label is asked for without waiting (the
// window's thread never waits for the client here), the recording starts all the same, and its end names
// its files after who it was with.
void NoteWhoIsCalled(TfmTalvanne& window, TCallState& record) {
  try {
    record.Partner = record.Call->PartnerDisplayName();
    const IParticipantCollectionPtr participants = record.Call->Participants();
    for (int k = 1; k <= participants->Count(); ++k) record.Participants << participants->Item(k)->DisplayName();
    record.Conversation = QString::fromStdString(window.GetConversationText(record.Call));
  } catch (const std::exception&) {
  }
}

std::string JoinedRefusals(const std::vector<std::string>& refusals) {
  std::string joined;
  for (const std::string& refusal : refusals) joined += (joined.empty() ? "" : " ") + refusal + ".";
  return joined;
}

RecordingNameRequest NameRequest(const TCallState& record, const std::string& dataDir) {
  RecordingNameRequest request;
  request.callId = record.Call->Id();
  request.partner = record.Partner;
  request.participants = record.Participants;
  request.conversation = record.Conversation;
  request.start = record.StartedAt;
  request.dataDir = QFile::decodeName(QByteArray::fromStdString(dataDir));
  return request;
}

// Where a call's files may go, in this order: the name pattern's name in the chosen folder, the designed
// name there, the designed name in the designed folder beside the program.
std::vector<TRecordingPlace> RecordingPlaces(const TCallState& record, const std::string& dataDir,
                                             const std::string& designedDataDir, const RecordingEvents::Namer& namer) {
  const std::string designedName =
      record.StartedAt.toString("yyyyMMddHHmmss").toStdString() + "-" + std::to_string(record.Call->Id());
  std::vector<TRecordingPlace> places;
  if (namer) places.push_back({dataDir, QFile::encodeName(namer(NameRequest(record, dataDir))).toStdString()});
  if (places.empty() || places.back().name != designedName) places.push_back({dataDir, designedName});
  if (designedDataDir != dataDir) places.push_back({designedDataDir, designedName});
  return places;
}

// A side's first bytes have come. One had late begins its file where the other side's does, with
// silence up to now, so that the two files stay aligned.
void NoteFirstBytes(TCallState& record, TRecordingSide& side) {
  side.beganMs = std::max<qint64>(0, record.StartedAt.msecsTo(QDateTime::currentDateTime()));
  side.firstBytesMs = side.beganMs;
  if (!side.late) return;
  const std::int64_t otherBegins = record.Side(!side.mic).firstBytesMs;
  side.firstBytesMs = otherBegins >= 0 ? std::min(otherBegins, side.beganMs) : 0;
  static const std::vector<char> silence(PcmSampleRate * 2 / 10);  // 0.1 s
  const HSTREAM stream = record.Stream(side.mic);
  for (std::int64_t bytes = (side.beganMs - side.firstBytesMs) * PcmSampleRate * 2 / 1000; bytes > 0;
       bytes -= static_cast<std::int64_t>(silence.size()))
    BASS_StreamPutData(stream, silence.data(), static_cast<DWORD>(std::min<std::int64_t>(bytes, silence.size())));
}

// "The microphone side of call 3", "The received side of call 3".
std::string SideOfCall(bool mic, std::int32_t callId) {
  return Format(mic ? "The microphone side of call %ld" : "The received side of call %ld", callId);
}

// A Vorbis encoder turns digital silence (or any constant level) into so few bytes that one Ogg page of its
// output spans about 8 s: all of it lost if the recorder crashes before the page is out. Noise of one
// least significant bit, 92 dB below full scale and below what any listener hears, keeps it writing a
// page at least about every second. The MP3 encoder writes its frames at a constant rate anyway, and its
// files stay exactly what the client sent.
bool DitheredMode(const TRecordingModeRow& mode) { return std::string_view(mode.Extension) == "ogg"; }

// While a side's stream holds more than the engine's limit, its encoder is behind: reading pauses so
// that TCP holds the client back, until the encoder has taken the backlog down to half the limit. A
// stream without a running encoder keeps nothing, so it never pauses.
bool BackedUp(DWORD backlog) { return backlog != DWORD(-1) && backlog > BASS_STREAM_BACKLOG_LIMIT; }
constexpr DWORD ResumeBacklog = BASS_STREAM_BACKLOG_LIMIT / 2;

// From the engine thread: the side's stream has drained; its listener reads again, if the recording is
// still registered (a stop may have come first).
void StreamDrained(HSTREAM, void* user) {
  auto* side = static_cast<TRecordingSide*>(user);
  TCallState* record = side->record;
  TfmTalvanne* window = record->Window;
  const bool mic = side->mic;
  QMetaObject::invokeMethod(
      window,
      [window, record, mic] {
        if (window->Calls().IndexOf(record) >= 0) (mic ? record->MicListener : record->RecListener)->ResumeReading();
      },
      Qt::QueuedConnection);
}
}  // namespace

void EncoderOutput(HENCODE, DWORD, const void* buffer, DWORD length, void* user) {
  auto* side = static_cast<TRecordingSide*>(user);
  TOutputFile* file = side->file.get();
  if (!file) return;
  int error = 0;
  const std::size_t written = file->Write(buffer, length, &error);
  side->bytes.fetch_add(static_cast<std::int64_t>(written), std::memory_order_relaxed);
  if (written < length) {
    side->writeErrno.store(error);
    if (!side->writeFailed.exchange(true)) PostFailureReport(side);
  }
}

TCallState* TfmTalvanne::FindCallState(std::int32_t callId) {
  const int count = FCalls->Count();
  for (int i = 0; i < count; ++i)
    if ((*FCalls)[i]->Call->Id() == callId) return (*FCalls)[i];
  return nullptr;
}

void TfmTalvanne::CreateAudioListener(TCallState* record, bool micSide) {
  (micSide ? record->MicListener : record->RecListener) = std::make_unique<TServerSocket>(
      record, [this](TServerSocket* Sender, TClientSocket* Socket) { Guard([&] { OnServerData(Sender, Socket); }); },
      ReadyBytes);
}

void TfmTalvanne::ReadWaitingAudio() {
  // The read handler never ends a recording, so the records stay as they are meanwhile.
  const int count = FCalls->Count();
  for (int i = 0; i < count; ++i) {
    (*FCalls)[i]->MicListener->ReadWaiting();
    (*FCalls)[i]->RecListener->ReadWaiting();
  }
}

void TfmTalvanne::OnServerData(TServerSocket* Sender, TClientSocket* Socket) {
  TCallState* record = Sender->Record();
  const bool mic = Sender == record->MicListener.get();
  char buffer[ReceiveBufferSize];
  for (std::size_t taken = 0; taken < MostBytesPerReadEvent;) {
    const long n = Socket->ReceiveBuf(buffer, sizeof buffer);
    if (n <= 0) return;
    FEvents->tapPcm(record->Call->Id(), mic, buffer, static_cast<std::size_t>(n));
    if (TRecordingSide& side = record->Side(mic); side.firstBytesMs < 0) NoteFirstBytes(*record, side);
    if (BackedUp(BASS_StreamPutData(record->Stream(mic), buffer, static_cast<DWORD>(n)))) {
      // Paused before the engine can answer; a stream drained already meanwhile is read on at once.
      Sender->PauseReading();
      if (!BASS_StreamNotifyDrained(record->Stream(mic), ResumeBacklog, StreamDrained, &record->Side(mic)))
        Sender->ResumeReading();
      return;
    }
    if (static_cast<std::size_t>(n) < sizeof buffer) return;  // nothing more was waiting
    taken += static_cast<std::size_t>(n);
  }
}

void TfmTalvanne::StartRecording(const ICallPtr& call) {
  const std::int32_t callId = call->Id();
  if (const TCallState* existing = FindCallState(callId); existing && existing->Attachment == FAttachment) {
    LogAppend(Format("Call %ld already recording.", callId));
    return;
  }
  // Until it is registered, the record owns all that is made for it: a start that fails part-way
  // releases it all again.
  auto record = std::make_unique<TCallState>(this);
  record->Call = call;
  record->StartTime = Now();
  record->StartedAt = QDateTime::currentDateTime();

  CreateAudioListener(record.get(), true);
  CreateAudioListener(record.get(), false);

  NoteWhoIsCalled(*this, *record);
  record->Attachment = FAttachment;
  record->Follows = CutStaleRecordings(callId, record->Partner);
  const TRecordingModeRow& mode = RecordingModes[FRecordingMode];
  TRecordingSet files;
  std::vector<std::string> refusals;
  try {
    files = CreateRecordingSet(RecordingPlaces(*record, FDataDir, FDesignedDataDir, FEvents->namer()), mode.Extension,
                               &refusals);
  } catch (const std::exception&) {
    const std::string reason = JoinedRefusals(refusals);
    LogAppend(Format("Call %ld is not recorded: no name for its files worked. ", callId) + reason);
    emit FEvents->recordingNotStarted(callId, record->Conversation, QString::fromStdString(reason));
    throw;  // reported as the designed box
  }
  if (files.place > 0)
    LogAppend(Format("Call %ld is recorded as ", callId) + files.mic->Path() + " and " + files.rec->Path() +
              ". " + JoinedRefusals(refusals));
  record->Mic.file = std::move(files.mic);
  record->Rec.file = std::move(files.rec);

  record->MicStream = BASS_StreamCreate(PcmSampleRate, PcmChannels, PcmFlags, STREAMPROC_PUSH, record.get());
  record->RecStream = BASS_StreamCreate(PcmSampleRate, PcmChannels, PcmFlags, STREAMPROC_PUSH, record.get());
  if (DitheredMode(mode)) {
    BASS_StreamSetDither(record->MicStream, true);
    BASS_StreamSetDither(record->RecStream, true);
  }

  std::string encoderFailure;
  for (const bool mic : {true, false}) {
    HENCODE& encoder = mic ? record->MicEncoder : record->RecEncoder;
    encoder = BASS_Encode_Start(record->Stream(mic), mode.EncoderCommandLine, BASS_ENCODE_AUTOFREE, EncoderOutput,
                                &record->Side(mic));
    if (encoder) {
      BASS_Encode_SetNotify(encoder, EncoderEnded, &record->Side(mic));
    } else {
      encoderFailure = EncoderStartFailure(mode.EncoderCommandLine);
      LogAppend(encoderFailure);
    }
  }
  // The recording runs as designed, but with neither encoder nothing of the call is kept.
  if (!record->MicEncoder && !record->RecEncoder)
    emit FEvents->recordingNotStarted(callId, record->Conversation, QString::fromStdString(encoderFailure));

  BASS_ChannelPlay(record->MicStream, false);
  BASS_ChannelPlay(record->RecStream, false);

  TCallState* registered = record.get();
  FCalls->Add(std::move(record));

  const int micPort = registered->MicListener->Port();
  const int recPort = registered->RecListener->Port();
  // Both sides are asked for whatever the first answer: a side that another client holds is asked for
  // again until the call ends (AskForHeldSides), the recording goes on with the other.
  for (const bool mic : {true, false}) {
    TRecordingSide& side = registered->Side(mic);
    try {
      const QString port = QString::number(mic ? micPort : recPort);
      if (mic)
        call->SetCaptureMicDevice(DeviceTypePort, port);
      else
        call->SetOutputDevice(DeviceTypePort, port);
      side.had = true;
    } catch (const ESideHeldElsewhere& error) {
      // Had later, if at all: its sound may then come before the client's answer says so.
      side.late = true;
      side.refusal = error.what();
    } catch (const std::exception& error) {
      // A recording is either in the list or gone: one the client will not feed is released at once.
      ReleaseFailedStart(*this, registered, registered->Mic.had, error.what());
      throw;
    }
  }

  LogAppend(Format("Recording Call %ld via %ld+%ld", callId, micPort, recPort));
  if (!registered->Follows.isEmpty())
    LogAppend(Format("Call %ld goes on from the recording the call client's going away cut: ", callId) +
              registered->Follows.toStdString());
  SetListRowCount(FCalls->Count());
  const RecordingFacts facts = FactsOf(registered);
  emit FEvents->recordingStarted(facts);
  for (const bool mic : {true, false}) {
    const TRecordingSide& side = registered->Side(mic);
    if (side.had) continue;
    LogAppend(SideOfCall(mic, callId) + " is held by another client: " + side.refusal +
              ". It is asked for again until the call ends.");
    emit FEvents->sideHeldElsewhere(facts, mic, QString::fromStdString(side.refusal));
  }
}

bool TfmTalvanne::IsSameCall(const TCallState* stale, std::int32_t callId, const QString& partner) const {
  // By its partner; where either partner was not known in time at its start, by its id.
  const bool byId = stale->Partner.isEmpty() || partner.isEmpty();
  return stale->Attachment != FAttachment && (byId ? stale->Call->Id() == callId : stale->Partner == partner);
}

QString TfmTalvanne::CutStaleRecordings(std::int32_t callId, const QString& partner) {
  // Right after the client came back (its calls can come before the attach's "Success"), the partner's
  // call is the one that was going on before.
  constexpr auto SameCallTime = std::chrono::seconds(15);
  const bool justBack = !FAttached || std::chrono::steady_clock::now() - FAttachedAt <= SameCallTime;
  QString follows;
  for (int i = 0; i < FCalls->Count();) {
    TCallState* stale = (*FCalls)[i];
    if (stale->Attachment == FAttachment || (stale->Call->Id() != callId && !IsSameCall(stale, callId, partner))) {
      ++i;
      continue;
    }
    const QString name = QFileInfo(QFile::decodeName(QByteArray::fromStdString(stale->Mic.file->Path()))).fileName();
    if (justBack && follows.isEmpty() && IsSameCall(stale, callId, partner))
      follows = name.left(name.lastIndexOf(QLatin1String("-mic.")));
    LogAppend(Format("Call %ld cut: the call client went away since it began.", stale->Call->Id()));
    // The client that the recording's call belonged to is gone: nothing is set back.
    stale->EndReason = RecordingEnd::ClientLost;
    StopRecording(stale);
  }
  return follows;
}

void TfmTalvanne::AskForHeldSides(TCallState* record) {
  if (record->Attachment != FAttachment) return;  // its call id may name another call now
  for (const bool mic : {true, false}) {
    TRecordingSide& side = record->Side(mic);
    if (side.had || side.asking) continue;
    side.asking = true;
    const int port = (mic ? record->MicListener : record->RecListener)->Port();
    // Asked without waiting: the window goes on meanwhile, and the answer may find the recording gone.
    record->Call->SetDeviceLater(
        mic, DeviceTypePort, QString::number(port),
        [window = QPointer<TfmTalvanne>(this), record, call = record->Call, mic](std::exception_ptr error) {
          const bool registered = window && window->Calls().IndexOf(record) >= 0 && record->Call == call;
          if (registered) {
            window->Guard([&] { window->HeldSideAnswered(record, mic, error); });
          } else if (!error) {
            // Had for a recording that has ended meanwhile: let go again, for whoever wants it.
            call->SetDeviceLater(mic, DeviceTypePort, QString(), [](std::exception_ptr) {});
          }
        });
  }
}

void TfmTalvanne::HeldSideAnswered(TCallState* record, bool mic, const std::exception_ptr& error) {
  TRecordingSide& side = record->Side(mic);
  side.asking = false;
  const std::int32_t callId = record->Call->Id();
  if (!error) {
    side.had = side.late = true;
    const qint64 ms = std::max<qint64>(0, record->StartedAt.msecsTo(QDateTime::currentDateTime()));
    LogAppend(SideOfCall(mic, callId) + Format(" is recorded from %ld.%ld s on", ms / 1000, ms % 1000 / 100));
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const ESideHeldElsewhere&) {
    // Still held: asked again at the next chance.
  } catch (const std::exception& failure) {
    if (side.refusal == failure.what()) return;
    side.refusal = failure.what();
    LogAppend(SideOfCall(mic, callId) + " could not be had: " + side.refusal);
  }
}

void TfmTalvanne::NoteLabelsOfUnlabelledRecordings() {
  if (!FCalls) return;
  for (int i = 0; i < FCalls->Count(); ++i) {
    TCallState* record = (*FCalls)[i];
    if (!record->Partner.isEmpty() || !record->Participants.isEmpty()) continue;
    NoteWhoIsCalled(*this, *record);
    if (!record->Partner.isEmpty() || !record->Participants.isEmpty()) emit FEvents->recordingLabelled(FactsOf(record));
  }
}

void TfmTalvanne::StopRecording(TCallState* record) {
  // A stop always releases the recording: a client that cannot be asked (gone, restarted, too slow) only
  // leaves out setting its devices back.
  try {
    if (record->EndReason != RecordingEnd::ClientLost && record->Call->Status() != callstatus::Finished) {
      // Only the sides it had: the others belong to another client.
      if (record->Mic.had) record->Call->SetCaptureMicDevice(DeviceTypePort, QString());
      if (record->Rec.had) record->Call->SetOutputDevice(DeviceTypePort, QString());
    }
  } catch (const std::exception& error) {
    LogAppend(Format("The audio devices of call %ld were not set back: ", record->Call->Id()) + error.what());
  }
  RemoveListRow(record);

  // Audio the client sent before the stop (in our receive buffers while reading was paused or its read
  // events had not come yet, and what follows from its send buffers on loopback as room is made) would be
  // thrown away by closing the connections: take in what is there, past the back-pressure limit, so the
  // end of the call is kept, without waiting for a client that keeps sending.
  const auto finalReadDeadline = std::chrono::steady_clock::now() + FinalReadTimeLimit;
  std::size_t finalReadBytes = 0;
  for (const bool mic : {true, false}) {
    const HSTREAM stream = record->Stream(mic);
    const std::int32_t callId = record->Call->Id();
    finalReadBytes += (mic ? record->MicListener : record->RecListener)
                          ->Drain([this, stream, callId, mic](const char* data, std::size_t length) {
                                    FEvents->tapPcm(callId, mic, data, length);
                                    BASS_StreamPutData(stream, data, static_cast<DWORD>(length));
                                  },
                                  finalReadDeadline, FinalReadByteLimit - finalReadBytes);
  }

  record->MicListener.reset();
  record->RecListener.reset();

  // Failures noted so far are reported while the encoders can still say why they ended; those of the
  // encoders' last output follow once the streams are freed, before the files close.
  ReportSideFailures(*this, record);
  BASS_StreamFree(record->MicStream);
  record->MicStream = 0;
  BASS_StreamFree(record->RecStream);
  record->RecStream = 0;

  ReportSideFailures(*this, record);
  ReleaseAnnounced(record);
  SetListRowCount(FCalls->Count());
}

RecordingFacts TfmTalvanne::FactsOf(const TCallState* record) const {
  RecordingFacts facts;
  facts.callId = record->Call->Id();
  facts.conversation = record->Conversation;
  facts.partner = record->Partner;
  facts.participants = record->Participants;
  facts.extension = QString::fromLatin1(RecordingModes[FRecordingMode].Extension);
  facts.start = record->StartedAt;
  if (record->Mic.file) facts.micFile = QFile::decodeName(QByteArray::fromStdString(record->Mic.file->Path()));
  if (record->Rec.file) facts.recFile = QFile::decodeName(QByteArray::fromStdString(record->Rec.file->Path()));
  facts.micBytes = record->MicBytes();
  facts.recBytes = record->RecBytes();
  facts.micFirstBytesMs = record->Mic.firstBytesMs;
  facts.recFirstBytesMs = record->Rec.firstBytesMs;
  facts.micBeganMs = record->Mic.beganMs;
  facts.recBeganMs = record->Rec.beganMs;
  facts.follows = record->Follows;
  facts.how = record->EndReason;
  return facts;
}

void TfmTalvanne::ReleaseAnnounced(TCallState* record) {
  // A call whose label was not had in time at the start: the end tells who it was with, from what the
  // client has told meanwhile (a stop never waits for the client).
  if (record->Partner.isEmpty() && record->Participants.isEmpty()) NoteWhoIsCalled(*this, *record);
  RecordingFacts facts = FactsOf(record);
  FCalls->Remove(record);  // listeners, streams with their encoders, files: all of the call's audio is out
  facts.end = QDateTime::currentDateTime();
  // The encoders' last output is in the files now.
  if (!facts.micFile.isEmpty()) facts.micBytes = QFileInfo(facts.micFile).size();
  if (!facts.recFile.isEmpty()) facts.recBytes = QFileInfo(facts.recFile).size();
  emit FEvents->recordingEnded(facts);
}
