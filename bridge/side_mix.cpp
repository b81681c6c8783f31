#include "side_mix.h"

#include <algorithm>
#include <vector>

namespace {

// An input that delivered this recently is waited for while it is behind the delay; one that has been
// quiet longer (a stream that delivers nothing while it is idle) is not.
constexpr std::int64_t kLive = SideMix::kMaxDelay;

}  // namespace

SideMix::SideMix(std::int64_t startPosition) : read_(startPosition) {}

void SideMix::dropBefore(std::int64_t position) {
  if (position <= read_) return;
  const auto n = std::min<std::int64_t>(position - read_, std::int64_t(mixed_.size()));
  mixed_.erase(mixed_.begin(), mixed_.begin() + n);
  read_ = position;
}

void SideMix::add(std::uint64_t input, std::span<const std::int16_t> samples, std::int64_t nowPosition,
                  std::optional<std::int64_t> at, bool byArrival) {
  // Nobody is reading (on hold, before the connection opened): keep no more than a reader could want.
  dropBefore(nowPosition - kMaxDelay);
  const auto n = std::int64_t(samples.size());
  const auto [found, isNew] = inputs_.try_emplace(input);
  Input& in = found->second;
  std::int64_t limit;
  if (at) {
    if (isNew || std::abs(*at - in.next) > kJump) {
      in.next = *at;
      in.misplaced.clear();
      in.byArrival = byArrival;
    } else if (!byArrival) {
      in.misplaced.push_back(*at - in.next);
      if (in.misplaced.size() > kSettle) in.misplaced.pop_front();
      std::vector<std::int64_t> sorted(in.misplaced.begin(), in.misplaced.end());
      std::sort(sorted.begin(), sorted.end());
      if (sorted.size() == kSettle && std::abs(sorted[kSettle / 2]) > (in.byArrival ? kArrivalOff : kReplace)) {
        in.next += sorted[kSettle / 2];
        in.misplaced.clear();
      }
      if (sorted.size() == kSettle) in.byArrival = false;
    }
    limit = nowPosition + kMaxDelay;  // a monitor's data may come well before it is played
  } else {
    if (isNew) in.next = nowPosition - n;
    else if (in.next < read_) in.next = std::max(read_, nowPosition - n);
    limit = nowPosition + kAhead;
  }
  if (in.closedAt) limit = std::min(limit, *in.closedAt);
  in.timed = at.has_value();
  in.lastAdd = nowPosition;
  const std::int64_t keep = std::min(n, limit - in.next);
  const std::int64_t skip = std::clamp<std::int64_t>(read_ - in.next, 0, n);  // behind what was read: lost
  if (keep > skip) {
    const std::int64_t end = in.next + keep - read_;
    if (std::int64_t(mixed_.size()) < end) mixed_.resize(std::size_t(end), 0);
    for (std::int64_t i = skip; i < keep; ++i) mixed_[std::size_t(in.next + i - read_)] += samples[std::size_t(i)];
    noteOwn(in, in.next + skip, samples.subspan(std::size_t(skip), std::size_t(keep - skip)));
  }
  // A timed input's position stays true; an untimed one goes on from what it kept.
  in.next += at ? n : std::max<std::int64_t>(keep, 0);
}

void SideMix::noteOwn(Input& in, std::int64_t position, std::span<const std::int16_t> samples) {
  // Only what is not read yet can be taken out.
  const auto gone = std::min<std::int64_t>(read_ - in.ownFrom, std::int64_t(in.own.size()));
  if (gone > 0) {
    in.own.erase(in.own.begin(), in.own.begin() + gone);
    in.ownFrom += gone;
  }
  if (in.own.empty()) in.ownFrom = position;
  if (position < in.ownFrom) {
    in.own.insert(in.own.begin(), std::size_t(in.ownFrom - position), 0);
    in.ownFrom = position;
  }
  const std::int64_t end = position + std::int64_t(samples.size()) - in.ownFrom;
  if (std::int64_t(in.own.size()) < end) in.own.resize(std::size_t(end), 0);
  for (std::size_t i = 0; i < samples.size(); ++i) in.own[std::size_t(position - in.ownFrom) + i] += samples[i];
}

void SideMix::closeInput(std::uint64_t input, std::int64_t position) {
  const auto found = inputs_.find(input);
  if (found == inputs_.end()) return;
  Input& in = found->second;
  in.closedAt = position;
  const std::int64_t ownEnd = in.ownFrom + std::int64_t(in.own.size());
  const std::int64_t mixedEnd = read_ + std::int64_t(mixed_.size());
  for (std::int64_t at = std::max({position, read_, in.ownFrom}); at < std::min(ownEnd, mixedEnd); ++at)
    mixed_[std::size_t(at - read_)] -= in.own[std::size_t(at - in.ownFrom)];
  in.own.clear();
}

bool SideMix::delivered(std::uint64_t input) const {
  const auto found = inputs_.find(input);
  return found == inputs_.end() || (found->second.closedAt && found->second.next >= *found->second.closedAt);
}

void SideMix::noteReader(std::int64_t n, std::int64_t nowPosition) {
  // The first read after a pause in reading (a hold) starts again at the delay, so that a side that was
  // held is as late as the other one; a reader further behind than what is kept skips what is gone.
  const bool resumed = lastRead_ && nowPosition - *lastRead_ > kSlack;
  dropBefore(nowPosition - (resumed ? kDelay : kMaxDelay) - n);
  lastRead_ = nowPosition;
}

bool SideMix::canTake(std::int64_t n, std::int64_t nowPosition) {
  noteReader(n, nowPosition);
  if (end_) return *end_ > read_;
  if (flushTo_ && *flushTo_ > read_) return true;
  std::int64_t limit = nowPosition - kDelay;
  for (const auto& [key, in] : inputs_)
    if (in.timed && nowPosition - in.lastAdd < kLive && !(in.closedAt && in.next >= *in.closedAt))
      limit = std::min(limit, in.next);
  return std::max(limit, nowPosition - kMaxDelay) - read_ >= n;
}

void SideMix::take(std::span<std::int16_t> block, std::int64_t nowPosition) {
  const auto n = std::int64_t(block.size());
  noteReader(n, nowPosition);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t value = i < std::int64_t(mixed_.size()) ? mixed_[std::size_t(i)] : 0;
    block[std::size_t(i)] = std::int16_t(std::clamp<std::int32_t>(value, -32768, 32767));
  }
  const auto consumed = std::min<std::int64_t>(n, std::int64_t(mixed_.size()));
  mixed_.erase(mixed_.begin(), mixed_.begin() + consumed);
  read_ += n;
}
