// When the bridge polls the sound server's connection: at once, except for a quiet stretch after a wake-up
// that read audio in small pieces, and never longer than its caller may wait.

#include "server_pace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// One step of a case: a poll with the server in it that found it ready or not, a poll without it, a piece
// of audio read, answers awaited or not; or what the pace must say: the plan for the next poll, or when
// what is read now happened.
struct Step {
  // `kind` says which call on the pace a step makes, and so which of the other fields count. Plans
  // and Happened check an answer; the other kinds feed the pace.
  enum Kind { Polled, Masked, Handed, Awaits, Records, Plans, Happened } kind = Polled;
  // Counted from the case's own zero and passed in by hand, so that no test sleeps or depends on a
  // real clock. Handed and Records steps leave it at zero, as their calls take no time.
  microseconds at{};
  bool flag = false;  // ready; answers awaited; recording
  std::int64_t samples = 0;
  std::optional<microseconds> soundedUntil;
  // As for poll(2): -1 waits without a limit, 0 returns at once.
  int callerTimeoutMs = -1;
  ServerPace::Plan plan{};
  microseconds happened{};
};

Step Make(Step::Kind kind, microseconds at = {}) {
  Step step;
  step.kind = kind;
  step.at = at;
  return step;
}
Step PolledAt(milliseconds at, bool ready) {
  Step step = Make(Step::Polled, at);
  step.flag = ready;
  return step;
}
// `at` is when the poll returned. Such a poll cannot tell whether the server had something, so
// RunCases reports it as not ready.
Step MaskedUntil(milliseconds at) { return Make(Step::Masked, at); }
// `soundedUntil` is when the piece's sound was captured, on the same time line as the steps; left
// out, the pace is handed a piece without a capture time.
Step Handed(std::int64_t samples, std::optional<milliseconds> soundedUntil = std::nullopt) {
  Step step = Make(Step::Handed);
  step.samples = samples;
  if (soundedUntil) step.soundedUntil = *soundedUntil;
  return step;
}
Step AwaitsAt(milliseconds at, bool awaited) {
  Step step = Make(Step::Awaits, at);
  step.flag = awaited;
  return step;
}
Step Records(bool recording) {
  Step step = Make(Step::Records);
  step.flag = recording;
  return step;
}
// Takes microseconds so that a case can ask just before a quiet ends, at 94.999 ms, where rounding
// matters.
Step PlansAt(microseconds at, int callerTimeoutMs, ServerPace::Plan plan) {
  Step step = Make(Step::Plans, at);
  step.callerTimeoutMs = callerTimeoutMs;
  step.plan = plan;
  return step;
}
Step PlansAt(milliseconds at, int callerTimeoutMs, ServerPace::Plan plan) {
  return PlansAt(microseconds(at), callerTimeoutMs, plan);
}
// `expected`: when what is read at `at` happened.
Step HappenedAt(milliseconds at, milliseconds expected) {
  Step step = Make(Step::Happened, at);
  step.happened = expected;
  return step;
}

// The steps run in order on one pace, so each expectation depends on the steps before it.
struct Case {
  std::string name;
  std::vector<Step> steps;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pace for each case, so that no quiet or awaited answer carries over. It counts as
    // recording from the start: the cases get their quiet without a Records(true) step.
    ServerPace pace;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::Polled:
          // The plan handed in is fixed, not the one an earlier Plans step got, so a case states
          // for itself which polls included the server.
          pace.polled(step.at, {true, 0}, step.flag);
          break;
        case Step::Masked:
          pace.polled(step.at, {false, 0}, false);
          break;
        case Step::Handed:
          pace.handed(step.samples, step.soundedUntil);
          break;
        case Step::Awaits:
          pace.setAnswersAwaited(step.flag, step.at);
          break;
        case Step::Records:
          pace.setRecording(step.flag);
          break;
        case Step::Happened:
          // Compared as counts of microseconds, so that a failure prints plain numbers. The checks
          // do not stop the case, and the step's index tells which one failed.
          EXPECT_EQ(pace.happenedAt(step.at).count(), step.happened.count()) << "step " << i;
          break;
        case Step::Plans: {
          const ServerPace::Plan plan = pace.plan(step.at, step.callerTimeoutMs);
          EXPECT_EQ(plan, step.plan) << "step " << i << ": got " << (plan.withServer ? "with" : "without")
                                     << " the server, " << plan.timeoutMs << " ms";
          break;
        }
      }
    }
  }
}

// At 16 samples per millisecond, 160 samples are 10 ms. One piece of this size in a wake-up is
// enough to start a quiet.
constexpr std::int64_t kTenMs = 160;        // what PulseAudio hands a stream as its sink renders
// Pieces of this size alone start no quiet: the server has already gathered the sound.
constexpr std::int64_t kFragment = 1600;    // the 100 ms asked for, as PipeWire hands it
// Fits only a caller that waits without a limit; with another timeout the expected plan repeats
// that timeout, as in {true, 250}.
constexpr ServerPace::Plan kAsCaller{true, -1};

// The quiet lasts until 95 ms after the poll that began the wake-up, not after the last read.
// While polls still find the server ready, the plan is to poll again with timeout 0; the quiet
// begins once one finds nothing. For a wake-up at 10 ms read out at 12, it ends at 105: 93 ms are
// left at 12 and 45 at 60, and a shorter caller's timeout wins.
TEST(ServerPace, PollsTheServerAtOnceExceptInTheQuietAfterSmallPieces) {
  // Rounding up matters at the end: with 0.001 ms left the wait is 1 ms, where 0 would make the
  // caller spin. Awaited answers suspend the quiet without moving its end: back at 2 ms, 93 are
  // left. They do so for half a second from the last change: awaited since 0, the quiet of the
  // wake-up at 450 is still held off at 480, but at 510 it applies with 35 ms left, until answers
  // are awaited anew at 520.
  const std::vector<Case> cases{
      {"nothing read yet: the caller's own poll",
       {PlansAt(milliseconds(0), -1, kAsCaller), PlansAt(milliseconds(5), 250, {true, 250}),
        PlansAt(milliseconds(5), 0, {true, 0})}},
      {"small pieces: read on without waiting, then quiet until 95 ms after the wake-up, as long as the caller "
       "may wait",
       {PolledAt(milliseconds(10), true), PlansAt(milliseconds(10), -1, {true, 0}), Handed(kTenMs),
        PolledAt(milliseconds(11), true), Handed(kTenMs), PlansAt(milliseconds(11), 40, {true, 0}),
        PolledAt(milliseconds(12), false), PlansAt(milliseconds(12), -1, {false, 93}),
        PlansAt(milliseconds(12), 20, {false, 20}), PlansAt(milliseconds(12), 0, {false, 0}),
        PlansAt(milliseconds(60), 250, {false, 45}), PlansAt(milliseconds(105), -1, kAsCaller),
        PlansAt(milliseconds(105), 30, {true, 30})}},
      {"the quiet's end rounded up, so that the poll does not wake just before it",
       {PolledAt(milliseconds(0), true), Handed(kTenMs), PolledAt(milliseconds(1), false),
        PlansAt(microseconds(2'500), -1, {false, 93}), PlansAt(microseconds(94'999), -1, {false, 1}),
        PlansAt(microseconds(95'000), -1, kAsCaller)}},
      {"whole fragments (a server that waits for them): no quiet",
       {PolledAt(milliseconds(0), true), Handed(kFragment), Handed(kFragment), PolledAt(milliseconds(1), false),
        PlansAt(milliseconds(1), -1, kAsCaller)}},
      {"one small piece among whole fragments: quiet", {PolledAt(milliseconds(0), true), Handed(kFragment),
                                                         Handed(kTenMs), PolledAt(milliseconds(1), false),
                                                         PlansAt(milliseconds(1), -1, {false, 94})}},
      {"no audio (an event, an answer): no quiet, so the next answer is read at once",
       {PolledAt(milliseconds(0), true), PolledAt(milliseconds(1), false), PlansAt(milliseconds(1), -1, kAsCaller),
        PolledAt(milliseconds(2), true), PlansAt(milliseconds(2), -1, {true, 0})}},
      {"a wake-up that read for longer than the quiet: polled at once after it",
       {PolledAt(milliseconds(0), true), Handed(kTenMs), PolledAt(milliseconds(96), true),
        PolledAt(milliseconds(97), false), PlansAt(milliseconds(97), -1, kAsCaller)}},
      {"a poll without the server changes nothing; after the quiet, the next wake-up starts afresh",
       {PolledAt(milliseconds(0), true), Handed(kTenMs), PolledAt(milliseconds(1), false),
        MaskedUntil(milliseconds(50)), PlansAt(milliseconds(50), -1, {false, 45}), MaskedUntil(milliseconds(95)),
        PolledAt(milliseconds(95), true), Handed(kFragment), PolledAt(milliseconds(96), false),
        PlansAt(milliseconds(96), -1, kAsCaller)}},
      {"while answers are awaited, no quiet; after them, the quiet goes on",
       {PolledAt(milliseconds(0), true), Handed(kTenMs), PolledAt(milliseconds(1), false), AwaitsAt(milliseconds(1), true),
        PlansAt(milliseconds(2), -1, kAsCaller), AwaitsAt(milliseconds(2), false), PlansAt(milliseconds(2), -1, {false, 93})}},
      {"the last stream closed in the quiet: nothing to gather, an event is read at once",
       {PolledAt(milliseconds(0), true), Handed(kTenMs), PolledAt(milliseconds(1), false),
        PlansAt(milliseconds(30), -1, {false, 65}), Records(false), PlansAt(milliseconds(30), -1, kAsCaller)}},
      {"answers awaited for longer than half a second since the last change: the quiet comes back",
       {AwaitsAt(milliseconds(0), true), PolledAt(milliseconds(450), true), Handed(kTenMs),
        PolledAt(milliseconds(451), false), PlansAt(milliseconds(480), -1, kAsCaller),
        PlansAt(milliseconds(510), -1, {false, 35}), AwaitsAt(milliseconds(520), true),
        PlansAt(milliseconds(530), -1, kAsCaller)}},
  };
  RunCases(cases);
}

// What is read after a quiet may have come at any moment of it, so the time of reading would date
// it too late. The pace answers with the latest moment it has evidence for: when the previous
// wake-up had read everything, or the newest capture handed over since, but not later than now.
TEST(ServerPace, WhatCameInAQuietIsDatedByTheNewestCaptureReadBeforeIt) {
  // In the third case the wake-up at 0 is read out at 2 and the next one comes at 95. A capture up
  // to 40 dates events at 40, an older one up to 30 does not move that back, and one up to 120 is
  // held to the present, 97. A poll that finds nothing, at 95 or 96 in the last two cases, ends
  // this dating, and what comes later counts as now.
  const std::vector<Case> cases{
      {"read at once: now", {PolledAt(milliseconds(10), true), HappenedAt(milliseconds(11), milliseconds(11))}},
      {"after a quiet, before any capture: when the last wake-up had read everything",
       {PolledAt(milliseconds(0), true), Handed(kTenMs, milliseconds(-5)), PolledAt(milliseconds(2), false),
        MaskedUntil(milliseconds(95)), PolledAt(milliseconds(95), true),
        HappenedAt(milliseconds(96), milliseconds(2))}},
      {"after a quiet: the newest capture read so far, never later than now",
       {PolledAt(milliseconds(0), true), Handed(kTenMs), PolledAt(milliseconds(2), false),
        MaskedUntil(milliseconds(95)), PolledAt(milliseconds(95), true), Handed(kTenMs, milliseconds(40)),
        HappenedAt(milliseconds(96), milliseconds(40)), Handed(kTenMs, milliseconds(30)),
        HappenedAt(milliseconds(96), milliseconds(40)), Handed(kTenMs, milliseconds(120)),
        HappenedAt(milliseconds(97), milliseconds(97))}},
      {"looked at after the quiet and nothing had come: what comes later is read at once, so now",
       {PolledAt(milliseconds(0), true), Handed(kTenMs), PolledAt(milliseconds(2), false),
        MaskedUntil(milliseconds(95)), PolledAt(milliseconds(95), false), PolledAt(milliseconds(5000), true),
        HappenedAt(milliseconds(5000), milliseconds(5000))}},
      {"once everything is read, now again",
       {PolledAt(milliseconds(0), true), Handed(kTenMs), PolledAt(milliseconds(2), false),
        MaskedUntil(milliseconds(95)), PolledAt(milliseconds(95), true), Handed(kTenMs, milliseconds(40)),
        PolledAt(milliseconds(96), false), HappenedAt(milliseconds(97), milliseconds(97))}},
  };
  RunCases(cases);
}

}  // namespace
