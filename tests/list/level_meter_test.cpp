// The arithmetic of a level meter cell for a column 100 pixels wide, whose bar area is 96 pixels.
#include "ui/level_meter.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

constexpr int BarArea = 100 - 4;  // the black cell is inset by 1 pixel, the bar by 1 more

struct MeterCase {
  std::uint32_t raw;
  float dB;
  float fraction;
  int barWidth;
  QColor colour;
};
void PrintTo(const MeterCase& c, std::ostream* out) { *out << "raw " << c.raw; }

const QColor Red(255, 0, 0), Yellow(255, 255, 0), Lime(0, 255, 0), Navy(0, 0, 128);

class MeterTable : public testing::TestWithParam<MeterCase> {};

TEST_P(MeterTable, GivesDecibelsFractionBarAndColour) {
  const MeterCase& c = GetParam();
  const float dB = MeterDecibels(c.raw);
  EXPECT_EQ(dB, c.dB);
  const float fraction = MeterFraction(dB);
  EXPECT_EQ(fraction, c.fraction);  // exactly: the 32-bit rounding decides the bar's last pixel
  EXPECT_EQ(MeterBarWidth(BarArea, fraction), c.barWidth);
  EXPECT_EQ(MeterColour(dB), c.colour);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, MeterTable,
    testing::Values(MeterCase{0, -80, 0, 0, Navy},  // silence: only the black cell
                    MeterCase{1, -78, 0, 0, Navy}, MeterCase{65, -59, 0.016666668f, 1, Navy},
                    MeterCase{100, -55, 0.083333336f, 8, Navy}, MeterCase{200, -50, 1 / 6.0f, 16, Navy},
                    MeterCase{201, -49, 0.18333334f, 17, Lime}, MeterCase{1000, -36, 0.40000001f, 38, Lime},
                    MeterCase{6546, -20, 0.66666669f, 64, Lime}, MeterCase{6547, -19, 0.68333334f, 65, Yellow},
                    MeterCase{6553, -19, 0.68333334f, 65, Yellow},
                    // -10 dB: 79 pixels, not 80, because the fraction is held as a 32-bit float.
                    MeterCase{20000, -10, 0.83333331f, 79, Yellow}, MeterCase{20717, -10, 0.83333331f, 79, Yellow},
                    MeterCase{20718, -9, 0.85000002f, 81, Red}, MeterCase{20724, -9, 0.85000002f, 81, Red},
                    // The engine's full scale reads as -6 dB: a working stream never fills the bar.
                    MeterCase{32768, -6, 0.89999998f, 86, Red},
                    // A failed level query reads as 65535 once masked to its low 16 bits.
                    MeterCase{0xFFFFFFFFu & 0xFFFF, 0, 1, 96, Red}));

TEST(MeterBarWidth, TruncatesTheProductTowardZero) {
  EXPECT_EQ(MeterBarWidth(146, 0.8f), 116);  // 116.8
  EXPECT_EQ(MeterBarWidth(0, 1), 0);
  EXPECT_EQ(MeterBarWidth(96, 0), 0);
}

}  // namespace
