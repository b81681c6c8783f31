#include "ui/level_meter.h"

#include <algorithm>
#include <cmath>

float MeterDecibels(std::uint32_t level) {
  // The sum and the logarithm in double precision; the floor of 0.0001 keeps silence finite (-80 dB).
  return static_cast<float>(std::trunc(20.0 * std::log10(static_cast<double>(level) / 65535.0 + 0.0001)));
}

float MeterFraction(float dB) {
  // Held as a 32-bit float before the clamp: at -10 dB this makes 0.83333331, and a 96-pixel bar 79 wide.
  const auto fraction = static_cast<float>((static_cast<double>(dB) + 60.0) / 60.0);
  return std::clamp(fraction, 0.0f, 1.0f);
}

int MeterBarWidth(int width, float fraction) {
  return static_cast<int>(std::trunc(static_cast<double>(width) * static_cast<double>(fraction)));
}

QColor MeterColour(float dB) {
  if (dB > -10) return QColor(255, 0, 0);
  if (dB > -20) return QColor(255, 255, 0);
  if (dB > -50) return QColor(0, 255, 0);
  return QColor(0, 0, 128);
}
