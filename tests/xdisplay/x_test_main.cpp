// gtest main for the tests on a real X server: each test process starts an Xvfb of its own and runs
// its window on Qt's X platform, whatever platform the rest of the tests choose.
#include "x_server.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <memory>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  const XServer server;
  qputenv("DISPLAY", server.display());
  qputenv("QT_QPA_PLATFORM", "xcb");
  const auto app = std::make_unique<QApplication>(argc, argv);
  return RUN_ALL_TESTS();
}
