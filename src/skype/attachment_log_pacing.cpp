#include "skype/attachment_log_pacing.h"

#include <algorithm>

bool AttachmentLogPacing::shouldLog(TAttachmentStatus status, Clock::time_point now) {
  // A round starts when the client is offered: by the retry or by a new owner of the client's name.
  if (status == attachment::Available) {
    // Offered, perhaps asked, and not available: nothing else happened in it.
    const bool loggedRoundFailed =
        loggedRound_.size() > 1 && loggedRound_.front() == attachment::Available &&
        loggedRound_.back() == attachment::NotAvailable &&
        std::all_of(loggedRound_.begin(), loggedRound_.end(), [](TAttachmentStatus logged) {
          return logged == attachment::Available || logged == attachment::PendingAuthorization ||
                 logged == attachment::NotAvailable;
        });
    quiet_ = loggedRoundFailed && now - loggedAt_ < kRepeatAfter;
    round_.clear();
    if (!quiet_) {
      loggedRound_.clear();
      loggedAt_ = now;
    }
  }
  round_.push_back(status);
  if (quiet_) {
    const bool repeats = round_.size() <= loggedRound_.size() &&
                         std::equal(round_.begin(), round_.end(), loggedRound_.begin());
    if (repeats) return false;
    // The status changed: this round is logged from here on, and is the one later rounds compare with.
    quiet_ = false;
    loggedRound_ = round_;
    loggedAt_ = now;
    return true;
  }
  loggedRound_.push_back(status);
  return true;
}
