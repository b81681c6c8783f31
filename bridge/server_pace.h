#pragma once
// When the bridge's event loop polls the sound server's connection. PulseAudio hands a record stream its
// data each time its sink renders (about every 10 ms), whatever fragment was asked for: polled at once, the
// bridge would wake that often for every stream. After a wake-up that read such small pieces of audio, the
// connection is left out of the poll for kQuiet, so that the next wake-up reads everything the server handed
// meanwhile, for all streams at once. Each piece still carries its age, so reading it later does not move
// it on the call's timeline.
//
// Everything else the loop waits for (the bus, the recorder's sockets, timers) stays immediate. A wake-up
// that read no audio (an event, an answer) or whole fragments (PipeWire honours them) starts no quiet, and
// there is none while the server owes answers, so a new stream, the answers while it starts and a server
// that already paces itself are as quick as before.
//
// What is read after a quiet came some time in it: an event (a stream that closed at the hang-up) is dated
// by the newest sound read before it, not by when it was read, so that a microphone is not recorded on
// past its close.
//
// Pure: the caller polls as told and says what the poll found.

#include <chrono>
#include <cstdint>
#include <optional>

class ServerPace {
 public:
  using Time = std::chrono::microseconds;  // on a steady clock
  static constexpr Time kQuiet = std::chrono::milliseconds(95);  // a little under a 100 ms fragment
  // A piece shorter than this (50 ms at 16 kHz) is a server that does not wait for the fragment.
  static constexpr std::int64_t kSmallPieceSamples = 800;
  static constexpr Time kAwaitLimit = std::chrono::milliseconds(500);

  struct Plan {
    bool withServer;  // the server's connection is in this poll
    int timeoutMs;    // how long the poll may wait; -1: no limit
    friend bool operator==(const Plan&, const Plan&) = default;
  };

  // The next poll, for a caller that may wait `callerTimeoutMs` (-1: no limit).
  Plan plan(Time now, int callerTimeoutMs) const;
  // What that poll (by that plan) found: whether the server's connection was ready.
  void polled(Time now, const Plan& plan, bool serverReady);
  // A piece of audio read from the server in this wake-up; `soundedUntil`: when its last sample was
  // captured, for a source (which the server hands on as it captures).
  void handed(std::int64_t samples, std::optional<Time> soundedUntil = std::nullopt);
  // Whether the server owes answers or timings (said again at each change): the quiet waits for them, but
  // for at most kAwaitLimit since the last change (a stream created paused gets its timing only once it runs).
  void setAnswersAwaited(bool awaited, Time now) {
    answersAwaited_ = awaited;
    awaitedSince_ = now;
  }
  // Whether any stream records: with none, nothing comes to gather, and an event is read at once.
  void setRecording(bool recording) { recording_ = recording; }
  // When what is being read now happened, at the latest: now, unless it came in a quiet; then when the
  // server had handed the newest capture read so far, or when the last wake-up had read everything.
  Time happenedAt(Time now) const;

 private:
  enum class State {
    Open,     // polled with everything else
    Reading,  // ready at the last poll: read on in this wake-up, without waiting
    Quiet,    // left out until quietUntil_, and not looked at since
  };
  bool quietAt(Time now) const {
    return state_ == State::Quiet && recording_ && now < quietUntil_ &&
           !(answersAwaited_ && now < awaitedSince_ + kAwaitLimit);
  }

  State state_ = State::Open;
  Time readSince_{};    // when this wake-up found the server ready
  Time quietUntil_{};
  bool smallPieces_ = false;  // this wake-up read audio in pieces shorter than a fragment
  bool answersAwaited_ = false;
  bool recording_ = true;
  Time awaitedSince_{};
  bool afterQuiet_ = false;   // this wake-up reads what came in a quiet
  Time readAllAt_{};          // when the last wake-up had read everything
  Time heardUntil_{};         // the newest capture read
};
