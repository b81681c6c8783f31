// Where the window's frame goes on a screen: kept where it fits, else moved in, and shrunk where it is
// larger than the screen's available area.
#include "session/window_fit.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct FitCase {
  const char* name;
  QRect frame;
  QRect available;
  QRect fitted;
};
void PrintTo(const FitCase& c, std::ostream* out) { *out << c.name; }

class FittedFrameTable : public testing::TestWithParam<FitCase> {};

TEST_P(FittedFrameTable, LiesInsideTheAvailableArea) {
  const FitCase& c = GetParam();
  EXPECT_EQ(FittedFrame(c.frame, c.available), c.fitted);
  if (!c.available.isEmpty()) {
    EXPECT_TRUE(c.available.contains(FittedFrame(c.frame, c.available)));
  }
}

// The designed frame, 934 x 303 at (192, 135), in the device-independent pixels of each case.
INSTANTIATE_TEST_SUITE_P(
    Screens, FittedFrameTable,
    testing::Values(
        FitCase{"DesignedOnASmallScreenIsKept", {192, 135, 934, 303}, {0, 0, 1280, 800}, {192, 135, 934, 303}},
        FitCase{"ExactlyTheAreaIsKept", {0, 0, 1280, 800}, {0, 0, 1280, 800}, {0, 0, 1280, 800}},
        // QT_SCALE_FACTOR=2 on 1920 x 1080: 960 x 540 to place it in; it is moved left, not shrunk.
        FitCase{"ScaledTwiceIsMovedIn", {192, 135, 934, 303}, {0, 0, 960, 540}, {26, 135, 934, 303}},
        // 144 dpi on 1280 x 800: 853 x 533; too wide, so at the left edge and as wide as the screen.
        FitCase{"TooWideIsShrunk", {192, 135, 934, 303}, {0, 0, 853, 533}, {0, 135, 853, 303}},
        FitCase{"TooBigBothWays", {192, 135, 934, 303}, {0, 0, 640, 200}, {0, 0, 640, 200}},
        // A panel at the top and left: the available area does not start at 0.
        FitCase{"PanelsAreLeftFree", {10, 5, 400, 300}, {48, 30, 1232, 770}, {48, 30, 400, 300}},
        FitCase{"OffTheBottomRight", {1100, 700, 400, 300}, {0, 0, 1280, 800}, {880, 500, 400, 300}},
        // A second screen to the right: the area of the screen it opens on counts.
        FitCase{"OnASecondScreen", {2400, 100, 934, 303}, {1280, 0, 1920, 1080}, {2266, 100, 934, 303}},
        FitCase{"NoAreaKnownLeavesIt", {192, 135, 934, 303}, {}, {192, 135, 934, 303}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
