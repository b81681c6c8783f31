// The status icon in a real tray host (trayer, which embeds it as an XEmbed icon) on the test's X server,
// as a person meets it: its tooltip under the resting pointer through idle, attached and recording, its
// menu opened with the right button and its entries chosen with the left.
#include "desktop_peers.h"
#include "app/rooms.h"
#include "desktop/always_on.h"
#include "desktop_test.h"
#include "x_server.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <regex>

namespace {

QStringList At(QPoint point) { return {"mousemove", QString::number(point.x()), QString::number(point.y())}; }

class StatusIconTest : public DesktopTest {
 protected:
  StatusIconTest() : StatusIconTest(true) {}
  explicit StatusIconTest(bool trayAtStart) {
    if (trayAtStart) tray = std::make_unique<TrayHost>();
  }

  QPoint IconCentre() { return desktop->statusIcon().geometry().center(); }

  // The icon is in the tray once the tray has taken its window in and it lies inside the tray: before
  // that, it stands on its own at the screen's corner with a valid geometry.
  bool IconInTray() {
    return pumpUntil([&] { return IconWindowIsEmbedded() && tray->area().contains(desktop->statusIcon().geometry()); });
  }
  static bool IconWindowIsEmbedded() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    const auto icon = std::find_if(windows.begin(), windows.end(), [](QWidget* w) { return w->inherits("QSystemTrayIconSys"); });
    if (icon == windows.end()) return false;
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {"-tree", "-id", QString::number((*icon)->winId())});
    if (!xwininfo.waitForFinished(kWaitMs)) return false;
    const std::string tree = xwininfo.readAllStandardOutput().toStdString();
    std::smatch root, parent;
    return std::regex_search(tree, root, std::regex("Root window id: (0x[0-9a-f]+)")) &&
           std::regex_search(tree, parent, std::regex("Parent window id: (0x[0-9a-f]+)")) && root[1] != parent[1];
  }

  // The tooltip that shows once the pointer rests on the icon, brought in from outside the icon.
  std::string TooltipUnderPointer() {
    EXPECT_TRUE(RunXdotool(At({600, 600})));
    QToolTip::hideText();  // a tooltip left from the last rest would answer for this one
    EXPECT_TRUE(RunXdotool(At(IconCentre() + QPoint(-3, 0)) + QStringList{"sleep", "0.2"} + At(IconCentre())));
    pumpUntil([] { return QToolTip::isVisible(); });
    return QToolTip::isVisible() ? QToolTip::text().toStdString() : "(no tooltip)";
  }

  // A person's right click on the icon, then a left click on the menu's entry.
  void Choose(const QString& entry) {
    ASSERT_TRUE(RunXdotool(At(IconCentre()) + QStringList{"sleep", "0.2", "mousedown", "3", "sleep", "0.12", "mouseup", "3"}));
    QMenu& menu = desktop->menu();
    ASSERT_TRUE(pumpUntil([&] { return menu.isVisible(); })) << "no menu";
    QAction* chosen = nullptr;
    for (QAction* action : menu.actions())
      if (action->text() == entry && action->isVisible()) chosen = action;
    ASSERT_NE(chosen, nullptr) << entry.toStdString();
    const QPoint target = menu.mapToGlobal(menu.actionGeometry(chosen).center());
    ASSERT_TRUE(RunXdotool(At(target) + QStringList{"sleep", "0.3", "mousedown", "1", "sleep", "0.12", "mouseup", "1"}));
  }

  std::unique_ptr<TrayHost> tray;
};

// A session whose panel is not there yet when the recorder starts. No tray is started and stopped at once
// for it: a tray that is gone the moment Qt first asks for it can leave Qt's tray tracker on the dead tray's
// window for good (it asks to hear of the window's end after it learnt of it, too late), and the icon
// then goes into no later tray.
class StatusIconWithoutTrayTest : public StatusIconTest {
 protected:
  StatusIconWithoutTrayTest() : StatusIconTest(false) {}
};

TEST_F(StatusIconTest, FollowsTheRecorderAndItsMenuShowsTheWindowAndQuits) {
  StartRecorder(true, Client::NotYet);
  ASSERT_TRUE(IconInTray()) << "the icon was not embedded";
  EXPECT_EQ(TooltipUnderPointer(), "Talvanne: not attached to the call client");
  StartClient();
  EXPECT_EQ(TooltipUnderPointer(), "Talvanne: attached, not recording");

  StartCall(7, "Anna");
  ASSERT_TRUE(pumpUntil([&] { return window->Calls().Count() == 1; }));
  EXPECT_EQ(TooltipUnderPointer(), "Talvanne: recording 1 call");
  client->send("status 7 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return window->Calls().Count() == 0; }));
  EXPECT_EQ(TooltipUnderPointer(), "Talvanne: attached, not recording");

  window->hide();
  Choose(QStringLiteral("Show window"));
  EXPECT_TRUE(pumpUntil([&] { return window->isVisible(); })) << "\"Show window\" brings the window back";

  client.reset();  // the client ends: the recorder is no longer attached
  ASSERT_TRUE(pumpUntil([&] { return !window->pnMain->isEnabled(); }));
  EXPECT_EQ(TooltipUnderPointer(), "Talvanne: not attached to the call client");

  // "Quit" closes the window as its close button does, and the icon does not keep the program running: the
  // application's loop ends, as it does in the program.
  int lastWindowClosed = 0;
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&] { ++lastWindowClosed; });
  QTimer::singleShot(0, [&] { Choose(QStringLiteral("Quit")); });
  QTimer::singleShot(kWaitMs, [] { QApplication::exit(2); });
  EXPECT_EQ(QApplication::exec(), 0) << "the loop did not end";
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(lastWindowClosed, 1);
}

TEST_F(StatusIconTest, ALeftClickOnTheIconShowsTheWindow) {
  StartRecorder();
  ASSERT_TRUE(IconInTray()) << "the icon was not embedded";
  window->hide();
  ASSERT_TRUE(RunXdotool(At(IconCentre()) + QStringList{"sleep", "0.2", "mousedown", "1", "sleep", "0.12", "mouseup", "1"}));
  EXPECT_TRUE(pumpUntil([&] { return window->isVisible(); }));
}

TEST_F(StatusIconTest, TheMenuOpensTheRecordingsFolderAndOffersSettingsOnlyWhereSomethingTakesThem) {
  OpenedPaths opened;
  StartRecorder();
  ASSERT_TRUE(IconInTray()) << "the icon was not embedded";
  int settingsRequests = 0;
  QObject::connect(desktop, &DesktopIntegration::settingsRequested, [&] { ++settingsRequests; });
  Choose(QStringLiteral("Settings…"));
  EXPECT_TRUE(pumpUntil([&] { return settingsRequests == 1; }));
  const QList<QAction*> entries = desktop->menu().actions();
  const auto recordings =
      std::find_if(entries.begin(), entries.end(), [](QAction* a) { return a->text() == QStringLiteral("Recordings…"); });
  ASSERT_NE(recordings, entries.end());
  EXPECT_FALSE((*recordings)->isVisible()) << "nothing takes it";

  Choose(QStringLiteral("Open recordings folder"));
  ASSERT_TRUE(pumpUntil([&] { return !opened.paths().empty(); }));
  EXPECT_EQ(opened.paths(), std::vector<std::string>{"file://" + harness.DataDir()});
}

// A panel that starts after the recorder (a slow log-in) or restarts: the icon goes into the new tray.
TEST_F(StatusIconWithoutTrayTest, GoesIntoATrayThatStartsLateOrRestarts) {
  StartRecorder();
  tray = std::make_unique<TrayHost>();
  ASSERT_TRUE(IconInTray()) << "not in the late tray";
  EXPECT_EQ(TooltipUnderPointer(), "Talvanne: attached, not recording");

  // The new panel's tray is at the other end of the screen's top edge.
  tray.reset();
  tray = std::make_unique<TrayHost>(TrayHost::End::Left);
  ASSERT_TRUE(IconInTray()) << "not in the new tray";
  EXPECT_EQ(TooltipUnderPointer(), "Talvanne: attached, not recording");
}

// Closing the window, as its close button does, with the recorder always on or not: kept running, it only
// hides the window (its recording goes on), "Show window" brings it back and only "Quit" ends; else, and
// wherever no tray holds the icon to come back by, the close ends the recorder as designed.
struct CloseCase {
  const char* name;
  bool keepRunning;  // the setting
  bool hidden;       // started --hidden
  bool tray;
  bool kept;
};
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class WindowCloseTest : public StatusIconTest, public testing::WithParamInterface<CloseCase> {
 protected:
  WindowCloseTest() : StatusIconTest(GetParam().tray) {}
  // Runs the application's loop as the program does, with `action` in it; its exit status, or 2 when it did
  // not end within `ms`.
  static int LoopEndsWith(std::function<void()> action, int ms) {
    QTimer::singleShot(0, std::move(action));
    QTimer::singleShot(ms, [] { QApplication::exit(2); });
    return QApplication::exec();
  }
};

TEST_P(WindowCloseTest, HidesTheWindowWhereKeptRunningAndOnlyQuitEnds) {
  StartRecorder();
  settings->setValue(settings::keepRunning, GetParam().keepRunning);
  if (GetParam().tray) {
    ASSERT_TRUE(IconInTray()) << "the icon was not embedded";
  }
  AlwaysOn::Start start;
  start.hidden = GetParam().hidden;
  InstallAlwaysOn(*window, *desktop, *settings, start);
  StartCall(7, "Anna");
  ASSERT_TRUE(pumpUntil([&] { return window->Calls().Count() == 1; }));

  if (!GetParam().kept) {
    EXPECT_EQ(LoopEndsWith([&] { window->close(); }, 5000), 0) << "the close did not end the recorder";
    return;
  }
  EXPECT_EQ(LoopEndsWith([&] { window->close(); }, 2000), 2) << "the close ended the recorder";
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->Calls().Count(), 1) << "the recording did not go on";
  EXPECT_EQ(harness.LogLinesContaining("The window is hidden and the recorder goes on"), 1) << harness.LastLogLine();
  Choose(QStringLiteral("Show window"));
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); })) << "\"Show window\" brings the window back";
  EXPECT_EQ(LoopEndsWith([&] { Choose(QStringLiteral("Quit")); }, kWaitMs), 0) << "\"Quit\" did not end the recorder";
}

INSTANTIATE_TEST_SUITE_P(
    Starts, WindowCloseTest,
    testing::Values(CloseCase{"ByHand", false, false, true, false}, CloseCase{"KeptRunning", true, false, true, true},
                    CloseCase{"StartedHidden", false, true, true, true},
                    CloseCase{"KeptRunningWithoutATray", true, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// "Start at log-in" in the icon's menu writes the autostart entry that starts the installed launcher
// --hidden (its path quoted as a desktop entry quotes it), and removes it when chosen again; an entry that
// cannot be written gets a line in the log.
TEST_F(StatusIconTest, StartAtLogInInTheMenuWritesTheLogInEntryAndRemovesItOrSaysWhyNot) {
  QTemporaryDir home;
  const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
  const QString launcher = home.filePath("my $programs/bin/talvanne-start");
  ASSERT_TRUE(QDir().mkpath(QFileInfo(launcher).absolutePath()));
  {
    QFile script(launcher);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
  }
  StartRecorder();
  ASSERT_TRUE(IconInTray()) << "the icon was not embedded";
  AlwaysOn::Start start;
  start.launcher = launcher;
  InstallAlwaysOn(*window, *desktop, *settings, start);
  const QString entryFile = home.filePath("config/autostart/talvanne.desktop");
  EXPECT_FALSE(QFileInfo::exists(entryFile));

  Choose(QStringLiteral("Start at log-in"));
  ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(entryFile); })) << harness.LastLogLine();
  EXPECT_TRUE(settings->value(settings::startAtLogin));
  QFile entry(entryFile);
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
  const QString quoted = QString(launcher).replace(QStringLiteral("$"), QStringLiteral("\\\\$"));
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"%1\" --hidden\n").arg(quoted))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\nTryExec=%1\n").arg(launcher))) << text.toStdString();

  Choose(QStringLiteral("Start at log-in"));
  EXPECT_TRUE(pumpUntil([&] { return !QFileInfo::exists(entryFile); })) << "the entry stayed";
  EXPECT_FALSE(settings->value(settings::startAtLogin));

  // Where the entry cannot be written (its folder's place is taken by a file), the log says so.
  ASSERT_TRUE(QDir(home.filePath("config/autostart")).removeRecursively());
  QFile(home.filePath("config/autostart")).open(QIODevice::WriteOnly);
  Choose(QStringLiteral("Start at log-in"));
  EXPECT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("The log-in entry " + entryFile.toStdString() +
                                                                " could not be written") == 1; }))
      << harness.LastLogLine();
  qputenv("XDG_CONFIG_HOME", previousConfig);
}

// Where the panel speaks the status-notifier protocol (xfce4-panel's tray), the icon is an item of the
// panel's watcher, and its tooltip, as the panel reads it over the bus, follows the recorder.
TEST_F(DesktopTest, IsAStatusNotifierItemWhereThePanelHostsThem) {
  StatusNotifierPanel panel(bus.address());
  StartRecorder();
  std::string item;
  ASSERT_TRUE(pumpUntil([&] {
    std::smatch match;
    const std::string items = panel.registeredItems();
    if (!std::regex_search(items, match, std::regex(R"('([^']+)')"))) return false;
    item = match[1];
    return true;
  })) << panel.registeredItems();
  const auto tooltipSays = [&](const std::string& text) {
    return pumpUntil([&] { return panel.itemProperty(item, "ToolTip").find(text) != std::string::npos; });
  };
  EXPECT_TRUE(tooltipSays("Talvanne: attached, not recording")) << panel.itemProperty(item, "ToolTip");
  StartCall(7, "Anna");
  EXPECT_TRUE(tooltipSays("Talvanne: recording 1 call")) << panel.itemProperty(item, "ToolTip");
  client->send("status 7 FINISHED");
  EXPECT_TRUE(tooltipSays("Talvanne: attached, not recording")) << panel.itemProperty(item, "ToolTip");
}

}  // namespace
