#pragma once
// The arithmetic of a level meter cell: the engine's level to whole decibels, the share of the bar, the
// bar's width and its colour.

#include <QColor>
#include <cstdint>

// Decibels of a level 0..65535 relative to 65535 (so the engine's full scale of 32768 reads as -6 dB),
// truncated toward zero to a whole number.
float MeterDecibels(std::uint32_t level);
// The share of the bar for a level in decibels: -60 dB and below is empty, 0 dB and above is full.
float MeterFraction(float dB);
// The bar's width in pixels inside an area `width` pixels wide.
int MeterBarWidth(int width, float fraction);
// Red above -10 dB, yellow above -20 dB, lime above -50 dB, navy below.
QColor MeterColour(float dB);
