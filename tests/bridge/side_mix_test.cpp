// One side's mix on the bridge's clock: delayed, gap-free, as long as it is read, and aligned to the clock.

#include "side_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kBlock = 320;  // 20 ms

// A ramp so that every sample says where it came from: sample i of the input is value (start + i) % 30000.
std::vector<std::int16_t> Ramp(std::int64_t start, std::int64_t n) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) samples[std::size_t(i)] = std::int16_t(1 + (start + i) % 30000);
  return samples;
}

std::vector<std::int16_t> Take(SideMix& mix, std::int64_t now, std::int64_t n = kBlock) {
  std::vector<std::int16_t> block(static_cast<std::size_t>(n));
  mix.take(block, now);
  return block;
}

TEST(SideMix, AStreamDeliveredOnTimeComesOutWholeAndInOrder) {
  const std::int64_t t0 = 1'000'000;
  SideMix mix(t0);
  std::vector<std::int16_t> out;
  std::int64_t delivered = 0;
  // Blocks arrive every 20 ms with some jitter; the reader reads every 20 ms.
  for (std::int64_t step = 1; step <= 200; ++step) {
    const std::int64_t now = t0 + step * kBlock;
    const std::int64_t jitter = (step * 37) % 150;
    mix.add(1, Ramp(delivered, kBlock), now + jitter);
    delivered += kBlock;
    const auto block = Take(mix, now + 5);
    out.insert(out.end(), block.begin(), block.end());
  }
  // Leading silence up to the first data, then the ramp without a gap or a repeat.
  const auto first = std::find_if(out.begin(), out.end(), [](std::int16_t v) { return v != 0; });
  ASSERT_NE(first, out.end());
  EXPECT_LE(first - out.begin(), SideMix::kDelay + kBlock);
  for (auto it = first; it != out.end(); ++it) ASSERT_EQ(*it, std::int16_t(1 + (it - first) % 30000)) << it - first;
  EXPECT_EQ(out.size(), std::size_t(200 * kBlock)) << "as long as it was read";
}

TEST(SideMix, NothingDeliveredIsSilenceOfTheFullLength) {
  SideMix mix(0);
  for (std::int64_t step = 1; step <= 10; ++step) {
    const auto block = Take(mix, step * kBlock);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), kBlock);
  }
}

TEST(SideMix, AGapIsSilenceAndWhatFollowsKeepsItsPlaceOnTheClock) {
  SideMix mix(0);
  std::vector<std::int16_t> out;
  for (std::int64_t step = 1; step <= 100; ++step) {
    const std::int64_t now = step * kBlock;
    // The input pauses from step 30 to 49 (400 ms, a stream that moved) and then goes on.
    if (step < 30 || step >= 50) mix.add(1, std::vector<std::int16_t>(kBlock, 1000), now);
    const auto block = Take(mix, now);
    out.insert(out.end(), block.begin(), block.end());
  }
  // Silence stands where the input paused, delayed as everything is; the sound is back 20 steps later.
  const auto at = [&](std::int64_t step) { return out[std::size_t(step * kBlock + kBlock / 2)]; };
  EXPECT_EQ(at(20), 1000);
  EXPECT_EQ(at(40), 0);
  EXPECT_EQ(at(60), 1000);
  const auto sounding = std::count(out.begin(), out.end(), 1000);
  EXPECT_NEAR(double(sounding), double(80 * kBlock), double(2 * kBlock + SideMix::kDelay));
}

TEST(SideMix, TwoInputsAreAddedAndClipped) {
  SideMix mix(0);
  for (std::int64_t step = 1; step <= 20; ++step) {
    mix.add(1, std::vector<std::int16_t>(kBlock, 20000), step * kBlock);
    mix.add(2, std::vector<std::int16_t>(kBlock, step < 10 ? -5000 : 20000), step * kBlock);
    const auto block = Take(mix, step * kBlock);
    if (step == 8) {
      EXPECT_EQ(block[kBlock / 2], 15000);
    }
    if (step == 18) {
      EXPECT_EQ(block[kBlock / 2], 32767);
    }
  }
}

TEST(SideMix, ABurstAheadOfTheClockIsCutSoTheSideStaysAligned) {
  SideMix mix(0);
  std::int64_t now = 0;
  for (int step = 0; step < 10; ++step) Take(mix, now += kBlock);
  // Two seconds arrive at once (an idle server that rendered a long block): only what fits between what
  // was read and the clock is kept, so that what comes after it is not late.
  mix.add(1, std::vector<std::int16_t>(32000, 1000), now);
  std::int64_t sounding = 0;
  for (int step = 0; step < 200; ++step) {
    const auto block = Take(mix, now += kBlock);
    sounding += std::count(block.begin(), block.end(), 1000);
  }
  EXPECT_LE(sounding, SideMix::kDelay + SideMix::kAhead + kBlock);
  // The same input goes on in real time: it comes out as late as before the burst, not behind it.
  mix.add(1, std::vector<std::int16_t>(kBlock, 2000), now += kBlock);
  std::int64_t waited = 0;
  for (std::vector<std::int16_t> block; std::count(block.begin(), block.end(), 2000) == 0; waited += kBlock)
    block = Take(mix, now += kBlock);
  EXPECT_LE(waited, SideMix::kDelay + kBlock);
}

TEST(SideMix, AfterAPauseInReadingItStartsAgainAtTheClock) {
  SideMix mix(0);
  std::int64_t now = 0;
  for (int step = 0; step < 10; ++step) {
    now += kBlock;
    mix.add(1, Ramp(now, kBlock), now);
    Take(mix, now);
  }
  // On hold for ten seconds: the input goes on, nobody reads.
  for (int step = 0; step < 500; ++step) {
    now += kBlock;
    mix.add(1, Ramp(now, kBlock), now);
  }
  // The first block after the hold is from a moment ago, not from before the hold.
  const auto block = Take(mix, now);
  // Position p holds ramp value 1 + (p + kBlock) % 30000 (each block was placed ending at its clock).
  const std::int16_t expected = std::int16_t(1 + (now - SideMix::kDelay) % 30000);
  EXPECT_NEAR(block[0], expected, kBlock);
}

// A reader that follows the mix: every block that is ready by `now`.
std::vector<std::int16_t> TakeReady(SideMix& mix, std::int64_t now) {
  std::vector<std::int16_t> out;
  std::vector<std::int16_t> block(static_cast<std::size_t>(kBlock));
  while (mix.canTake(kBlock, now)) {
    mix.take(block, now);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Fragments of 100 ms placed by the server's timing, which jitters by a few milliseconds: the ramp comes out
// without a gap or a repeat, at the place its timing says.
TEST(SideMix, TimedFragmentsThatJitterFollowOnWithoutAGapAtTheirPlace) {
  const std::int64_t t0 = 1'000'000, fragment = 1600;
  SideMix mix(t0);
  std::vector<std::int16_t> out;
  for (std::int64_t k = 0; k < 30; ++k) {
    const std::int64_t start = t0 + 800 + k * fragment;
    const std::int64_t jitter = (k * 53) % 97 - 48;  // within 3 ms
    mix.add(1, Ramp(k * fragment, fragment), start + fragment + 80, start + jitter);
    const auto got = TakeReady(mix, start + fragment + 80);
    out.insert(out.end(), got.begin(), got.end());
  }
  const auto first = std::find_if(out.begin(), out.end(), [](std::int16_t v) { return v != 0; });
  ASSERT_NE(first, out.end());
  EXPECT_NEAR(double(first - out.begin()), 800.0, 48.0) << "where the first timing put it";
  for (auto it = first; it != out.end(); ++it) ASSERT_EQ(*it, std::int16_t(1 + (it - first) % 30000)) << it - first;
}

// A stream whose timing is off for a while (one fragment dated by a timing update that came late; a latency
// report that changes in the middle of a call while the sound does not move, as a browser's on PipeWire),
// Each fragment's timing jitters by up to a millisecond around its truth. The side stands within 6 ms of
// its sound throughout.
struct TimingCase {
  const char* label;
  std::int64_t offFrom, offUntil, off;  // the timing of these fragments is `off` from their truth (samples)
};

class SideMixTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(SideMixTiming, ASideStaysWithin6MsOfItsSoundWhateverItsTimingSays) {
  const TimingCase& c = GetParam();
  const std::int64_t t0 = 1'000'000, fragment = 1600;
  constexpr std::int64_t kFragments = 18;  // the ramp's values stay unique
  const auto truthOf = [&](std::int64_t k) { return 800 + k * fragment; };
  SideMix mix(t0);
  std::vector<std::int16_t> out;
  for (std::int64_t k = 0; k < kFragments; ++k) {
    const std::int64_t truth = t0 + truthOf(k);
    const std::int64_t timing = truth + (k >= c.offFrom && k < c.offUntil ? c.off : (k * 37) % 33 - 16);
    mix.add(1, Ramp(k * fragment, fragment), truth + fragment + 80, timing);
    const auto got = TakeReady(mix, truth + fragment + 80);
    out.insert(out.end(), got.begin(), got.end());
  }
  for (std::int64_t k = 1; k < kFragments - 1; ++k) {
    const auto value = std::int16_t(1 + (k * fragment) % 30000);  // the fragment's first sample
    const auto at = std::find(out.begin(), out.end(), value);
    ASSERT_NE(at, out.end()) << c.label << ": fragment " << k;
    EXPECT_NEAR(double(at - out.begin()), double(truthOf(k)), 96.0) << c.label << ": fragment " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SideMixTiming,
    testing::Values(TimingCase{"one fragment dated 35 ms late", 8, 9, 560},
                    TimingCase{"one fragment dated 50 ms early", 8, 9, -800},
                    TimingCase{"the latency report 35 ms higher from the middle on", 8, 1000, 560},
                    TimingCase{"the latency report 40 ms lower from the middle on", 8, 1000, -640}),
    [](const testing::TestParamInfo<TimingCase>& info) {
      std::string name;
      for (const char* c = info.param.label; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

// A stream whose first sound the server hands out late and at once, in small pieces, before it has a
// timing for it (PulseAudio's microphone over an idle sink: 95 ms in 5 ms pieces): each piece is dated by
// its arrival, as if it ended when it came, so they stack up after one another, and the stream stands 90 ms
// late. Once the server's timing comes (100 ms fragments), the side stands within 6 ms of its sound.
TEST(SideMix, AStreamPlacedByItsArrivalMovesToWhereItsTimingSays) {
  const std::int64_t t0 = 1'000'000, fragment = 1600, piece = 80, burst = 19 * piece;
  SideMix mix(t0);
  std::vector<std::int16_t> out;
  // Sample i of the stream sounded at t0 + 800 + i.
  const std::int64_t came = t0 + 800 + burst + 80;
  for (std::int64_t i = 0; i < burst; i += piece) mix.add(1, Ramp(i, piece), came, came - piece, true);
  const auto first = TakeReady(mix, came);
  out.insert(out.end(), first.begin(), first.end());
  constexpr std::int64_t kFragments = 15;  // the ramp's values stay unique
  for (std::int64_t k = 0; k < kFragments; ++k) {
    const std::int64_t truth = t0 + 800 + burst + k * fragment;
    mix.add(1, Ramp(burst + k * fragment, fragment), truth + fragment + 80, truth + (k * 37) % 33 - 16);
    const auto got = TakeReady(mix, truth + fragment + 80);
    out.insert(out.end(), got.begin(), got.end());
  }
  // From the fourth fragment on: three timings came.
  for (std::int64_t k = 3; k < kFragments - 1; ++k) {
    const auto value = std::int16_t(1 + (burst + k * fragment) % 30000);  // the fragment's first sample
    const auto at = std::find(out.begin(), out.end(), value);
    ASSERT_NE(at, out.end()) << "fragment " << k;
    EXPECT_NEAR(double(at - out.begin()), double(800 + burst + k * fragment), 96.0) << "fragment " << k;
  }
}

// What each case delivers, when, and what the reader that follows the mix gets of it.
struct WaitCase {
  const char* label;
  std::int64_t lateBy;        // the burst's data is this old when it comes (samples)
  bool deliveredBefore;       // the input delivered (on time) before the burst: the reader waits for it
  bool landsWhereItBelongs;   // the burst comes out at its own place, not lost
};

class SideMixWaits : public testing::TestWithParam<WaitCase> {};

// A server that hands out late fragments in bursts: a reader waits for an input that delivers and is
// behind, up to kMaxDelay, and the burst lands where it belongs; beyond the bound it is lost, and an input
// that never delivered is not waited for.
TEST_P(SideMixWaits, ALateBurstIsWaitedForUpToTheBound) {
  const WaitCase& c = GetParam();
  const std::int64_t t0 = 0;
  SideMix mix(t0);
  std::int64_t now = t0;
  std::vector<std::int16_t> out;
  // One second of an on-time input (or nothing), then it is behind: the next second comes late, at once.
  const std::int64_t second = SideMix::kRate;
  if (c.deliveredBefore)
    for (std::int64_t k = 0; k < 10; ++k) {
      now += 1600;
      mix.add(1, std::vector<std::int16_t>(1600, 100), now, now - 1600);
      const auto got = TakeReady(mix, now);
      out.insert(out.end(), got.begin(), got.end());
    }
  else
    now += second;
  const std::int64_t burstAt = now;
  for (std::int64_t waited = 0; waited < c.lateBy; waited += kBlock) {
    now += kBlock;
    const auto got = TakeReady(mix, now);
    out.insert(out.end(), got.begin(), got.end());
  }
  mix.add(1, std::vector<std::int16_t>(std::size_t(second), 2000), now, burstAt);
  const auto got = TakeReady(mix, now);
  out.insert(out.end(), got.begin(), got.end());
  const auto value = [&](std::int64_t at) { return at - t0 < std::int64_t(out.size()) ? out[std::size_t(at - t0)] : -1; };
  const std::int64_t middle = burstAt + second / 2;
  if (c.landsWhereItBelongs) {
    EXPECT_EQ(value(burstAt + 10), 2000);
    EXPECT_EQ(value(middle), 2000);
  } else {
    EXPECT_NE(value(burstAt + 10), 2000) << "lost, not moved";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SideMixWaits,
    testing::Values(WaitCase{"late by 1 s", SideMix::kRate, true, true},
                    WaitCase{"late by 2 s", 2 * SideMix::kRate, true, true},
                    WaitCase{"late beyond the bound", SideMix::kMaxDelay + SideMix::kRate, true, false},
                    WaitCase{"never delivered before", SideMix::kRate, false, false}),
    [](const testing::TestParamInfo<WaitCase>& info) {
      std::string name;
      for (const char* c = info.param.label; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// The application closes its stream between two of the server's fragments: what the server captured
// before the close still comes (PipeWire hands it out up to a fragment later, here later than the delay)
// and is kept, what it captured after the close is not, and the reader waits for it rather than reading
// silence there.
TEST(SideMix, AClosedInputKeepsWhatCameBeforeItsCloseAndNothingAfter) {
  SideMix mix(0);
  std::int64_t now = 0;
  std::vector<std::int16_t> out;
  // The reader looks every 20 ms.
  const auto read = [&](std::int64_t until) {
    do {
      now = std::min(now + kBlock, until);
      const auto got = TakeReady(mix, now);
      out.insert(out.end(), got.begin(), got.end());
    } while (now < until);
  };
  // Fragments of 100 ms, each 10 ms after its end.
  const auto deliver = [&](std::int64_t k, std::int64_t at) {
    mix.add(1, Ramp(k * 1600, 1600), at, k * 1600);
    read(at);
  };
  for (std::int64_t k = 0; k < 10; ++k) deliver(k, (k + 1) * 1600 + 160);
  const std::int64_t close = 10 * 1600 + 700;  // within the next fragment
  mix.closeInput(1, close);
  EXPECT_FALSE(mix.delivered(1));
  read(11 * 1600 + SideMix::kDelay + 400);
  EXPECT_LE(std::int64_t(out.size()), 10 * 1600) << "read on past what the closed input still owes";
  deliver(10, now + 100);
  EXPECT_TRUE(mix.delivered(1));
  deliver(11, now + 100);  // one more, as a server may send before it learns of the end
  mix.forget(1);
  mix.finish(now);
  read(now);
  ASSERT_GE(std::int64_t(out.size()), close + 1600);
  for (std::int64_t i = 0; i < close; ++i) ASSERT_EQ(out[std::size_t(i)], std::int16_t(1 + i % 30000)) << i;
  EXPECT_EQ(std::count(out.begin() + close, out.end(), 0), std::ssize(out) - close) << "nothing after the close";
}

// The server's news of a close is read after the input's samples from after it (read in one go after a
// while of not reading the server): those samples are taken out again, another input's at the same places
// stay, and what the reader had taken before the close was known stays as it went out.
TEST(SideMix, AClosedInputLosesWhatItHadDeliveredFromItsCloseOn) {
  struct Case {
    const char* what;
    std::int64_t close;
    std::int64_t readBefore;  // taken before the close is known
  };
  const Case cases[] = {
      {"close within the last fragment", 3200 + 700, 3200},
      {"close two fragments back", 1600 + 300, 1600},
      {"close before what was read", 1000, 1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SideMix mix(0);
    constexpr std::int16_t kOther = 5;
    for (std::int64_t k = 0; k < 3; ++k) {
      mix.add(1, Ramp(k * 1600, 1600), 5000, k * 1600);
      mix.add(2, std::vector<std::int16_t>(1600, kOther), 5000, k * 1600);
    }
    std::vector<std::int16_t> out = Take(mix, 5000, c.readBefore);
    mix.closeInput(1, c.close);
    mix.forget(1);
    mix.finish(3 * 1600);
    const auto rest = TakeReady(mix, 5000);
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_GE(std::ssize(out), 3 * 1600);
    const std::int64_t kept = std::max(c.close, c.readBefore);
    for (std::int64_t i = 0; i < 3 * 1600; ++i)
      ASSERT_EQ(out[std::size_t(i)], i < kept ? std::int16_t(1 + i + kOther) : kOther) << i;
  }
}

// The application corks its playback; the call goes on hold 0.3 s later. The far end's side waits for its
// corked stream meanwhile, the microphone's side does not: at the hold both go out up to one place, so
// that the two files stay in step across the hold.
TEST(SideMix, AtAHoldBothSidesGoOutUpToOnePlace) {
  SideMix mic(0), out(0);
  std::int64_t now = 0, micRead = 0, outRead = 0;
  for (std::int64_t k = 0; k < 30; ++k) {
    now += 1600;
    mic.add(1, std::vector<std::int16_t>(1600, 500), now, now - 1600);
    if (k < 27) out.add(1, std::vector<std::int16_t>(1600, 700), now, now - 1600);  // corked after 2.7 s
    micRead += std::int64_t(TakeReady(mic, now).size());
    outRead += std::int64_t(TakeReady(out, now).size());
  }
  ASSERT_GT(micRead, outRead) << "the far end's side waits for its corked stream";
  mic.flushTo(now - SideMix::kDelay);
  out.flushTo(now - SideMix::kDelay);
  const auto micRest = TakeReady(mic, now), outRest = TakeReady(out, now);
  EXPECT_EQ(micRead + std::ssize(micRest), outRead + std::ssize(outRest));
  EXPECT_EQ(outRest.back(), 0) << "silence where the stream was corked";
}

// The recorder connects a moment after the call began: what the inputs delivered meanwhile comes out from
// the call's start, and the reader is then as late as the delay, not as late as it connected.
TEST(SideMix, WhatCameBeforeTheReaderIsKeptFromTheCallsStart) {
  SideMix mix(0);
  std::int64_t now = 0;
  for (std::int64_t k = 0; k < 5; ++k) {  // 0.5 s before anybody reads
    now += 1600;
    mix.add(1, Ramp(k * 1600, 1600), now, now - 1600);
  }
  const auto first = TakeReady(mix, now);
  ASSERT_GE(std::int64_t(first.size()), 8000 - SideMix::kDelay - kBlock);
  EXPECT_EQ(first[0], 1) << "from the call's start";
  EXPECT_EQ(first[4000], std::int16_t(4001));
  EXPECT_FALSE(mix.canTake(kBlock, now)) << "then it is as late as the delay";
}

// The call ends: what the delay still holds goes out, and two sides end at the same place whatever
// each had read.
TEST(SideMix, AtTheEndWhatTheDelayHoldsGoesOutAndBothSidesEndTogether) {
  SideMix mic(0), out(0);
  std::int64_t now = 0, micRead = 0, outRead = 0;
  for (std::int64_t k = 0; k < 20; ++k) {
    now += 1600;
    mic.add(1, std::vector<std::int16_t>(1600, 500), now, now - 1600);
    out.add(1, std::vector<std::int16_t>(1600, 700), now, now - 1600);
    micRead += std::int64_t(TakeReady(mic, now).size());
    if (k % 2 == 0) outRead += std::int64_t(TakeReady(out, now).size());  // read less often
  }
  mic.finish(now);
  out.finish(now);
  const auto micRest = TakeReady(mic, now), outRest = TakeReady(out, now);
  EXPECT_EQ(micRead + std::int64_t(micRest.size()), outRead + std::int64_t(outRest.size()));
  EXPECT_GE(micRead + std::int64_t(micRest.size()), now) << "up to the end";
  EXPECT_LT(micRead + std::int64_t(micRest.size()), now + kBlock);
  EXPECT_EQ(micRest[micRest.size() - kBlock - 1], 500) << "what the delay held went out";
}

// The clock counts from boot: a machine up for weeks or months still gets positions that advance by the
// rate (multiplying nanoseconds by the rate first overflowed after 6.7 days).
TEST(SideMix, TheClockKeepsCountingOnAMachineThatHasBeenUpForMonths) {
  using namespace std::chrono;
  for (const seconds uptime : {seconds(1), seconds(hours(24 * 7)), seconds(hours(24 * 14)), seconds(hours(24 * 400))}) {
    SCOPED_TRACE(duration_cast<hours>(uptime).count());
    const std::int64_t at = SideMix::PositionAt(uptime);
    EXPECT_EQ(at, duration_cast<seconds>(uptime).count() * SideMix::kRate);
    EXPECT_EQ(SideMix::PositionAt(uptime + milliseconds(20)) - at, SideMix::kRate / 50);
  }
}

}  // namespace
