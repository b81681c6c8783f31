// The running-time, elapsed-seconds and byte-size texts of the recordings list. Runs under the C locale,
// whose time separator is ':'.
#include "text/duration_text.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

namespace {

struct MillisecondsCase {
  std::int32_t ms;
  std::string pattern;
  std::string text;
};
// Control bytes are printed escaped, so that the test names stay one plain line.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
      char code[8];
      // Four characters and the final zero fit into code: a tab becomes \x09.
      std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// struct like this shows as raw bytes.
void PrintTo(const MillisecondsCase& c, std::ostream* out) { *out << c.ms << " \"" << Escaped(c.pattern) << '"'; }

class FormatMillisecondsTable : public testing::TestWithParam<MillisecondsCase> {};

TEST_P(FormatMillisecondsTable, RendersThePattern) {
  const MillisecondsCase& c = GetParam();
  EXPECT_EQ(FormatMilliseconds(c.ms, c.pattern), c.text);
}

// 3723004 ms is 1 h, 2 min, 3 s and 4 ms, so each field differs and a mix-up shows. The length of
// a run sets the zero fill: "h" gives 1 and "hh" gives 01. This holds up to 16 letters; a run of
// 17 expects the bare number. 2147483647, the largest std::int32_t, comes to 24 days and
// 20:31:23.647.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatMillisecondsTable,
    testing::Values(
        MillisecondsCase{3723004, "hh:mm:ss", "01:02:03"}, MillisecondsCase{45296789, "hh:mm:ss", "12:34:56"},
        MillisecondsCase{3723004, "h:m:s.ccc", "1:2:3.004"},
        // Any other byte and ':' are emitted once per run, whatever the run's length.
        MillisecondsCase{3723004, "hh--mm", "01-02"}, MillisecondsCase{3723004, "hh::mm", "01:02"},
        MillisecondsCase{3723004, "nn", "n"},
        // Runs compare bytes exactly: "h" then "H" are two runs of one.
        MillisecondsCase{3723004, "hH", "11"}, MillisecondsCase{90061001, "d hh:mm:ss", "1 01:01:01"},
        MillisecondsCase{123456789, "DD HH:MM:SS.CCC", "01 10:17:36.789"},
        // Days are split off first, so a pattern without them wraps at 24 hours.
        MillisecondsCase{90000000, "hh:mm:ss", "01:00:00"},
        // The fill never cuts: two "c" over 999 milliseconds give three digits.
        MillisecondsCase{59999, "mm:ss.cc", "00:59.999"},
        MillisecondsCase{3723004, std::string(16, 'h'), "0000000000000001"},
        MillisecondsCase{3723004, std::string(17, 'h'), "1"},
        MillisecondsCase{2147483647, "d:hh:mm:ss.ccc", "24:20:31:23.647"},
        // Bytes of 32 or less are trimmed at both ends only; inside they stay, once per run.
        MillisecondsCase{5000, "  ss  ", "05"}, MillisecondsCase{5000, "\t\n\x01ss\r\x1f ", "05"},
        MillisecondsCase{3723004, "hh  mm\t\tss", "01 02\t03"},
        MillisecondsCase{3723004, "", ""}, MillisecondsCase{3723004, "   \t ", ""},
        MillisecondsCase{0, "hh:mm:ss.ccc", "00:00:00.000"}));

struct SeparatorCase {
  std::string timeFormat;
  char separator;
};
void PrintTo(const SeparatorCase& c, std::ostream* out) { *out << '"' << Escaped(c.timeFormat) << '"'; }

class TimeSeparatorTable : public testing::TestWithParam<SeparatorCase> {};

TEST_P(TimeSeparatorTable, IsTheByteAfterTheHourField) {
  EXPECT_EQ(TimeSeparatorOfTimeFormat(GetParam().timeFormat), GetParam().separator);
}

// A doubled % is a literal one, so in "%%H.%H,%M" the hour field is the second H and the answer is
// the comma. The colon is expected when no single plain byte follows the hour field: "%H%M" goes
// straight on to the next field, \xe6\x99\x82 is one character of three bytes, and "%T" and the
// empty format have no separate hour field.
INSTANTIATE_TEST_SUITE_P(Formats, TimeSeparatorTable,
                         testing::Values(SeparatorCase{"%H:%M:%S", ':'}, SeparatorCase{"%H.%M.%S", '.'},
                                         SeparatorCase{"%I:%M:%S %p", ':'}, SeparatorCase{"%p %l.%M", '.'},
                                         SeparatorCase{"%OH-%OM", '-'}, SeparatorCase{"%T", ':'},
                                         SeparatorCase{"%%H.%H,%M", ','}, SeparatorCase{"%H%M", ':'},
                                         SeparatorCase{"%H\xe6\x99\x82%M", ':'}, SeparatorCase{"", ':'}));

TEST(LocaleTimeSeparator, IsTheColonUnderTheCLocale) {
  EXPECT_EQ(LocaleTimeSeparator(), ':');
}

struct ByteSizeCase {
  std::int64_t count;
  std::string text;
};
void PrintTo(const ByteSizeCase& c, std::ostream* out) { *out << c.count; }

class FormatByteSizeTable : public testing::TestWithParam<ByteSizeCase> {};

TEST_P(FormatByteSizeTable, StepsUpOnlyAbove2048) {
  EXPECT_EQ(FormatByteSize(GetParam().count), GetParam().text);
}

// Division drops the rest, and a step up needs more than 2048 of the current unit: 2098175 bytes
// are 2048 whole kB and stay in kB, while one byte more makes 2049 kB and so 2MB. GB is the last
// unit, so the largest count reads 8589934591GB; negative counts stay in bytes.
INSTANTIATE_TEST_SUITE_P(Cases, FormatByteSizeTable,
                         testing::Values(ByteSizeCase{0, "0B"}, ByteSizeCase{2048, "2048B"},
                                         ByteSizeCase{2049, "2kB"}, ByteSizeCase{3072, "3kB"},
                                         ByteSizeCase{1048576, "1024kB"}, ByteSizeCase{2098175, "2048kB"},
                                         ByteSizeCase{2098176, "2MB"}, ByteSizeCase{3221225472, "3GB"},
                                         ByteSizeCase{std::numeric_limits<std::int64_t>::max(), "8589934591GB"},
                                         ByteSizeCase{-1, "-1B"},
                                         ByteSizeCase{std::numeric_limits<std::int64_t>::min(),
                                                      "-9223372036854775808B"}));

// A TDateTime counts days, so seconds are divided by this before they are added.
constexpr double SecondsPerDay = 86400.0;

TEST(ElapsedWholeSeconds, CountsOnlyFullyElapsedSecondsInEitherOrder) {
  const TDateTime start = 45678.25;
  const TDateTime later = start + 1.5 / SecondsPerDay;
  EXPECT_EQ(ElapsedWholeSeconds(later, start), 1);
  EXPECT_EQ(ElapsedWholeSeconds(start, later), 1);
  EXPECT_EQ(ElapsedWholeSeconds(start, start), 0);
  EXPECT_EQ(ElapsedWholeSeconds(start, start + 0.999 / SecondsPerDay), 0);
  // 25 hours are 90000 seconds, which takes the difference past one day. The extra half second
  // keeps rounding in the day fraction from bringing the count down to 89999.
  EXPECT_EQ(ElapsedWholeSeconds(start + 25.0 / 24.0 + 0.5 / SecondsPerDay, start), 90000);
}

TEST(ElapsedWholeSeconds, StaysDefinedForValuesNoClockGives) {
  // NaN has no order, and a difference of 2e300 days fits no integer. Converting either straight
  // to an integer is undefined in C++, so the expected results are fixed here: 0 and the largest
  // value.
  EXPECT_EQ(ElapsedWholeSeconds(std::nan(""), 1.0), 0);
  EXPECT_EQ(ElapsedWholeSeconds(1e300, -1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(Now, IsTheLocalDateAndTimeAsDaysSince18991230) {
  using namespace std::chrono;
  // Retried so that a reading taken just as the second or the day turns does not fail the comparison.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The clock is read on both sides of Now(). Equal readings show that Now() fell into the
    // second held in before; otherwise the attempt is dropped.
    const std::time_t before = std::time(nullptr);
    const TDateTime now = Now();
    if (std::time(nullptr) != before) continue;
    std::tm local{};
    localtime_r(&before, &local);
    const year_month_day date{year{local.tm_year + 1900}, month{unsigned(local.tm_mon + 1)},
                              day{unsigned(local.tm_mday)}};
    const auto expectedDays = (sys_days{date} - sys_days{year{1899} / December / 30}).count();
    EXPECT_EQ(std::floor(now), static_cast<double>(expectedDays));
    const double secondOfDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // Now() may lie anywhere in the second, from secondOfDay up to one second later, so the middle
    // is expected with half a second either way; the further 0.01 leaves room for rounding.
    EXPECT_NEAR((now - std::floor(now)) * SecondsPerDay, secondOfDay + 0.5, 0.51);
    return;
  }
  FAIL() << "the clock kept turning its second";
}

}  // namespace

namespace {

struct DurationCase {
  std::int64_t ms;
  bool withHours;
  const char* text;
};

class DurationTable : public testing::TestWithParam<DurationCase> {};

// The one way every text for a person writes a length (notices, the recordings window, the log).
TEST_P(DurationTable, WholeSecondsMinutesFirstHoursFromOneHourOnOrAlways) {
  EXPECT_EQ(DurationText(GetParam().ms, GetParam().withHours).toStdString(), GetParam().text);
}

// Parts of a second are dropped, so 7999 ms gives 0:07, and 3599999 ms, one short of the hour,
// still has no hour field. Hours do not wrap into days: 100 hours stay 100:00:00. A negative
// length is written as 0:00.
INSTANTIATE_TEST_SUITE_P(Lengths, DurationTable,
                         testing::Values(DurationCase{0, false, "0:00"}, DurationCase{7999, false, "0:07"},
                                         DurationCase{750000, false, "12:30"}, DurationCase{3599999, false, "59:59"},
                                         DurationCase{3723000, false, "1:02:03"}, DurationCase{65000, true, "0:01:05"},
                                         DurationCase{100LL * 3600 * 1000, false, "100:00:00"},
                                         DurationCase{-5000, false, "0:00"}));

}  // namespace
