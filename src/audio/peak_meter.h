#pragma once
// The level of a stream: the peak of the audio pushed into it lately, by the wall clock. "Lately" is at
// least 25 to 50 ms, and longer where the client writes less often: a push stays visible for one and a
// half times the longest gap between pushes of the last second or two, so that a meter read every 100 ms
// shows a client that writes every 100 ms at every reading, not only when a write happened to come in
// just before it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

class PeakMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes pushed bytes of 16-bit little-endian samples; a sample may be split across pushes.
  void Add(const unsigned char* data, std::size_t length, Clock::time_point now) {
    int peak = 0;
    std::size_t i = 0;
    if (length > 0 && pendingLowByte_ >= 0) {
      peak = Magnitude(pendingLowByte_, data[0]);
      pendingLowByte_ = -1;
      i = 1;
    }
    const std::size_t samples = (length - i) / 2;
    peak = std::max(peak, PeakOf(data + i, samples));
    i += samples * 2;
    if (i < length) pendingLowByte_ = data[i];
    NoteGap(now);
    const std::int64_t window = WindowOf(now);
    Slot& slot = slots_[static_cast<std::size_t>(window) % kSlots];
    if (slot.window != window) slot = {window, 0};
    slot.peak = std::max(slot.peak, peak);
  }

  // Whether the next push begins within a sample, its low byte pushed already.
  bool MidSample() const { return pendingLowByte_ >= 0; }

  // The peak of what came within the hold; 0 once nothing came in it.
  std::uint32_t Read(Clock::time_point now) const {
    const std::int64_t window = WindowOf(now);
    const std::int64_t oldest = window - HeldWindows(now);
    int peak = 0;
    for (const Slot& slot : slots_)
      if (slot.window >= oldest && slot.window <= window) peak = std::max(peak, slot.peak);
    return static_cast<std::uint32_t>(peak);
  }

 private:
  // Data stays visible for one to two windows (25 to 50 ms after it was pushed) at the least.
  static constexpr std::chrono::milliseconds kWindow{25};
  // A gap longer than this (a call on hold, a stall) is no rhythm to hold a reading for.
  static constexpr std::chrono::milliseconds kLongestHeldGap{500};
  // Gaps are remembered for one to two of these periods.
  static constexpr std::chrono::milliseconds kGapPeriod{1000};
  // Enough windows for the longest hold.
  static constexpr std::size_t kSlots = 3 * kLongestHeldGap / (2 * kWindow) + 2;

  struct Slot {
    std::int64_t window = std::numeric_limits<std::int64_t>::min() / 2;
    int peak = 0;
  };

  static std::int64_t WindowOf(Clock::time_point now) { return now.time_since_epoch() / kWindow; }
  // The largest magnitude of `count` samples: the extremes without branches, in runs of a fixed length
  // that the compiler turns into vector instructions (this runs for every pushed byte).
  static int PeakOf(const unsigned char* data, std::size_t count) {
    constexpr std::size_t kRun = 16;
    std::int16_t lowest = 0, highest = 0;
    const auto extremes = [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * k] | data[2 * k + 1] << 8));
        lowest = std::min(lowest, sample);
        highest = std::max(highest, sample);
      }
    };
    std::size_t k = 0;
    for (; k + kRun <= count; k += kRun) {
      std::int16_t runLowest[kRun], runHighest[kRun];
      for (std::size_t j = 0; j < kRun; ++j) {
        const std::size_t at = 2 * (k + j);
        runLowest[j] = runHighest[j] = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[at] | data[at + 1] << 8));
      }
      for (std::size_t j = 0; j < kRun; ++j) {
        lowest = std::min(lowest, runLowest[j]);
        highest = std::max(highest, runHighest[j]);
      }
    }
    extremes(k, count);
    return std::max<int>(highest, -static_cast<int>(lowest));  // full scale, -32768, reads 32768
  }
  static int Magnitude(unsigned char low, unsigned char high) {
    const int sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
    return sample < 0 ? -sample : sample;  // full scale, -32768, reads 32768
  }
  void NoteGap(Clock::time_point now) {
    const std::int64_t period = now.time_since_epoch() / kGapPeriod;
    if (period != gapPeriod_) {
      previousGap_ = period == gapPeriod_ + 1 ? currentGap_ : Clock::duration::zero();
      currentGap_ = Clock::duration::zero();
      gapPeriod_ = period;
    }
    if (lastPush_) currentGap_ = std::max(currentGap_, std::min<Clock::duration>(now - *lastPush_, kLongestHeldGap));
    lastPush_ = now;
  }
  // The windows before the present one that a reading now still shows: at least one, and enough that a
  // push one and a half gaps old is in them (the present window holds up to one window of it).
  std::int64_t HeldWindows(Clock::time_point now) const {
    const std::int64_t period = now.time_since_epoch() / kGapPeriod;
    Clock::duration gap = Clock::duration::zero();
    if (period == gapPeriod_) gap = std::max(currentGap_, previousGap_);
    if (period == gapPeriod_ + 1) gap = currentGap_;
    const Clock::duration hold = gap * 3 / 2 - kWindow;
    return std::max<std::int64_t>(1, (hold + kWindow - Clock::duration(1)) / kWindow);
  }

  std::array<Slot, kSlots> slots_{};
  std::optional<Clock::time_point> lastPush_;
  std::int64_t gapPeriod_ = std::numeric_limits<std::int64_t>::min() / 2;
  Clock::duration currentGap_{};
  Clock::duration previousGap_{};
  int pendingLowByte_ = -1;
};
