// The meter's hold, on a clock of the test's own: a client's writes every 100 ms (the desktop bridge's)
// light a meter read every 100 ms at every reading, whatever their phase; 20 ms blocks (the simulated
// client's) fade 25 to 50 ms after the last one as they always did; silence after writes stop shows.

#include "audio/peak_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = PeakMeter::Clock;

// 10 ms of a constant half-scale signal.
const std::vector<unsigned char> kBlock = [] {
  std::vector<unsigned char> bytes;
  for (int k = 0; k < 160; ++k) bytes.insert(bytes.end(), {0x00, 0x40});
  return bytes;
}();

struct HoldCase {
  const char* what;
  std::vector<std::chrono::milliseconds> gaps;  // between writes, repeated for 3 s
  int pushesPerWrite;                           // a write read from the socket in several pieces
  std::chrono::milliseconds litUntil;           // after the last write a reading still shows it until then
  std::chrono::milliseconds darkFrom;           // and from then on shows 0
};

class MeterHold : public testing::TestWithParam<HoldCase> {};

TEST_P(MeterHold, AReadingAtEveryTickShowsTheWritesAndSilenceAfterThem) {
  const HoldCase& c = GetParam();
  const Clock::time_point start = Clock::time_point() + 1000h;
  // The writes of 3 s, and a reading every 100 ms at every phase of 5 ms steps against them.
  std::vector<Clock::time_point> writes;
  for (Clock::time_point at = start; at < start + 3s;)
    for (const auto gap : c.gaps) writes.push_back(at += gap);
  const Clock::time_point last = writes.back();
  for (auto phase = 0ms; phase < 100ms; phase += 5ms) {
    SCOPED_TRACE(testing::Message() << "readings at " << phase.count() << " ms past each 100 ms");
    PeakMeter meter;
    std::size_t next = 0;
    int dark = 0, readings = 0;
    for (Clock::time_point tick = start + 1s + phase; tick <= last; tick += 100ms) {
      for (; next < writes.size() && writes[next] <= tick; ++next)
        for (int piece = 0; piece < c.pushesPerWrite; ++piece)
          meter.Add(kBlock.data(), kBlock.size(), writes[next] + std::chrono::microseconds(200 * piece));
      ++readings;
      if (meter.Read(tick) == 0) ++dark;
    }
    for (; next < writes.size(); ++next) meter.Add(kBlock.data(), kBlock.size(), writes[next]);
    EXPECT_EQ(dark, 0) << "of " << readings << " readings";
    EXPECT_EQ(meter.Read(last + c.litUntil), 16384u);
    EXPECT_EQ(meter.Read(last + c.darkFrom), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, MeterHold,
    testing::Values(HoldCase{"BridgeEvery100ms", {100ms}, 3, 120ms, 200ms},
                    HoldCase{"BridgeJittered", {60ms, 140ms, 95ms, 105ms}, 2, 180ms, 260ms},
                    HoldCase{"SimulatedClient20msBlocks", {20ms}, 1, 24ms, 50ms}),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.what); });

}  // namespace
