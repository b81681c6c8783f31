#include "side_mix.h"

#include <algorithm>

SideMix::SideMix(std::int64_t nowPosition) : read_(nowPosition - kDelay) {}

void SideMix::dropBefore(std::int64_t position) {
  if (position <= read_) return;
  const auto n = std::min<std::int64_t>(position - read_, std::int64_t(mixed_.size()));
  mixed_.erase(mixed_.begin(), mixed_.begin() + n);
  read_ = position;
}

void SideMix::add(std::uint64_t input, std::span<const std::int16_t> samples, std::int64_t nowPosition) {
  // Nobody is reading (on hold, before the connection opened): keep no more than a reader could want.
  dropBefore(nowPosition - kDelay - kSlack);
  const auto n = std::int64_t(samples.size());
  std::int64_t& next = inputs_.try_emplace(input, nowPosition - n).first->second;
  if (next < read_) next = std::max(read_, nowPosition - n);
  const std::int64_t keep = std::min(n, nowPosition + kAhead - next);
  if (keep <= 0) return;
  const std::int64_t at = next - read_;
  if (std::int64_t(mixed_.size()) < at + keep) mixed_.resize(std::size_t(at + keep), 0);
  for (std::int64_t i = 0; i < keep; ++i) mixed_[std::size_t(at + i)] += samples[std::size_t(i)];
  next += keep;
}

void SideMix::take(std::span<std::int16_t> block, std::int64_t nowPosition) {
  const auto n = std::int64_t(block.size());
  // The first block after a pause in reading (a hold), or far behind the clock: it starts again at the
  // delay, so that a side that was held is as late as the other one.
  const std::int64_t start = nowPosition - kDelay - n;
  const bool resumed = !lastTake_ || nowPosition - *lastTake_ > kSlack;
  if (resumed || read_ < start - kSlack) dropBefore(start);
  lastTake_ = nowPosition;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t value = i < std::int64_t(mixed_.size()) ? mixed_[std::size_t(i)] : 0;
    block[std::size_t(i)] = std::int16_t(std::clamp<std::int32_t>(value, -32768, 32767));
  }
  const auto consumed = std::min<std::int64_t>(n, std::int64_t(mixed_.size()));
  mixed_.erase(mixed_.begin(), mixed_.begin() + consumed);
  read_ += n;
}
