#pragma once
// How many of the call client's lines for the person (TALVANNE_LOG) the window logs: at most
// kMostPerSecond in any second, counting from the first line of the second; the others are counted, and
// the count of a second is told once that second is over. A client that floods its lines then costs the
// window a count per line, and the log grows by at most kMostPerSecond + 1 lines a second.

#include <chrono>
#include <cstdint>

class ClientLogPacing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMostPerSecond = 50;
  static constexpr auto kSecond = std::chrono::seconds(1);

  // Whether the line that came at `now` is logged; one that is not is counted.
  bool admit(Clock::time_point now);
  // The lines not logged in a second that is over at `now`, each counted once; 0 when there are none.
  std::int64_t takeDropped(Clock::time_point now);
  // Whether lines are counted that cannot be taken yet, and when they can: the end of their second.
  bool droppedPending() const { return dropped_ > 0; }
  Clock::time_point droppedDue() const { return secondStart_ + kSecond; }

 private:
  void turn(Clock::time_point now);

  Clock::time_point secondStart_{};
  int logged_ = 0;             // lines logged in the present second
  std::int64_t dropped_ = 0;   // lines not logged in the present second
  std::int64_t overdue_ = 0;   // lines not logged in seconds that are over, not taken yet
};
