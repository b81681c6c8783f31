// Which attachment status lines are logged, for sequences of statuses at given times.
#include "skype/attachment_log_pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr TAttachmentStatus A = attachment::Available, P = attachment::PendingAuthorization,
                            N = attachment::NotAvailable, S = attachment::Success, R = attachment::Refused;

struct Reported {
  int atSeconds;
  TAttachmentStatus status;
  bool logged;
};

struct PacingCase {
  const char* name;
  std::vector<Reported> reports;
};
void PrintTo(const PacingCase& c, std::ostream* out) { *out << c.name; }

class PacingTest : public testing::TestWithParam<PacingCase> {};

TEST_P(PacingTest, LogsTheLinesItShould) {
  AttachmentLogPacing pacing;
  const auto start = AttachmentLogPacing::Clock::time_point{} + std::chrono::hours(1);
  int k = 0;
  for (const Reported& report : GetParam().reports) {
    EXPECT_EQ(pacing.shouldLog(report.status, start + std::chrono::seconds(report.atSeconds)), report.logged)
        << "report " << k << " at " << report.atSeconds << " s";
    ++k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, PacingTest,
    testing::Values(
        // A client that never answers: the first rounds whole, then one round a minute.
        PacingCase{"never_answers",
                   {{0, P, true}, {2, N, true},
                    {7, A, true}, {7, P, true}, {9, N, true},
                    {14, A, false}, {14, P, false}, {16, N, false},
                    {63, A, false}, {63, P, false}, {65, N, false},
                    {70, A, true}, {70, P, true}, {72, N, true},
                    {77, A, false}, {77, P, false}, {79, N, false}}},
        // The retry succeeds: the changed outcome is logged at once.
        PacingCase{"answers_at_last",
                   {{0, P, true}, {2, N, true}, {7, A, true}, {7, P, true}, {9, N, true},
                    {14, A, false}, {14, P, false}, {15, S, true}}},
        // Attached, the client quits and comes back: every line, as nothing repeats a failing round.
        PacingCase{"client_restarts",
                   {{0, P, true}, {0, S, true}, {5, N, true}, {6, A, true}, {6, P, true}, {6, S, true},
                    {8, N, true}, {9, A, true}, {9, P, true}, {9, S, true}}},
        // Refused is a change too, and so is a later failure after it.
        PacingCase{"refused_then_failing",
                   {{0, A, true}, {0, P, true}, {2, N, true}, {7, A, false}, {7, P, false}, {7, R, true},
                    {20, A, true}, {20, P, true}, {22, N, true}, {27, A, false}, {27, P, false}, {29, N, false}}},
        // A failing round that ends otherwise than the logged one (the owner left before the answer).
        PacingCase{"failing_differently",
                   {{0, A, true}, {0, P, true}, {2, N, true}, {7, A, false}, {7, N, true}, {12, A, false},
                    {12, P, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
