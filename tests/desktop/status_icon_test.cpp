// The status icon in a real tray host (trayer, which embeds it as an XEmbed icon) on the test's X server,
// as a person meets it: its tooltip under the resting pointer through idle, attached and recording, its
// menu opened with the right button and its entries chosen with the left.
#include "desktop_peers.h"
#include "desktop_test.h"
#include "x_server.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <regex>

namespace {

QStringList At(QPoint point) { return {"mousemove", QString::number(point.x()), QString::number(point.y())}; }

class StatusIconTest : public DesktopTest {
 protected:
  QPoint IconCentre() { return desktop->statusIcon().geometry().center(); }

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

  std::unique_ptr<TrayHost> tray = std::make_unique<TrayHost>();
};

TEST_F(StatusIconTest, FollowsTheRecorderAndItsMenuShowsTheWindowAndQuits) {
  StartRecorder(true, Client::NotYet);
  ASSERT_TRUE(pumpUntil([&] { return desktop->statusIcon().geometry().isValid(); })) << "the icon was not embedded";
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
  ASSERT_TRUE(pumpUntil([&] { return desktop->statusIcon().geometry().isValid(); })) << "the icon was not embedded";
  window->hide();
  ASSERT_TRUE(RunXdotool(At(IconCentre()) + QStringList{"sleep", "0.2", "mousedown", "1", "sleep", "0.12", "mouseup", "1"}));
  EXPECT_TRUE(pumpUntil([&] { return window->isVisible(); }));
}

TEST_F(StatusIconTest, TheMenuOpensTheRecordingsFolderAndOffersSettingsOnlyWhereSomethingTakesThem) {
  OpenedPaths opened;
  StartRecorder();
  ASSERT_TRUE(pumpUntil([&] { return desktop->statusIcon().geometry().isValid(); })) << "the icon was not embedded";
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
TEST_F(StatusIconTest, GoesIntoATrayThatStartsLateOrRestarts) {
  tray.reset();
  StartRecorder();
  tray = std::make_unique<TrayHost>();
  ASSERT_TRUE(pumpUntil([&] { return desktop->statusIcon().geometry().isValid(); })) << "not in the late tray";
  EXPECT_EQ(TooltipUnderPointer(), "Talvanne: attached, not recording");

  // The new panel's tray is at the other end of the screen's top edge (1280 pixels wide).
  tray.reset();
  tray = std::make_unique<TrayHost>(TrayHost::End::Left);
  ASSERT_TRUE(pumpUntil([&] { return desktop->statusIcon().geometry().right() < 640; })) << "not in the new tray";
  EXPECT_EQ(TooltipUnderPointer(), "Talvanne: attached, not recording");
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
