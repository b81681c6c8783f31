#pragma once
// The arithmetic of a level meter cell: engine level to decibels, bar fraction, bar width and colour.

#include <QColor>
#include <cstdint>

struct TMeterReading {
  float dB = 0;
  float fraction = 0;
  QColor colour;
};

TMeterReading MeterReading(std::uint32_t level);
int MeterBarWidth(int width, float fraction);
