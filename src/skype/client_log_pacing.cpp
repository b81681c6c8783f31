#include "skype/client_log_pacing.h"

void ClientLogPacing::turn(Clock::time_point now) {
  if (now - secondStart_ < kSecond) return;
  overdue_ += dropped_;
  dropped_ = 0;
  logged_ = 0;
  secondStart_ = now;
}

bool ClientLogPacing::admit(Clock::time_point now) {
  turn(now);
  if (logged_ < kMostPerSecond) {
    ++logged_;
    return true;
  }
  ++dropped_;
  return false;
}

std::int64_t ClientLogPacing::takeDropped(Clock::time_point now) {
  turn(now);
  const std::int64_t taken = overdue_;
  overdue_ = 0;
  return taken;
}
