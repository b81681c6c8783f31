#include "text/text.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <langinfo.h>
#include <limits>
#include <locale.h>

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The date-time values count days from 1899-12-30.
const std::int64_t DateTimeEpochDays = DaysFromCivil(1899, 12, 30);

bool IsTrimmedByte(char c) { return static_cast<unsigned char>(c) <= 32; }

// Decimal digits of value, left-filled with zeros to at least `digits` (the "%.<n>d" rule of the
// pattern language: above 16 the number keeps its own digits).
void AppendNumber(std::string& out, std::int32_t value, std::size_t digits) {
  char buffer[16];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (!text.empty() && text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  if (digits <= 16 && text.size() < digits) out.append(digits - text.size(), '0');
  out += text;
}

}  // namespace

char TimeSeparatorOfTimeFormat(std::string_view timeFormat) {
  // Find the hour field (%H, %I, %k, %l, possibly with a flag, width or E/O modifier) and take the
  // first byte after it if it is a plain printable character.
  for (std::size_t i = 0; i < timeFormat.size(); ++i) {
    if (timeFormat[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < timeFormat.size() && std::string_view("_-0^#").find(timeFormat[j]) != std::string_view::npos) ++j;
    while (j < timeFormat.size() && timeFormat[j] >= '0' && timeFormat[j] <= '9') ++j;
    if (j < timeFormat.size() && (timeFormat[j] == 'E' || timeFormat[j] == 'O')) ++j;
    if (j >= timeFormat.size()) break;
    const char conversion = timeFormat[j];
    if (conversion == 'T' || conversion == 'R' || conversion == 'r') return ':';  // defined as %H:%M...
    if (conversion == 'H' || conversion == 'I' || conversion == 'k' || conversion == 'l') {
      const char next = j + 1 < timeFormat.size() ? timeFormat[j + 1] : '\0';
      // A multi-byte or control character cannot stand as the one-byte separator.
      return next > ' ' && next < 127 && next != '%' ? next : ':';
    }
    i = j;  // skip the conversion so that "%%H" is not taken for an hour field
  }
  return ':';
}

char LocaleTimeSeparator() {
  // Read once from the user's environment (LC_ALL, LC_TIME, LANG) without touching the process's
  // global locale.
  static const char separator = [] {
    const locale_t userLocale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (userLocale == static_cast<locale_t>(nullptr)) return ':';
    const char* timeFormat = nl_langinfo_l(T_FMT, userLocale);
    const char result = TimeSeparatorOfTimeFormat(timeFormat ? timeFormat : "");
    freelocale(userLocale);
    return result;
  }();
  return separator;
}

TDateTime Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millisecond = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  const std::int64_t days = DaysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                                          static_cast<unsigned>(local.tm_mday)) -
                            DateTimeEpochDays;
  const double secondOfDay = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                             static_cast<double>(millisecond) / 1000.0;
  return static_cast<double>(days) + secondOfDay / 86400.0;
}

std::string FormatMilliseconds(std::int32_t ms, std::string_view pattern) {
  const std::int32_t days = ms / 86400000;
  std::int32_t rest = ms - days * 86400000;
  const std::int32_t hours = rest / 3600000;
  rest -= hours * 3600000;
  const std::int32_t minutes = rest / 60000;
  rest -= minutes * 60000;
  const std::int32_t seconds = rest / 1000;
  const std::int32_t milliseconds = rest - seconds * 1000;

  while (!pattern.empty() && IsTrimmedByte(pattern.front())) pattern.remove_prefix(1);
  while (!pattern.empty() && IsTrimmedByte(pattern.back())) pattern.remove_suffix(1);

  std::string result;
  for (std::size_t start = 0; start < pattern.size();) {
    const char c = pattern[start];
    std::size_t end = start + 1;
    while (end < pattern.size() && pattern[end] == c) ++end;
    const std::size_t length = end - start;
    switch (c) {
      case 'd': case 'D': AppendNumber(result, days, length); break;
      case 'h': case 'H': AppendNumber(result, hours, length); break;
      case 'm': case 'M': AppendNumber(result, minutes, length); break;
      case 's': case 'S': AppendNumber(result, seconds, length); break;
      case 'c': case 'C': AppendNumber(result, milliseconds, length); break;
      case ':': result += LocaleTimeSeparator(); break;
      default: result += c; break;
    }
    start = end;
  }
  return result;
}

std::int64_t ElapsedWholeSeconds(TDateTime a, TDateTime b) {
  const double span = a > b ? a - b : b - a;
  const double seconds = span * 86400.0;
  // Values no clock produces (NaN, or beyond the 64-bit range) must not make the conversion undefined.
  if (!(seconds >= 0)) return 0;
  if (seconds >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds);
}

std::string FormatByteSize(std::int64_t count) {
  static constexpr const char* LargerUnits[] = {"kB", "MB", "GB"};
  const char* unit = "B";
  for (const char* larger : LargerUnits) {
    if (count <= 2048) break;
    unit = larger;
    count /= 1024;
  }
  return std::to_string(count) + unit;
}
