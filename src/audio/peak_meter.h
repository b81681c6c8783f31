#pragma once
// The level of a stream: the peak of the audio pushed into it lately, by the wall clock.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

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
    Advance(now);
    current_ = std::max(current_, peak);
  }

  // Whether the next push begins within a sample, its low byte pushed already.
  bool MidSample() const { return pendingLowByte_ >= 0; }

  // The peak of what came in the present window and the one before it; 0 once nothing came in either.
  std::uint32_t Read(Clock::time_point now) const {
    const std::int64_t window = WindowOf(now);
    if (window == window_) return std::max(current_, previous_);
    if (window == window_ + 1) return current_;
    return 0;
  }

 private:
  // Data stays visible for one to two windows: 25 to 50 ms after it was pushed.
  static constexpr std::chrono::milliseconds kWindow{25};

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
  void Advance(Clock::time_point now) {
    const std::int64_t window = WindowOf(now);
    if (window == window_) return;
    previous_ = window == window_ + 1 ? current_ : 0;
    current_ = 0;
    window_ = window;
  }

  std::int64_t window_ = std::numeric_limits<std::int64_t>::min() / 2;
  int current_ = 0;
  int previous_ = 0;
  int pendingLowByte_ = -1;
};
