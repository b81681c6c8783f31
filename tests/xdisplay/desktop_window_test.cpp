// The recorder's window on a desktop, as a person meets it: where it opens under a real window manager
// (openbox) on small screens, at scale 1 and 2 and at a font dpi of 144, with its frame read from the X
// server; a second start that raises the first window; and the keyboard's ways to stop a recording
// (Delete, the menu key's "Stop recording"), with real key events.
#include "x_server.h"

#include "recording/call_state.h"
#include "support/installed_program.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "window_harness.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

namespace {

constexpr int WaitMs = 20000;  // generous: a loaded machine

// Runs an X client of the test's on `display` to its end; its standard output.
QString RunOn(const QByteArray& display, const QString& program, const QStringList& arguments) {
  RequireProgram(program.toStdString());
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromLatin1(display));
  process.setProcessEnvironment(env);
  process.start(program, arguments);
  if (!process.waitForStarted(WaitMs)) return {};
  pumpUntil([&] { return process.state() == QProcess::NotRunning; }, WaitMs);
  return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// The numbers of an xprop or xwininfo line after `label`.
QList<int> NumbersAfter(const QString& text, const QString& label) {
  const QRegularExpression line(QRegularExpression::escape(label) + QStringLiteral("([-0-9, ]+)"));
  const QRegularExpressionMatch match = line.match(text);
  QList<int> numbers;
  if (!match.hasMatch()) return numbers;
  for (const QString& part : match.captured(1).split(u',', Qt::SkipEmptyParts)) numbers << part.trimmed().toInt();
  return numbers;
}

// A top-level window as the X server holds it: its client area, the frame the window manager put around
// it, whether it is shown.
struct XWindow {
  QRect client;
  std::optional<QMargins> frameExtents;  // once the window manager has said them
  bool viewable = false;
  QRect frame() const { return frameExtents ? client.marginsAdded(*frameExtents) : client; }
};
std::string Text(const QRect& r) {
  return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()).toStdString();
}

XWindow ReadWindow(const QByteArray& display, const QString& id) {
  const QString info = RunOn(display, "xwininfo", {"-id", id});
  XWindow window;
  const auto value = [&](const char* label) {
    const QList<int> numbers = NumbersAfter(info, QString::fromLatin1(label));
    return numbers.isEmpty() ? -1 : numbers.first();
  };
  window.client = QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"),
                        value("Height:"));
  window.viewable = info.contains("Map State: IsViewable");
  const QList<int> extents = NumbersAfter(RunOn(display, "xprop", {"-id", id, "_NET_FRAME_EXTENTS"}), "= ");
  if (extents.size() == 4) window.frameExtents = QMargins(extents[0], extents[2], extents[1], extents[3]);
  return window;
}

// A desktop of the test's own: an X server with a screen of this size and openbox managing it.
class Desktop {
 public:
  explicit Desktop(const char* screen) : x_(screen) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromLatin1(x_.display()));
    windowManager_.setProcessEnvironment(env);
    windowManager_.setProcessChannelMode(QProcess::MergedChannels);
    // On a loaded machine openbox has been seen to end at once, saying nothing: it is started again, and
    // each such end is printed.
    RequireProgram("openbox");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      windowManager_.start("openbox", {"--sm-disable"});
      const bool managed = windowManager_.waitForStarted(WaitMs) && pumpUntil([&] {
        return windowManager_.state() == QProcess::NotRunning || !workArea().isEmpty();
      }, WaitMs) && windowManager_.state() != QProcess::NotRunning;
      if (managed) return;
      const std::string ended = "openbox on " + x_.display().toStdString() + " did not start (" +
                                (windowManager_.state() == QProcess::NotRunning
                                     ? "ended with " + std::to_string(windowManager_.exitCode())
                                     : std::string("no work area")) +
                                "): " + windowManager_.readAll().toStdString();
      if (attempt == 3 || windowManager_.state() != QProcess::NotRunning) throw std::runtime_error(ended);
      std::fprintf(stderr, "%s; starting it again\n", ended.c_str());
    }
  }
  ~Desktop() {
    windowManager_.terminate();
    windowManager_.waitForFinished(5000);
  }
  const QByteArray& display() const { return x_.display(); }
  // What openbox leaves to windows, from its _NET_WORKAREA; empty until it runs.
  QRect workArea() const {
    const QList<int> area = NumbersAfter(RunOn(x_.display(), "xprop", {"-root", "_NET_WORKAREA"}), "= ");
    return area.size() >= 4 ? QRect(area[0], area[1], area[2], area[3]) : QRect();
  }
  // The X resources that Qt reads, as xrdb would set them.
  void setResources(const QString& resources) {
    RunOn(x_.display(), "xprop", {"-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", resources});
  }
  // The id of the shown top-level window whose title starts with "Talvanne     - R1", once there is one.
  QString recorderWindow() const {
    QString id;
    pumpUntil([&] {
      id = RunOn(x_.display(), "xdotool", {"search", "--onlyvisible", "--name", "^Talvanne     - R1"}).trimmed();
      return !id.isEmpty() && !id.contains('\n');
    }, WaitMs);
    return id;
  }

 private:
  XServer x_;
  QProcess windowManager_;
};

// The built recorder from a folder of its own, on `display` through Qt's X platform.
class Recorder {
 public:
  Recorder(const QByteArray& display, const std::string& busAddress, const QStringList& environment = {}) {
    program_ = dir_.filePath("talvanne");
    QFile::copy(TALVANNE_BIN_DIR "/talvanne", program_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromLatin1(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(busAddress));
    for (const QString& entry : environment) env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    process_.setProcessEnvironment(env);
    process_.start(program_, {});
    process_.waitForStarted(WaitMs);
  }
  ~Recorder() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(5000);
  }
  bool waitForExit() { return pumpUntil([&] { return process_.state() == QProcess::NotRunning; }, WaitMs); }
  int exitCode() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }
  bool running() const { return process_.state() != QProcess::NotRunning; }
  std::string standardError() { return process_.readAllStandardError().toStdString(); }

 private:
  QTemporaryDir dir_;
  QString program_;
  QProcess process_;
};

struct PlacementCase {
  const char* name;
  const char* screen;
  const char* scaleFactor;  // QT_SCALE_FACTOR
  int dpi;                  // Xft.dpi, or 0 for none
  bool designedFits;        // the designed place and size, scaled, lie on the screen
};
void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class Placement : public testing::TestWithParam<PlacementCase> {};

// The whole frame lies in the area openbox leaves to windows. Where the designed place and size (scaled)
// fit, they are kept: the client area at its designed size, the frame's corner at (192, 135) scaled.
TEST_P(Placement, TheWholeFrameIsOnTheScreenAndTheDesignWhereItFits) {
  const PlacementCase& c = GetParam();
  PrivateBus bus;
  Desktop desktop(c.screen);
  if (c.dpi) desktop.setResources(QStringLiteral("Xft.dpi:\t%1\n").arg(c.dpi));
  Recorder recorder(desktop.display(), bus.address(), {QStringLiteral("QT_SCALE_FACTOR=") + c.scaleFactor});
  const QString id = desktop.recorderWindow();
  ASSERT_FALSE(id.isEmpty()) << "no window; the recorder said: " << recorder.standardError();
  const QRect area = desktop.workArea();
  XWindow window;
  const bool fits = pumpUntil([&] {
    window = ReadWindow(desktop.display(), id);
    return window.viewable && window.frameExtents && area.contains(window.frame());
  }, WaitMs);
  EXPECT_TRUE(fits) << "frame " << Text(window.frame()) << " on the work area " << Text(area);
  const double scale = QString::fromLatin1(c.scaleFactor).toDouble() * (c.dpi ? c.dpi / 96.0 : 1.0);
  // Within a pixel: a fractional scale rounds.
  const auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 2; };
  if (c.designedFits) {
    EXPECT_TRUE(near(QPoint(window.client.width(), window.client.height()), QPoint(926, 276) * scale))
        << Text(window.client);
    EXPECT_TRUE(near(window.frame().topLeft(), QPoint(192, 135) * scale)) << Text(window.frame());
  } else {
    EXPECT_LT(window.frame().width(), qRound(934 * scale) + 1) << "too wide for the screen, so narrowed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, Placement,
    testing::Values(PlacementCase{"Small1280x800", "1280x800x24", "1", 0, true},
                    PlacementCase{"FullHd", "1920x1080x24", "1", 0, true},
                    PlacementCase{"FullHdScaledTwice", "1920x1080x24", "2", 0, false},
                    PlacementCase{"Small1280x800At144Dpi", "1280x800x24", "1", 144, false},
                    PlacementCase{"FullHdAt144Dpi", "1920x1080x24", "1", 144, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The recordings window, opened with Ctrl+O at a scale factor of 2 on a small screen, lies on the screen
// with its whole frame, as the main window does.
TEST(RecordingsWindowPlacement, AtScaleTwoOnASmallScreenTheWholeFrameIsOnTheScreen) {
  PrivateBus bus;
  Desktop desktop("1280x800x24");
  Recorder recorder(desktop.display(), bus.address(), {QStringLiteral("QT_SCALE_FACTOR=2")});
  const QString main = desktop.recorderWindow();
  ASSERT_FALSE(main.isEmpty()) << "no window; the recorder said: " << recorder.standardError();
  ASSERT_TRUE(pumpUntil([&] { return ReadWindow(desktop.display(), main).frameExtents.has_value(); }, WaitMs));
  RunOn(desktop.display(), "xdotool", {"windowactivate", "--sync", main});
  RunOn(desktop.display(), "xdotool", {"key", "--window", main, "ctrl+o"});
  QString id;
  ASSERT_TRUE(pumpUntil([&] {
    id = RunOn(desktop.display(), "xdotool", {"search", "--onlyvisible", "--name", "^Talvanne Recordings$"}).trimmed();
    return !id.isEmpty() && !id.contains('\n');
  }, WaitMs)) << "Ctrl+O opened no recordings window";
  const QRect area = desktop.workArea();
  XWindow window;
  EXPECT_TRUE(pumpUntil([&] {
    window = ReadWindow(desktop.display(), id);
    return window.viewable && window.frameExtents && area.contains(window.frame());
  }, WaitMs)) << "frame " << Text(window.frame()) << " on the work area " << Text(area);
}

// A second start while the first recorder's window is minimized: the window is shown again, and the
// second start ends by itself with status 1 and its message on standard error (its box closes by itself).
TEST(SecondStartOnADesktop, RaisesTheFirstWindowAndEndsWithStatusOne) {
  PrivateBus bus;
  Desktop desktop("1280x800x24");
  Recorder first(desktop.display(), bus.address());
  const QString id = desktop.recorderWindow();
  ASSERT_FALSE(id.isEmpty()) << first.standardError();
  ASSERT_TRUE(pumpUntil([&] { return ReadWindow(desktop.display(), id).frameExtents.has_value(); }, WaitMs));
  RunOn(desktop.display(), "xdotool", {"windowminimize", id});
  ASSERT_TRUE(pumpUntil([&] { return !ReadWindow(desktop.display(), id).viewable; }, WaitMs)) << "not minimized";

  Recorder second(desktop.display(), bus.address());
  ASSERT_TRUE(second.waitForExit()) << "the second start did not end by itself";
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_NE(second.standardError().find("Talvanne is already running in this session"), std::string::npos);
  EXPECT_TRUE(pumpUntil([&] { return ReadWindow(desktop.display(), id).viewable; }, WaitMs))
      << "the first window was not raised";
  EXPECT_TRUE(first.running());
}

// The keyboard stops the selected recording: Delete, and the menu key's "Stop recording"; each logs the
// recording's length and its two files. Real key events through the test's X server.
class KeyboardStop : public testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<PhonesimProcess>(bus.address());
    window = &harness.Start();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(pumpUntil([&] { return window->pnMain->isEnabled(); }, WaitMs)) << "not attached";
    for (const int id : {21, 22}) {
      const std::string call = std::to_string(id);
      client->send("call " + call + " RINGING Caller" + call);
      client->send("status " + call + " INPROGRESS");
      ASSERT_FALSE(client->waitForTrace("^audio open " + call + " mic ", WaitMs).empty());
    }
    ASSERT_TRUE(pumpUntil([&] { return window->lvCalls->model()->rowCount() == 2; }, WaitMs));
  }

  // A person's click on the row of a recording, which selects it and gives the list the focus.
  void ClickRow(int row) {
    const QRect cell = window->lvCalls->visualRect(window->lvCalls->model()->index(row, 1));
    const QPoint at = window->lvCalls->viewport()->mapToGlobal(cell.center());
    ASSERT_TRUE(RunXdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}));
    ASSERT_TRUE(pumpUntil([&] {
      const QModelIndexList selected = window->lvCalls->selectionModel()->selectedRows();
      return selected.size() == 1 && selected.first().row() == row && window->lvCalls->hasFocus();
    }, WaitMs));
  }

  void ExpectStoppedWithItsLine(int callId) {
    ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(callId) == nullptr; }, WaitMs));
    EXPECT_FALSE(client->waitForTrace("^audio close " + std::to_string(callId) + " mic ", WaitMs).empty());
    EXPECT_EQ(harness.LogLinesContaining("Call " + std::to_string(callId) + " stopped by hand after "), 1)
        << harness.LastLogLine();
  }

  PrivateBus bus;
  std::unique_ptr<PhonesimProcess> client;
  WindowHarness harness;
  TfmTalvanne* window = nullptr;
};

TEST_F(KeyboardStop, DeleteStopsTheSelectedRecording) {
  ClickRow(1);
  ASSERT_TRUE(RunXdotool({"key", "Delete"}));
  ExpectStoppedWithItsLine(22);
  EXPECT_NE(window->FindCallState(21), nullptr) << "only the selected one";
}

TEST_F(KeyboardStop, TheMenuKeysStopRecordingStopsTheSelectedRecording) {
  ClickRow(0);
  ASSERT_TRUE(RunXdotool({"key", "Menu"}));
  QMenu* menu = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return menu != nullptr;
  }, WaitMs)) << "no context menu";
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions().first()->text(), "Stop recording");
  ASSERT_TRUE(RunXdotool({"key", "Down", "Return"}));
  ExpectStoppedWithItsLine(21);
  EXPECT_NE(window->FindCallState(22), nullptr) << "only the selected one";
}

}  // namespace
