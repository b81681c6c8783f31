#include "server_pace.h"

#include <algorithm>

ServerPace::Plan ServerPace::plan(Time now, int callerTimeoutMs) const {
  if (state_ == State::Reading) return {true, 0};
  if (!quietAt(now)) return {true, callerTimeoutMs};
  // Rounded up: a poll that wakes a little before the quiet ends would only poll again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(quietUntil_ - now).count();
  return {false, callerTimeoutMs < 0 ? int(left) : std::min(callerTimeoutMs, int(left))};
}

void ServerPace::polled(Time now, const Plan& plan, bool serverReady) {
  if (!plan.withServer) return;
  if (state_ == State::Reading) {
    if (serverReady) return;
    // Everything the server had is read: quiet only after small pieces, counted from when the wake-up began.
    state_ = smallPieces_ && now < readSince_ + kQuiet ? State::Quiet : State::Open;
    quietUntil_ = readSince_ + kQuiet;
    readAllAt_ = now;
    return;
  }
  if (!serverReady) {
    state_ = State::Open;  // looked at after the quiet, and nothing had come: what comes now is read at once
    return;
  }
  afterQuiet_ = state_ == State::Quiet;
  state_ = State::Reading;
  readSince_ = now;
  smallPieces_ = false;
}

void ServerPace::handed(std::int64_t samples, std::optional<Time> soundedUntil) {
  if (samples < kSmallPieceSamples) smallPieces_ = true;
  if (soundedUntil) heardUntil_ = std::max(heardUntil_, *soundedUntil);
}

ServerPace::Time ServerPace::happenedAt(Time now) const {
  if (state_ != State::Reading || !afterQuiet_) return now;
  return std::min(now, std::max(readAllAt_, heardUntil_));
}
