// The audio engine: push streams that play silently and pipe their PCM through encoder processes.
//
// Playback is silent by design (the recorder only encodes), so no sound device is opened: "playing" a
// stream just lets its data flow to its encoder as soon as it is pushed, unpaced.
//
// One engine thread serves every encoder with one epoll loop: the write side of each child's standard
// input (edge-triggered, so that a pipe with nothing to send costs nothing), the read sides of its standard
// output and error, and a process descriptor that turns readable when the child ends. The window's thread
// hands work over under the mutex and wakes the loop through an eventfd. A push that finds nothing of its
// stream's input with the engine thread writes it into the encoder's input itself, under the mutex, so
// that the block goes in the same wake-up as the read that brought it; only what the pipe does not take
// is left to the engine thread. Callbacks run on the engine thread with the mutex released.

#include "audio/bass.h"
#include "audio/encoder_process.h"
#include "audio/peak_meter.h"
#include "audio/unique_fd.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kFailed = DWORD(-1);
constexpr DWORD kDefaultStreamVolume = 10000;
constexpr DWORD kMaxChannels = 8;
constexpr DWORD BASS_SAMPLE_8BITS = 1;
constexpr DWORD BASS_SAMPLE_FLOAT = 0x100;
// While its stream is being freed, an encoder that takes no input for this long, or has not ended this
// long after its input was closed, is killed.
constexpr auto kFinishTimeout = std::chrono::seconds(10);
constexpr std::size_t kReadBlockBytes = 64 * 1024;
constexpr std::size_t kMaxPipeBytes = 1024 * 1024;  // the system's default bound on a pipe's size
constexpr int kEventsPerWait = 256;
constexpr std::size_t kErrorLinesReported = 5;
constexpr const char* kThreadName = "talvanne-audio";

thread_local std::string tStartError;

struct Stream;

struct Encoder {
  Encoder(Stream& owner, HENCODE encoderHandle, EncoderProcess child, ENCODEPROC* proc, void* user)
      : stream(owner), handle(encoderHandle), outputProc(proc), outputUser(user), process(std::move(child)) {}

  Stream& stream;
  const HENCODE handle;
  ENCODEPROC* const outputProc;
  void* const outputUser;

  // Engine thread only, once registered; but a push writes to `process.input` under the mutex while
  // nothing of the stream's input is with the engine thread (`sendScheduled` is false), and the engine
  // thread closes it only after marking the stream's input closed under the mutex.
  EncoderProcess process;
  std::vector<char> sending;  // taken over from the stream's queue, being written to the input
  std::size_t sendingOffset = 0;
  std::size_t headerBytesUnsent = 44;  // the header leads the byte sequence and is no backlog
  ErrorTail errorTail;
  bool finishing = false;  // its stream is being freed
  bool killed = false;
  bool reaped = false;
  Clock::time_point deadline;

  // Guarded by the engine's mutex.
  bool ended = false;  // the process has ended and been reaped
  std::string endingText;
  ENCODENOTIFYPROC* notifyProc = nullptr;
  void* notifyUser = nullptr;
  bool notified = false;
};

struct Stream {
  Stream(HSTREAM streamHandle, DWORD rate, DWORD channelCount)
      : handle(streamHandle), sampleRate(rate), channels(channelCount) {}

  const HSTREAM handle;
  const DWORD sampleRate;
  const DWORD channels;

  // Guarded by the engine's mutex.
  bool playing = false;
  bool freeing = false;
  bool finished = false;       // its free is complete: the engine thread no longer touches it
  bool inputClosed = false;    // its encoder takes no more input, so pushed data is discarded
  // The engine thread will come back for `queued` without being asked; while it holds input of the stream
  // that it has not written yet, this stays set.
  bool sendScheduled = false;
  std::vector<char> queued;
  PeakMeter meter;
  bool dither = false;
  std::uint32_t ditherState = 0x9E3779B9;
  std::unique_ptr<Encoder> encoder;
  std::atomic<std::uint64_t> backlog{0};  // also lowered by the engine thread as the encoder takes data
  // Set while a drain notification is armed, so that the engine thread takes the mutex for it only then.
  std::atomic<bool> drainArmed{false};
  // Guarded by the engine's mutex.
  DWORD drainMark = 0;
  DRAINPROC* drainProc = nullptr;
  void* drainUser = nullptr;
};

// What an epoll event is about: an encoder's address with the descriptor's role in its low bits.
enum Role : std::uint64_t { kWake = 0, kInput = 1, kOutput = 2, kErrors = 3, kExited = 4, kRoleMask = 7 };
static_assert(alignof(Encoder) > kRoleMask);

// Adds -1, 0 or +1 (the difference of two random bits) to each 16-bit little-endian sample that lies whole
// within `bytes`, the first of which begins at `offset` bytes into it; a sample split between two pushes
// keeps its value.
void AddDither(unsigned char* bytes, std::size_t length, std::size_t offset, std::uint32_t& state) {
  for (std::size_t i = offset; i + 1 < length; i += 2) {
    state ^= state << 13;  // xorshift32
    state ^= state >> 17;
    state ^= state << 5;
    const int noise = static_cast<int>(state & 1) - static_cast<int>((state >> 1) & 1);
    const int sample = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
    const int dithered = std::clamp(sample + noise, -32768, 32767);
    bytes[i] = static_cast<unsigned char>(dithered & 0xFF);
    bytes[i + 1] = static_cast<unsigned char>((dithered >> 8) & 0xFF);
  }
}

// Whether the stream's drain notification is due: its backlog is down to the mark, or its encoder takes no
// more input. Under the engine's mutex.
bool Drained(const Stream& stream) { return stream.backlog <= stream.drainMark || stream.inputClosed; }

DWORD AsDword(std::uint64_t count) { return static_cast<DWORD>(std::min<std::uint64_t>(count, kFailed - 1)); }

class Engine {
 public:
  static Engine* Start();

  HSTREAM CreateStream(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc);
  HENCODE StartEncoder(DWORD handle, const char* commandLine, ENCODEPROC* proc, void* user);
  BOOL Play(DWORD handle);
  DWORD Put(HSTREAM handle, const void* buffer, DWORD length);
  DWORD Level(DWORD handle);
  BOOL Free(HSTREAM handle);
  BOOL SetNotify(HENCODE handle, ENCODENOTIFYPROC* proc, void* user);
  std::string ErrorText(HENCODE handle);
  DWORD Backlog(HSTREAM handle);
  BOOL SetDither(HSTREAM handle, BOOL on);
  BOOL NotifyDrained(HSTREAM handle, DWORD lowMark, DRAINPROC* proc, void* user);

 private:
  Engine(UniqueFd poller, UniqueFd wake) : poller_(std::move(poller)), wake_(std::move(wake)) {}

  Stream* FindStream(DWORD handle);
  Encoder* FindEncoder(DWORD handle);
  DWORD NextHandle();
  void WakeLocked();
  void ScheduleSendLocked(Stream* stream);
  void WriteQueuedLocked(Stream& stream);
  bool Watch(Encoder& encoder, const UniqueFd& fd, Role role, std::uint32_t events);
  void Unwatch(UniqueFd& fd);

  // Engine thread.
  void Run();
  void TakeWork(bool woken);
  void Dispatch(const epoll_event& event);
  void Send(Encoder& encoder);
  void DiscardInput(Encoder& encoder);
  void DeliverDrained(Stream& stream);
  template <class Sink>
  bool ReadPipe(UniqueFd& pipe, Sink&& sink);
  bool ReadOutput(Encoder& encoder);
  bool ReadErrors(Encoder& encoder);
  void Reap(Encoder& encoder);
  void BeginFinish(Stream& stream);
  void Complete(Encoder& encoder);
  void DeliverNotification(Encoder& encoder);
  void KillOverdue();
  int MillisecondsToNextDeadline() const;
  void ReleaseCompleted();

  const UniqueFd poller_;
  const UniqueFd wake_;

  std::mutex mutex_;
  std::condition_variable freed_;
  std::unordered_map<DWORD, std::unique_ptr<Stream>> streams_;
  std::unordered_map<DWORD, Stream*> streamsByEncoder_;
  std::uint64_t lastHandle_ = 0;  // handles are never reused
  std::thread::id engineThread_;
  // Work handed to the engine thread.
  std::vector<Stream*> toSend_, toFinish_;
  std::vector<Encoder*> toNotify_;
  bool wakePending_ = false;

  // Engine thread only.
  std::vector<Stream*> sending_, finishingRequests_;
  std::vector<Encoder*> notifying_;
  std::vector<Encoder*> finishing_;   // encoders of streams being freed, not yet complete
  std::vector<Stream*> completed_;    // frees completed in this round of the loop
  std::vector<char> readBuffer_ = std::vector<char>(kReadBlockBytes);
};

std::mutex gStartMutex;
std::atomic<Engine*> gEngine{nullptr};
std::atomic<DWORD> gStreamVolume{kDefaultStreamVolume};

Engine* Engine::Start() {
  // A write into the pipe of an encoder that has died is handled by dropping that stream's input. (The
  // engine thread, the only writer, also blocks every signal; ignoring it keeps the program safe whatever
  // the mask.)
  IgnorePipeSignal();

  UniqueFd poller(epoll_create1(EPOLL_CLOEXEC));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!poller || !wake) return nullptr;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWake;
  if (epoll_ctl(poller.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return nullptr;

  // Never destroyed: the engine serves until the process ends.
  auto* engine = new Engine(std::move(poller), std::move(wake));
  // The engine thread takes no signals, so they reach the program's other threads and never interrupt it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread thread([engine] {
    pthread_setname_np(pthread_self(), kThreadName);  // told apart from the window's thread in /proc
    engine->Run();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  {
    std::lock_guard lock(engine->mutex_);
    engine->engineThread_ = thread.get_id();
  }
  thread.detach();
  return engine;
}

Stream* Engine::FindStream(DWORD handle) {
  const auto found = streams_.find(handle);
  return found == streams_.end() ? nullptr : found->second.get();
}

Encoder* Engine::FindEncoder(DWORD handle) {
  const auto found = streamsByEncoder_.find(handle);
  return found == streamsByEncoder_.end() ? nullptr : found->second->encoder.get();
}

DWORD Engine::NextHandle() {
  if (lastHandle_ >= kFailed - 1) return 0;
  return static_cast<DWORD>(++lastHandle_);
}

void Engine::WakeLocked() {
  if (wakePending_) return;
  wakePending_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

// Hands the stream's queued input to the engine thread.
void Engine::ScheduleSendLocked(Stream* stream) {
  stream->sendScheduled = true;
  toSend_.push_back(stream);
  WakeLocked();
}

bool Engine::Watch(Encoder& encoder, const UniqueFd& fd, Role role, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = reinterpret_cast<std::uintptr_t>(&encoder) | role;
  return epoll_ctl(poller_.get(), EPOLL_CTL_ADD, fd.get(), &event) == 0;
}

void Engine::Unwatch(UniqueFd& fd) {
  if (!fd) return;
  epoll_ctl(poller_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
  fd.reset();
}

HSTREAM Engine::CreateStream(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc) {
  if (proc != STREAMPROC_PUSH || freq == 0 || chans == 0 || chans > kMaxChannels ||
      (flags & (BASS_SAMPLE_8BITS | BASS_SAMPLE_FLOAT)) != 0)
    return 0;
  std::lock_guard lock(mutex_);
  const DWORD handle = NextHandle();
  if (handle != 0) streams_.emplace(handle, std::make_unique<Stream>(handle, freq, chans));
  return handle;
}

HENCODE Engine::StartEncoder(DWORD handle, const char* commandLine, ENCODEPROC* proc, void* user) {
  DWORD sampleRate = 0, channels = 0;
  {
    std::lock_guard lock(mutex_);
    const Stream* stream = FindStream(handle);
    if (!stream) {
      tStartError = "no such stream";
      return 0;
    }
    if (stream->encoder) {
      tStartError = "the stream has an encoder already";
      return 0;
    }
    sampleRate = stream->sampleRate;
    channels = stream->channels;
  }
  // Started without the mutex: spawning takes a while and the engine thread goes on meanwhile.
  std::optional<EncoderProcess> process =
      StartEncoderProcess(SplitCommandLine(commandLine ? commandLine : ""), tStartError);
  if (!process) return 0;
  const pid_t pid = process->pid;
  auto abandon = [pid](const char* why) {
    tStartError = why;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return HENCODE(0);
  };

  std::unique_lock lock(mutex_);
  Stream* stream = FindStream(handle);
  if (!stream || stream->encoder) return abandon("no such stream");
  const HENCODE encoderHandle = NextHandle();
  if (encoderHandle == 0) return abandon("out of handles");
  auto encoder = std::make_unique<Encoder>(*stream, encoderHandle, std::move(*process), proc, user);
  EncoderProcess& child = encoder->process;
  if (!Watch(*encoder, child.input, kInput, EPOLLOUT | EPOLLET) ||
      !Watch(*encoder, child.output, kOutput, EPOLLIN) || !Watch(*encoder, child.errors, kErrors, EPOLLIN) ||
      !Watch(*encoder, child.exited, kExited, EPOLLIN)) {
    const int error = errno;
    for (UniqueFd* fd : {&child.input, &child.output, &child.errors, &child.exited}) Unwatch(*fd);
    lock.unlock();
    return abandon(strerror(error));
  }
  // The header goes first; like the data already queued, it flows once the stream plays (or is freed).
  const std::array<char, 44> header = StreamingWaveHeader(sampleRate, channels);
  stream->queued.insert(stream->queued.begin(), header.begin(), header.end());
  stream->encoder = std::move(encoder);
  streamsByEncoder_.emplace(encoderHandle, stream);
  if (stream->playing) {
    ScheduleSendLocked(stream);
  }
  return encoderHandle;
}

BOOL Engine::Play(DWORD handle) {
  std::lock_guard lock(mutex_);
  Stream* stream = FindStream(handle);
  if (!stream) return 0;
  stream->playing = true;
  if (!stream->encoder) {
    // Played silently with nobody listening: nothing keeps it.
    stream->queued.clear();
    stream->backlog = 0;
  } else if (!stream->inputClosed && !stream->sendScheduled && !stream->queued.empty()) {
    ScheduleSendLocked(stream);
  }
  return 1;
}

DWORD Engine::Put(HSTREAM handle, const void* buffer, DWORD length) {
  std::lock_guard lock(mutex_);
  Stream* stream = FindStream(handle);
  if (!stream || (length > 0 && !buffer)) return kFailed;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const bool midSample = stream->meter.MidSample();  // the meter sees every push, discarded or not
  stream->meter.Add(bytes, length, Clock::now());
  const bool discarded = stream->encoder ? stream->inputClosed : stream->playing;
  if (length == 0 || discarded) return AsDword(stream->backlog);
  const std::size_t queuedBefore = stream->queued.size();
  stream->queued.insert(stream->queued.end(), bytes, bytes + length);
  if (stream->dither)
    AddDither(reinterpret_cast<unsigned char*>(stream->queued.data() + queuedBefore), length, midSample ? 1 : 0,
              stream->ditherState);
  stream->backlog += length;
  if (stream->encoder && stream->playing && !stream->sendScheduled) {
    // The engine thread holds none of this stream's input, so its queue is this push alone: it goes into
    // the pipe from here, with no wake-up of the engine thread. (Handing it over instead while that thread
    // is awake anyway costs more CPU in all and raised the latency at 500 recordings on 2 cores.)
    WriteQueuedLocked(*stream);
    if (!stream->queued.empty()) ScheduleSendLocked(stream);
  }
  return AsDword(stream->backlog);
}

// Writes as much of the stream's queue as its encoder's pipe takes now, without blocking. What is left (a
// full pipe, or an error, which the engine thread's next write meets and handles) stays queued in order.
void Engine::WriteQueuedLocked(Stream& stream) {
  ssize_t written;
  do written = ::write(stream.encoder->process.input.get(), stream.queued.data(), stream.queued.size());
  while (written < 0 && errno == EINTR);
  if (written <= 0) return;
  stream.backlog -= static_cast<std::uint64_t>(written);
  if (static_cast<std::size_t>(written) == stream.queued.size())
    stream.queued.clear();
  else
    stream.queued.erase(stream.queued.begin(), stream.queued.begin() + written);
}

DWORD Engine::Level(DWORD handle) {
  std::lock_guard lock(mutex_);
  const Stream* stream = FindStream(handle);
  return stream ? stream->meter.Read(Clock::now()) : kFailed;
}

DWORD Engine::Backlog(HSTREAM handle) {
  std::lock_guard lock(mutex_);
  const Stream* stream = FindStream(handle);
  return stream ? AsDword(stream->backlog) : kFailed;
}

BOOL Engine::SetDither(HSTREAM handle, BOOL on) {
  std::lock_guard lock(mutex_);
  Stream* stream = FindStream(handle);
  if (!stream) return 0;
  stream->dither = on != 0;
  return 1;
}

BOOL Engine::NotifyDrained(HSTREAM handle, DWORD lowMark, DRAINPROC* proc, void* user) {
  std::lock_guard lock(mutex_);
  Stream* stream = FindStream(handle);
  if (!stream || !proc) return 0;
  stream->drainMark = lowMark;
  stream->drainProc = proc;
  stream->drainUser = user;
  stream->drainArmed = true;
  // Read after arming: either this sees the engine thread's last lowering, or the engine thread sees the
  // notification armed (both atomics are sequentially consistent).
  if (Drained(*stream)) {
    stream->drainArmed = false;
    stream->drainProc = nullptr;
    return 0;
  }
  return 1;
}

BOOL Engine::Free(HSTREAM handle) {
  std::unique_ptr<Stream> stream;
  std::unique_lock lock(mutex_);
  // From a callback this would wait for itself.
  if (std::this_thread::get_id() == engineThread_) return 0;
  const auto found = streams_.find(handle);
  if (found == streams_.end()) return 0;
  stream = std::move(found->second);
  streams_.erase(found);
  if (!stream->encoder) return 1;
  streamsByEncoder_.erase(stream->encoder->handle);
  stream->freeing = true;
  toFinish_.push_back(stream.get());
  WakeLocked();
  freed_.wait(lock, [&] { return stream->finished; });
  return 1;
}

BOOL Engine::SetNotify(HENCODE handle, ENCODENOTIFYPROC* proc, void* user) {
  std::lock_guard lock(mutex_);
  Encoder* encoder = FindEncoder(handle);
  if (!encoder) return 0;
  encoder->notifyProc = proc;
  encoder->notifyUser = user;
  if (proc && encoder->ended && !encoder->notified) {
    toNotify_.push_back(encoder);
    WakeLocked();
  }
  return 1;
}

std::string Engine::ErrorText(HENCODE handle) {
  std::lock_guard lock(mutex_);
  const Encoder* encoder = FindEncoder(handle);
  return encoder && encoder->ended ? encoder->endingText : std::string();
}

// ---- The engine thread ----

void Engine::Run() {
  std::vector<epoll_event> events(kEventsPerWait);
  while (true) {
    const int count = epoll_wait(poller_.get(), events.data(), kEventsPerWait, MillisecondsToNextDeadline());
    // Work is handed over only with a wake-up, so a round woken by encoders alone skips the mutex.
    const bool woken = std::any_of(events.begin(), events.begin() + std::max(count, 0),
                                   [](const epoll_event& event) { return event.data.u64 == kWake; });
    TakeWork(woken);
    for (int i = 0; i < count; ++i) Dispatch(events[i]);
    for (Stream* stream : sending_) Send(*stream->encoder);
    for (Stream* stream : finishingRequests_) BeginFinish(*stream);
    for (Encoder* encoder : notifying_) DeliverNotification(*encoder);
    KillOverdue();
    ReleaseCompleted();
  }
}

void Engine::TakeWork(bool woken) {
  sending_.clear();
  finishingRequests_.clear();
  notifying_.clear();
  if (!woken) return;
  std::uint64_t wakes;
  [[maybe_unused]] const ssize_t read = ::read(wake_.get(), &wakes, sizeof wakes);
  std::lock_guard lock(mutex_);
  wakePending_ = false;
  sending_.swap(toSend_);
  finishingRequests_.swap(toFinish_);
  notifying_.swap(toNotify_);
}

void Engine::Dispatch(const epoll_event& event) {
  const std::uint64_t role = event.data.u64 & kRoleMask;
  if (role == kWake) return;
  auto& encoder = *reinterpret_cast<Encoder*>(event.data.u64 & ~std::uint64_t(kRoleMask));
  if (encoder.reaped) return;  // ended earlier in this round
  switch (role) {
    case kInput:
      Send(encoder);
      break;
    case kOutput:
      ReadOutput(encoder);
      break;
    case kErrors:
      ReadErrors(encoder);
      break;
    case kExited:
      Reap(encoder);
      break;
  }
}

// Writes what the stream has queued until the pipe is full (its next edge resumes) or the queue is empty.
void Engine::Send(Encoder& encoder) {
  Stream& stream = encoder.stream;
  while (encoder.process.input) {
    if (encoder.sendingOffset == encoder.sending.size()) {
      encoder.sending.clear();
      encoder.sendingOffset = 0;
      bool endOfInput = false;
      {
        std::lock_guard lock(mutex_);
        // Swapping hands the emptied buffer back to the queue, so steady pushing allocates nothing.
        if (stream.playing || stream.freeing) encoder.sending.swap(stream.queued);
        if (encoder.sending.empty()) {
          stream.sendScheduled = false;
          endOfInput = stream.freeing;
        }
      }
      if (encoder.sending.empty()) {
        if (endOfInput) {
          Unwatch(encoder.process.input);
          encoder.deadline = Clock::now() + kFinishTimeout;
        }
        return;
      }
    }
    const ssize_t written = ::write(encoder.process.input.get(), encoder.sending.data() + encoder.sendingOffset,
                                    encoder.sending.size() - encoder.sendingOffset);
    if (written > 0) {
      const std::size_t header = std::min<std::size_t>(encoder.headerBytesUnsent, written);
      encoder.headerBytesUnsent -= header;
      stream.backlog -= written - header;
      encoder.sendingOffset += written;
      if (stream.drainArmed) DeliverDrained(stream);
      if (encoder.finishing) encoder.deadline = Clock::now() + kFinishTimeout;
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && errno == EAGAIN) {
      return;
    } else {
      DiscardInput(encoder);  // EPIPE: nobody reads it any more
    }
  }
}

void Engine::DiscardInput(Encoder& encoder) {
  encoder.sending.clear();
  encoder.sendingOffset = 0;
  Stream& stream = encoder.stream;
  {
    std::lock_guard lock(mutex_);
    stream.inputClosed = true;  // before the descriptor closes: no push writes to it from now on
    stream.sendScheduled = false;
    std::vector<char>().swap(stream.queued);
    stream.backlog = 0;
  }
  Unwatch(encoder.process.input);
  if (stream.drainArmed) DeliverDrained(stream);
}

// Calls the stream's drain notification if it is armed and its mark is reached; never for a stream being
// freed, whose free waits for this thread's round to end.
void Engine::DeliverDrained(Stream& stream) {
  DRAINPROC* proc;
  void* user;
  {
    std::lock_guard lock(mutex_);
    if (!stream.drainArmed || stream.freeing || !Drained(stream)) return;
    stream.drainArmed = false;
    proc = std::exchange(stream.drainProc, nullptr);
    user = stream.drainUser;
  }
  proc(stream.handle, user);
}

// One block per event, so that a busy encoder cannot starve the others; false once nothing more can be
// read now (the end of the pipe, or nothing ready yet).
template <class Sink>
bool Engine::ReadPipe(UniqueFd& pipe, Sink&& sink) {
  const ssize_t got = ::read(pipe.get(), readBuffer_.data(), readBuffer_.size());
  if (got > 0) {
    sink(static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  Unwatch(pipe);
  return false;
}

bool Engine::ReadOutput(Encoder& encoder) {
  return ReadPipe(encoder.process.output, [&](std::size_t got) {
    if (encoder.outputProc)
      encoder.outputProc(encoder.handle, encoder.stream.handle, readBuffer_.data(), static_cast<DWORD>(got),
                         encoder.outputUser);
  });
}

bool Engine::ReadErrors(Encoder& encoder) {
  return ReadPipe(encoder.process.errors, [&](std::size_t got) { encoder.errorTail.Append(readBuffer_.data(), got); });
}

void Engine::Reap(Encoder& encoder) {
  int status = 0;
  pid_t reaped;
  do reaped = ::waitpid(encoder.process.pid, &status, 0);
  while (reaped < 0 && errno == EINTR);
  Unwatch(encoder.process.exited);
  encoder.reaped = true;
  // Everything the process wrote is in its pipes now. They are closed once read empty (and read no
  // further than any pipe holds) rather than at their end, which a helper process it left behind could
  // hold off for ever.
  for (std::size_t read = 0; read < kMaxPipeBytes && encoder.process.output && ReadOutput(encoder);)
    read += kReadBlockBytes;
  Unwatch(encoder.process.output);
  for (std::size_t read = 0; read < kMaxPipeBytes && encoder.process.errors && ReadErrors(encoder);)
    read += kReadBlockBytes;
  Unwatch(encoder.process.errors);
  DiscardInput(encoder);

  std::string text = reaped > 0 ? DescribeEnding(status) : "ended, its exit status unknown";
  const std::vector<std::string> lines = encoder.errorTail.LastLines(kErrorLinesReported);
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? ": " : " | ") + lines[i];
  {
    std::lock_guard lock(mutex_);
    encoder.ended = true;
    encoder.endingText = std::move(text);
  }
  if (encoder.finishing)
    Complete(encoder);
  else
    DeliverNotification(encoder);
}

void Engine::BeginFinish(Stream& stream) {
  Encoder& encoder = *stream.encoder;
  if (encoder.reaped) {
    completed_.push_back(&stream);
    return;
  }
  encoder.finishing = true;
  encoder.deadline = Clock::now() + kFinishTimeout;
  finishing_.push_back(&encoder);
  Send(encoder);  // all that is queued, then the end of the input
}

void Engine::Complete(Encoder& encoder) {
  std::erase(finishing_, &encoder);
  completed_.push_back(&encoder.stream);
}

void Engine::DeliverNotification(Encoder& encoder) {
  ENCODENOTIFYPROC* proc;
  void* user;
  {
    std::lock_guard lock(mutex_);
    if (encoder.stream.freeing || encoder.notified || !encoder.notifyProc) return;
    encoder.notified = true;
    proc = encoder.notifyProc;
    user = encoder.notifyUser;
  }
  proc(encoder.handle, BASS_ENCODE_NOTIFY_ENCODER, user);
}

void Engine::KillOverdue() {
  const Clock::time_point now = Clock::now();
  for (Encoder* encoder : finishing_) {
    if (encoder->killed || now < encoder->deadline) continue;
    encoder->killed = true;
    DiscardInput(*encoder);
    // The whole group, so that helpers it started go too; the process itself in case it left the group.
    ::kill(-encoder->process.pid, SIGKILL);
    ::kill(encoder->process.pid, SIGKILL);
  }
}

int Engine::MillisecondsToNextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Encoder* encoder : finishing_)
    if (!encoder->killed && (!next || encoder->deadline < *next)) next = encoder->deadline;
  if (!next) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
}

void Engine::ReleaseCompleted() {
  if (completed_.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (Stream* stream : completed_) stream->finished = true;
  }
  completed_.clear();
  freed_.notify_all();
}

Engine* Running() { return gEngine.load(std::memory_order_acquire); }

}  // namespace

BOOL BASS_Init(int, DWORD, DWORD, void*, const void*) {
  std::lock_guard lock(gStartMutex);
  if (Running()) return 0;  // started already
  Engine* engine = Engine::Start();
  gEngine.store(engine, std::memory_order_release);
  return engine ? 1 : 0;
}

BOOL BASS_SetConfig(DWORD option, DWORD value) {
  // Kept for the record only: nothing is ever played aloud.
  if (option != BASS_CONFIG_GVOL_STREAM || value > kDefaultStreamVolume) return 0;
  gStreamVolume = value;
  return 1;
}

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void*) {
  Engine* engine = Running();
  return engine ? engine->CreateStream(freq, chans, flags, proc) : 0;
}

HENCODE BASS_Encode_Start(DWORD handle, const char* cmdline, DWORD, ENCODEPROC* proc, void* user) {
  Engine* engine = Running();
  if (!engine) {
    tStartError = "no such stream";
    return 0;
  }
  return engine->StartEncoder(handle, cmdline, proc, user);
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL) {
  Engine* engine = Running();
  return engine ? engine->Play(handle) : 0;
}

DWORD BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length) {
  Engine* engine = Running();
  return engine ? engine->Put(handle, buffer, length) : kFailed;
}

DWORD BASS_ChannelGetLevel(DWORD handle) {
  Engine* engine = Running();
  return engine ? engine->Level(handle) : kFailed;
}

BOOL BASS_StreamFree(HSTREAM handle) {
  Engine* engine = Running();
  return engine ? engine->Free(handle) : 0;
}

std::string BASS_Encode_GetStartError() { return tStartError; }

BOOL BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC* proc, void* user) {
  Engine* engine = Running();
  return engine ? engine->SetNotify(handle, proc, user) : 0;
}

std::string BASS_Encode_GetErrorText(HENCODE handle) {
  Engine* engine = Running();
  return engine ? engine->ErrorText(handle) : std::string();
}

DWORD BASS_StreamGetBacklog(HSTREAM handle) {
  Engine* engine = Running();
  return engine ? engine->Backlog(handle) : kFailed;
}

BOOL BASS_StreamSetDither(HSTREAM handle, BOOL on) {
  Engine* engine = Running();
  return engine ? engine->SetDither(handle, on) : 0;
}

BOOL BASS_StreamNotifyDrained(HSTREAM handle, DWORD lowMark, DRAINPROC* proc, void* user) {
  Engine* engine = Running();
  return engine ? engine->NotifyDrained(handle, lowMark, proc, user) : 0;
}
