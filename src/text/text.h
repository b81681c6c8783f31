#pragma once
// Texts of the recordings list: running times through a small pattern language, whole seconds between
// two clock readings, and byte counts in steps of 1,024.

#include <cstdint>
#include <string>
#include <string_view>

// A local date and time as a count of days, the time of day being the fraction.
using TDateTime = double;

// The local clock now.
TDateTime Now();

// Renders ms through the pattern: runs of d, h, m, s, c (either case) give days, hours, minutes,
// seconds and milliseconds, zero-filled to the run's length (up to 16); ':' gives the locale's time
// separator; any other byte stands for itself, once per run.
std::string FormatMilliseconds(std::int32_t ms, std::string_view pattern);

// The separator between hours and minutes in a C-library time format such as "%H:%M:%S" or
// "%H.%M.%S"; ':' where the format has none that is a single visible ASCII character.
char TimeSeparatorOfTimeFormat(std::string_view timeFormat);
// The time separator of the user's locale settings (LC_ALL, LC_TIME, LANG), read once.
char LocaleTimeSeparator();

// Whole seconds between two clock readings, in either order; a second not fully elapsed does not count.
std::int64_t ElapsedWholeSeconds(TDateTime a, TDateTime b);

// "2048B", "2kB", "1024kB", "2MB", "3GB": a unit steps up only above 2,048 of it.
std::string FormatByteSize(std::int64_t count);
