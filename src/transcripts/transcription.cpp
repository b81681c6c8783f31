/*
 * Turns the two sides of a recorded call into segments through transcriber processes and has them
 * written as one transcript. Sound is fed live while a processor is free; otherwise, or when a
 * live run falls behind, the side waits for the call's end and its file is decoded into a new
 * transcriber. A side that is done or failed leads to finishIfDone, which goes on only once the
 * call has ended and both sides are settled. The files are then made on a one-thread pool, the
 * card is changed, and the call is removed. Calls asked for later take the same path, one at a
 * time.
 */
#include "transcripts/transcription.h"

#include "library/call_card.h"
#include "settings/settings.h"
#include "transcripts/transcriber_program.h"
#include "transcripts/transcriber_run.h"
#include "transcripts/transcript_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMetaObject>

#include <algorithm>
#include <optional>
#include <sched.h>
#include <sys/wait.h>
#include <thread>

namespace transcripts {

// One side's way to its segments. A live side goes from Live to Done, or back to AfterCall when
// its run is given up; a side done from its file goes through Waiting and FromFile. The state, not
// the process pointers, decides what counts as running, so it must change together with them.
struct Transcription::SideWork {
  enum class State {
    Live,        // its transcriber takes the PCM as it comes
    AfterCall,   // to be done from its file once the call ended
    Waiting,     // in the queue of files
    FromFile,    // its file is decoded into its transcriber
    Done,
    Failed,
  };
  explicit SideWork(Side which) : side(which) {}
  Side side;
  State state = State::AfterCall;
  std::unique_ptr<TranscriberRun> transcriber;
  std::unique_ptr<ChildRun> decoder;
  std::vector<Segment> segments;
  Done last;
  QString failure;
};

// Kept on the heap and referred to by plain pointers and references in the queue, the signal
// handlers and the writing job. It may be erased only when none of these can still use it: in
// written, or when the recorder ends.
struct Transcription::CallWork {
  RecordingFacts facts;
  bool ended = false;
  bool writing = false;  // its files and card are being written
  bool asked = false;    // transcribed on request, after it was recorded
  std::optional<CallState> told;  // the state last told of it
  QString failure;                // why its first failed side failed
  QString model, language, yourName;
  SideWork mic{Side::Microphone}, rec{Side::Received};
};

namespace {

// A run let go of from one of its own signals is deleted once that has returned.
template <typename Run>
void Drop(std::unique_ptr<Run>& run) {
  if (!run) return;
  // Disconnected first: until the deferred deletion the run could still signal, and its handlers
  // hold references to a call that may be gone by then.
  run->disconnect();
  run.release()->deleteLater();
}

// The command that writes a side's file as the transcriber's input: s16le, 16 kHz, mono, no header.
std::vector<std::string> DecoderCommand(const QString& extension, const QString& file) {
  const std::string path = QFile::encodeName(file).toStdString();
  if (extension == QLatin1String("mp3")) return {"lame", "--quiet", "--decode", "-t", path, "-"};
  return {"oggdec", "--quiet", "--raw", "--output", "-", path};
}

QString Tr(const char* text) { return QCoreApplication::translate("transcripts::Transcription", text); }
}  // namespace

Transcription::Transcription(AppSettings& settings, RecordingEvents& events, CardWriter cards, Log log, QObject* parent)
    : QObject(parent), settings_(settings), log_(std::move(log)), cardWriter_(std::move(cards)) {
  // The files are written in the order the transcripts are done, away from the window's thread.
  files_.setMaxThreadCount(1);
  connect(&events, &RecordingEvents::recordingStarted, this, &Transcription::recordingStarted);
  connect(&events, &RecordingEvents::recordingEnded, this, &Transcription::recordingEnded);
  events.setPcmTap([this](std::int32_t callId, bool mic, const char* data, std::size_t length) {
    pcm(callId, mic, data, length);
  });
  // Any change to the transcript settings lets the engine be tried again, since it may be what was
  // missing. Nothing is started here; the next call finds the flag cleared.
  connect(&settings_, &AppSettings::changed, this, [this](const QString& key) {
    if (key.startsWith(QLatin1String("transcripts/"))) unavailable_ = false;
  });
}

Transcription::~Transcription() {
  for (auto& call : calls_)
    for (SideWork* side : {&call->mic, &call->rec}) {
      side->transcriber.reset();
      side->decoder.reset();
    }
  // A job on the pool posts its result to this object, so it has to end before the object does.
  files_.waitForDone();
}

// One transcriber for each processor this process may use: held to 2 of 8 processors, it gets 2.
// Where the affinity cannot be read the machine's count serves, which may be 0 when unknown, hence
// the floor of 1.
int Transcription::MostRunning() {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A live side still counts after its call has ended, until its transcriber has worked off what it
// holds.
int Transcription::running() const {
  int count = 0;
  for (const auto& call : calls_)
    for (const SideWork* side : {&call->mic, &call->rec})
      count += side->state == SideWork::State::Live || side->state == SideWork::State::FromFile;
  return count;
}

QString Transcription::sideName(const CallWork& call, const SideWork& side) const {
  return (side.side == Side::Microphone ? Tr("the microphone side of call %1") : Tr("the received side of call %1"))
      .arg(call.facts.callId);
}

void Transcription::recordingStarted(const RecordingFacts& facts) {
  if (!settings_.value(settings::transcriptsEnabled) || unavailable_) return;
  auto owned = std::make_unique<CallWork>();
  CallWork& call = *owned;
  call.facts = facts;
  // The settings are copied, so that a change during the call does not give its two sides
  // different models or languages.
  call.model = settings_.value(settings::transcriptsModel);
  call.language = settings_.value(settings::transcriptsLanguage);
  call.yourName = settings_.value(settings::transcriptsYourName);
  calls_.push_back(std::move(owned));
  recording_.insert(facts.callId, &call);
  for (SideWork* side : {&call.mic, &call.rec}) {
    // A side not reached keeps its first state, AfterCall. With 4 processors and 3 sides running,
    // the microphone goes live and the received side waits for its file.
    if (running() >= MostRunning()) break;  // the rest is done from the files after the call
    if (!startTranscriber(call, *side)) break;
    side->state = SideWork::State::Live;
  }
  emit transcribingChanged(transcribing());
}

// On false the side has already been failed, and the missing engine logged once; the caller has
// only to stop. On true the caller must set the side's state at once, because running() counts
// states and transcriberFinished tells a live run from a file's by it.
bool Transcription::startTranscriber(CallWork& call, SideWork& side) {
  std::vector<std::string> words{TranscriberProgram(), "--model", QFile::encodeName(call.model).toStdString(), "--language",
                                 call.language.isEmpty() ? "auto" : call.language.toStdString()};
  auto transcriber = std::make_unique<TranscriberRun>();
  QString error;
  if (!transcriber->child().start(words, error)) {
    failSide(call, side, Tr("The transcriber could not be started: %1").arg(error));
    if (!unavailable_) {
      unavailable_ = true;
      log_(Tr("Transcripts are off: the transcriber could not be started (%1). tools/install-transcripts.sh "
              "installs it")
               .arg(error));
    }
    return false;
  }
  connect(transcriber.get(), &TranscriberRun::finished, this,
          [this, &call, &side](const QString& failure, bool unavailable) {
            transcriberFinished(call, side, failure, unavailable);
          });
  side.transcriber = std::move(transcriber);
  return true;
}

// Sound for a call that is not followed, or for a side that is not live, is dropped here: the
// side's file serves later.
void Transcription::pcm(std::int32_t callId, bool mic, const char* data, std::size_t length) {
  CallWork* call = recording_.value(callId);
  if (!call) return;
  SideWork& side = mic ? call->mic : call->rec;
  if (side.state != SideWork::State::Live) return;
  ChildRun& input = side.transcriber->child();
  if (input.feed(data, static_cast<qsizetype>(length))) return;
  // feed takes a piece whole or not at all, so a refusal has two causes, told apart by size. With
  // 4194000 bytes waiting, 640 more make 4194640, above the limit of 4194304: it does not keep up.
  // Below the limit, the input was closed.
  giveUpLive(*call, side, input.pendingBytes() + qsizetype(length) > ChildRun::kMostPendingBytes
                              ? Tr("does not keep up (%1 MiB of sound wait for it)").arg(ChildRun::kMostPendingBytes >> 20)
                              : Tr("stopped taking its input"));
}

// What the live run has heard is thrown away with it and the whole side is done again from its
// file, so the refused piece leaves no gap in the transcript.
void Transcription::giveUpLive(CallWork& call, SideWork& side, const QString& why) {
  log_(Tr("The transcriber of %1 %2: the side is transcribed from its file after the call")
           .arg(sideName(call, side), why));
  release(side);
  side.state = SideWork::State::AfterCall;
  // Once the call has ended, recordingEnded will not come again to queue this side.
  if (call.ended) queueFromFile(call, side);
  startWaiting();
}

// `why` goes to the card's error entry under the side's name; `briefly`, where given, is what
// listeners are told instead. Only the first failed side sets the call's reason. The place this
// side held is free afterwards, but filling it is left to the caller.
void Transcription::failSide(CallWork& call, SideWork& side, const QString& why, const QString& briefly) {
  release(side);
  side.state = SideWork::State::Failed;
  side.failure = why;
  if (call.failure.isEmpty()) call.failure = briefly.isEmpty() ? why : briefly;
  finishIfDone(call);
}

// Killed at once, because Drop deletes only later, from the event loop, and the child would go on
// using a processor until then. Either run may be absent.
void Transcription::release(SideWork& side) {
  if (side.transcriber) side.transcriber->child().kill();
  if (side.decoder) side.decoder->kill();
  Drop(side.transcriber);
  Drop(side.decoder);
}

void Transcription::transcriberFinished(CallWork& call, SideWork& side, const QString& failure, bool unavailable) {
  const bool live = side.state == SideWork::State::Live;
  // A good ending counts only when all the sound was given: from a file, or live after the call's
  // end. A live transcriber that ends well in mid-call has missed the rest, so its side is done
  // again from the file.
  if (failure.isEmpty() && (!live || call.ended)) {
    // Copied before release, which lets go of the run. The last line is there to read, because an
    // empty failure means that it came.
    side.segments = side.transcriber->segments();
    side.last = *side.transcriber->done();
    release(side);
    side.state = SideWork::State::Done;
    finishIfDone(call);
    startWaiting();
    return;
  }
  const QString why = failure.isEmpty() ? Tr("ended before the call did") : failure;
  if (unavailable) {
    // The transcriber's own words say what is missing better than its exit status.
    const QString said = side.transcriber->child().lastErrorLine().isEmpty() ? why : side.transcriber->child().lastErrorLine();
    if (!unavailable_) {
      unavailable_ = true;
      log_(Tr("Transcripts are off: %1. tools/install-transcripts.sh installs the speech engine and its model").arg(said));
    }
    // Not put off to the file as other live failures are: a new transcriber would lack the same
    // engine or model.
    failSide(call, side, said, Tr("the speech engine or its model is not installed"));
  } else if (live) {
    giveUpLive(call, side, why);
  } else {
    log_(Tr("The transcriber of %1 failed: %2").arg(sideName(call, side), why));
    failSide(call, side, why);
  }
  startWaiting();
}

void Transcription::recordingEnded(const RecordingFacts& facts) {
  // Taken out of the map first, so no more sound is routed to the call.
  CallWork* call = recording_.take(facts.callId);
  if (!call) return;
  if (facts.how == RecordingEnd::RecorderEnded) {
    // The recorder ends: nothing more is started for its calls, which would only be ended with it.
    for (SideWork* side : {&call->mic, &call->rec}) release(*side);
    std::erase_if(calls_, [call](const std::unique_ptr<CallWork>& work) { return work.get() == call; });
    return;
  }
  // The library renames a call's files at its end before this hears of it (recordingNamed): those names stay.
  const QString micFile = call->facts.micFile, recFile = call->facts.recFile;
  call->facts = facts;
  call->facts.micFile = micFile;
  call->facts.recFile = recFile;
  // Set before a live input is closed: transcriberFinished takes a live side's good ending as
  // complete only when the call has ended.
  call->ended = true;
  for (SideWork* side : {&call->mic, &call->rec}) {
    if (side->state == SideWork::State::Live)
      side->transcriber->closeInput();
    else if (side->state == SideWork::State::AfterCall)
      queueFromFile(*call, *side);
  }
  startWaiting();
  // Needed when both sides had failed during the call: no run is left whose ending would bring the
  // call here. If startWaiting has already finished it, `writing` stops a second time.
  finishIfDone(*call);
  tellStates();
}

void Transcription::recordingNamed(const RecordingFacts& facts) {
  for (auto& call : calls_)
    if (call->facts.callId == facts.callId && call->facts.start == facts.start) {
      call->facts.micFile = facts.micFile;
      call->facts.recFile = facts.recFile;
    }
}

void Transcription::transcribe(const RecordingFacts& facts) {
  const QString cardPath = CardPathOf(facts);
  // A second request for a card that is queued or being worked on is ignored: two runs would
  // compete for the same file names.
  if (underWay(cardPath)) return;
  asked_.push_back(facts);
  emit callStateChanged(cardPath, CallState::Waiting, QString());
  startAsked();
}

bool Transcription::underWay(const QString& cardPath) const {
  // Compared as cleaned text, so "/a/x/../c.json" and "/a/c.json" are one card; links are not
  // followed.
  const QString clean = QDir::cleanPath(cardPath);
  const auto same = [&clean](const RecordingFacts& facts) { return QDir::cleanPath(CardPathOf(facts)) == clean; };
  return std::any_of(calls_.cbegin(), calls_.cend(), [&same](const auto& call) { return same(call->facts); }) ||
         std::any_of(asked_.cbegin(), asked_.cend(), same);
}

void Transcription::tellStates() {
  // By index: a listener may ask for another call, which adds to the calls.
  for (std::size_t index = 0; index < calls_.size(); ++index) {
    CallWork& call = *calls_[index];
    if (!call.ended) continue;  // its card's name is known only at its end
    bool running = call.writing;
    for (const SideWork* side : {&call.mic, &call.rec})
      running = running || side->state == SideWork::State::Live || side->state == SideWork::State::FromFile;
    tell(call, running ? CallState::Running : CallState::Waiting);
  }
}

// Repeats of the last state are swallowed, which lets tellStates run after every change. Done and
// Failed do not pass here: written emits them itself, when the call's work is already gone.
void Transcription::tell(CallWork& call, CallState state, const QString& why) {
  if (call.told == state) return;
  call.told = state;
  emit callStateChanged(CardPathOf(call.facts), state, why);
}

void Transcription::startAsked() {
  // One asked-for call at a time; written clears the flag and calls this again for the next.
  if (askedUnderWay_ || asked_.empty()) return;
  auto owned = std::make_unique<CallWork>();
  CallWork& call = *owned;
  call.facts = asked_.front();
  asked_.pop_front();
  // The recording is complete, so the call starts out as ended: finishIfDone may go on, and a
  // transcriber's good ending counts.
  call.ended = true;
  call.asked = true;
  call.told = CallState::Waiting;  // when it was asked for
  call.model = settings_.value(settings::transcriptsModel);
  call.language = settings_.value(settings::transcriptsLanguage);
  call.yourName = settings_.value(settings::transcriptsYourName);
  calls_.push_back(std::move(owned));
  askedUnderWay_ = true;
  // Asked for by the person: tried again even after the engine was found missing.
  unavailable_ = false;
  for (SideWork* side : {&call.mic, &call.rec}) queueFromFile(call, *side);
  emit transcribingChanged(transcribing());
  startWaiting();
  finishIfDone(call);
}

// The queue holds plain pointers. They stay good because only ended calls are queued, and such a
// call is erased only after both its sides are done or failed.
void Transcription::queueFromFile(CallWork& call, SideWork& side) {
  side.state = SideWork::State::Waiting;
  waiting_.emplace_back(&call, &side);
}

// Called whenever a place may have come free. Starting a side can itself find the engine missing,
// which ends the first loop and lets the second fail all that still waits; otherwise those calls
// would never finish.
void Transcription::startWaiting() {
  while (!waiting_.empty() && running() < MostRunning() && !unavailable_) {
    auto [call, side] = waiting_.front();
    // Removed before it is started: a failure there tells listeners, who may ask for another call
    // and so come back into this queue.
    waiting_.pop_front();
    startFromFile(*call, *side);
  }
  // With the engine gone, the files that wait are given up.
  while (!waiting_.empty() && unavailable_) {
    auto [call, side] = waiting_.front();
    waiting_.pop_front();
    failSide(*call, *side, Tr("no transcriber"));
  }
  tellStates();
}

void Transcription::startFromFile(CallWork& call, SideWork& side) {
  const bool mic = side.side == Side::Microphone;
  const QString file = mic ? call.facts.micFile : call.facts.recFile;
  // A negative time means that the side never got a byte. It is done with no segments, not failed,
  // so the other side alone can still give the status "done".
  if ((mic ? call.facts.micFirstBytesMs : call.facts.recFirstBytesMs) < 0) {
    // Nothing was said on a side that sent nothing.
    side.state = SideWork::State::Done;
    finishIfDone(call);
    return;
  }
  if (!startTranscriber(call, side)) return;
  side.state = SideWork::State::FromFile;
  const QString undecodable = mic ? Tr("the microphone file cannot be decoded") : Tr("the received file cannot be decoded");
  side.decoder = std::make_unique<ChildRun>();
  QString error;
  if (!side.decoder->start(DecoderCommand(call.facts.extension, file), error)) {
    log_(Tr("The file %1 cannot be decoded for its transcript: %2").arg(file, error));
    // No startWaiting here: this runs inside its loop, which sees the freed place by itself.
    failSide(call, side, error, undecodable);
    return;
  }
  // The decoder opens the file by its name and needs nothing on its standard input.
  side.decoder->closeInput();
  ChildRun* decoder = side.decoder.get();
  ChildRun* input = &side.transcriber->child();
  connect(decoder, &ChildRun::output, this, [decoder, input](const QByteArray& bytes) {
    input->feed(bytes.constData(), bytes.size());
    // Read on only as the transcriber takes it: a long call never sits in memory whole.
    if (input->pendingBytes() >= ChildRun::kMostPendingBytes / 2) decoder->setOutputPaused(true);
  });
  connect(input, &ChildRun::inputRoom, decoder, [decoder] { decoder->setOutputPaused(false); });
  connect(decoder, &ChildRun::ended, this, [this, &call, &side, file, undecodable](int waitStatus) {
    // A clean exit means that the whole file was decoded. Only the decoder goes; the side stays
    // FromFile until the transcriber, its input now closed, has given its last line.
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
      Drop(side.decoder);
      side.transcriber->closeInput();
      return;
    }
    // Put together before failSide, which lets go of the decoder whose last error line is used
    // here.
    const QString why = Tr("its decoder %1%2").arg(QString::fromStdString(DescribeEnding(waitStatus)),
                                                    side.decoder->lastErrorLine().isEmpty()
                                                        ? QString()
                                                        : QStringLiteral(": ") + side.decoder->lastErrorLine());
    log_(Tr("The file %1 cannot be decoded for its transcript: %2").arg(file, why));
    failSide(call, side, why, undecodable);
    startWaiting();
  });
}

// Called after each side settles and again at the call's end; it goes on once, when the call has
// ended, both sides are done or failed, and nothing is being written yet.
void Transcription::finishIfDone(CallWork& call) {
  if (!call.ended || call.writing) return;
  for (const SideWork* side : {&call.mic, &call.rec})
    if (side->state != SideWork::State::Done && side->state != SideWork::State::Failed) return;

  // Each side's times count from its first byte: the call's times from its start.
  auto shifted = [](std::vector<Segment> segments, std::int64_t firstBytesMs) {
    // With a first byte at 1500 ms, a segment from 2.0 to 3.5 s becomes 3.5 to 5.0 s. A side
    // without bytes has a negative time, taken as 0.
    const double offset = std::max<std::int64_t>(0, firstBytesMs) / 1000.0;
    for (Segment& segment : segments) {
      segment.start += offset;
      segment.end += offset;
    }
    return segments;
  };
  const std::vector<Line> lines =
      MergeSides(shifted(call.mic.segments, call.facts.micFirstBytesMs), shifted(call.rec.segments, call.facts.recFirstBytesMs),
                 LabelOf(call.yourName, Tr("You")), LabelOf(call.facts.conversation, Tr("Others")));
  const bool micDone = call.mic.state == SideWork::State::Done, recDone = call.rec.state == SideWork::State::Done;
  // One side done and one failed is "partial": its files are made from the good side, and the
  // card's error names the other.
  const QString status = micDone && recDone ? QStringLiteral("done")
                         : micDone || recDone ? QStringLiteral("partial")
                                              : QStringLiteral("failed");
  QStringList failures;
  for (const SideWork* side : {&call.mic, &call.rec})
    if (side->state == SideWork::State::Failed) failures << sideName(call, *side) + QStringLiteral(": ") + side->failure;
  auto either = [](const QString& first, const QString& second) { return first.isEmpty() ? second : first; };
  // The model is what a transcriber reported, the microphone's first, then the one set for the
  // call. The language has no such fallback and stays empty when neither side reported one.
  QJsonObject transcript{{"model", either(either(call.mic.last.model, call.rec.last.model), call.model)},
                         {"language", either(call.mic.last.language, call.rec.last.language)},
                         {"status", status},
                         {"speech_seconds", call.mic.last.speechSeconds + call.rec.last.speechSeconds}};
  if (!failures.isEmpty()) transcript.insert("error", failures.join(QStringLiteral("; ")));

  // Set before the job starts: it keeps finishIfDone from starting a second one and makes
  // tellStates count the call as running.
  call.writing = true;
  tell(call, CallState::Running);
  const QString cardPath = CardPathOf(call.facts);
  const bool withFiles = status != QLatin1String("failed");
  CallWork* work = &call;
  // The job works on copies. `work` is only carried through to filesMade and never read on the
  // pool's thread, where the call's data could be changing.
  files_.start([this, work, cardPath, lines, transcript, withFiles] {
    QStringList errors, names;
    const QString textFile = TranscriptTextPath(cardPath);
    // A failed call gets no files, but its card is still given the status and the errors.
    if (withFiles) {
      // Each file stands for itself: when one name is taken, the other file is still made and
      // listed.
      for (const auto& [path, bytes] : {std::pair{textFile, TranscriptText(lines)}, {WebVttPath(cardPath), WebVtt(lines)}}) {
        const QString error = CreateTranscriptFile(path, bytes);
        if (error.isEmpty())
          names << QFileInfo(path).fileName();
        else
          errors << error;
      }
    }
    // Queued back to this object's thread, which alone touches the calls and the card writer.
    QMetaObject::invokeMethod(this, [this, work, errors, names, textFile, transcript] {
      filesMade(work, errors, names, textFile, transcript);
    }, Qt::QueuedConnection);
  });
}

void Transcription::filesMade(CallWork* call, const QStringList& errors, const QStringList& names,
                              const QString& textFile, QJsonObject transcript) {
  transcript.insert("files", QJsonArray::fromStringList(names));
  auto change = [transcript](QJsonObject& card) { NoteTranscriptOnCard(card, transcript); };
  // Only the text file makes the transcript ready. If just the WebVTT file was made, the card
  // lists it, yet the call is told as failed.
  const QString made = names.contains(QFileInfo(textFile).fileName()) ? textFile : QString();
  auto done = [this, call, errors, made] { written(call, errors, made); };
  const QString cardPath = CardPathOf(call->facts);
  // `done` must be called in the end: until then the call stays under way, a new request for its
  // card is ignored, and the next asked-for call does not start.
  cardWriter_(cardPath, change, done);
}

void Transcription::written(CallWork* call, const QStringList& errors, const QString& textFile) {
  for (const QString& error : errors) log_(error);
  // Taken out before the call is erased below. A file that could not be made is the reason told
  // before a side's failure.
  const QString cardPath = CardPathOf(call->facts), conversation = call->facts.conversation;
  const QString failure = errors.isEmpty() ? call->failure : errors.constFirst();
  const bool asked = call->asked;
  const std::int32_t callId = call->facts.callId;
  // Gone before it is told of: the call may be asked for again at once.
  std::erase_if(calls_, [call](const std::unique_ptr<CallWork>& work) { return work.get() == call; });
  if (!textFile.isEmpty()) {
    log_(Tr("The transcript of call %1 is in %2").arg(callId).arg(textFile));
    emit transcriptReady(cardPath, conversation, textFile);
    emit callStateChanged(cardPath, CallState::Done, QString());
  } else {
    emit callStateChanged(cardPath, CallState::Failed, failure);
  }
  emit transcribingChanged(transcribing());
  // A call transcribed as it was recorded does not hold the asked-for place, so it must not free
  // it.
  if (!asked) return;
  askedUnderWay_ = false;
  startAsked();
}

// The object connects itself to the events when it is made and belongs to `parent`; with a null
// parent, the caller has to delete it.
Transcription* InstallTranscription(RecordingEvents& events, AppSettings& settings, Transcription::CardWriter cards,
                                    std::function<void(const QString&)> log, QObject* parent) {
  return new Transcription(settings, events, std::move(cards), std::move(log), parent);
}

}  // namespace transcripts
