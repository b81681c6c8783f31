#include "text/duration_text.h"

#include <algorithm>

QString DurationText(std::int64_t ms, bool withHours) {
  const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
  const auto twoDigits = [](std::int64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
  if (!withHours && seconds < 3600) return QStringLiteral("%1:%2").arg(seconds / 60).arg(twoDigits(seconds % 60));
  return QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(twoDigits(seconds / 60 % 60), twoDigits(seconds % 60));
}
