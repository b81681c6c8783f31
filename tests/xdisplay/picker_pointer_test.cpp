// The picker as a person uses it, on a real X server: the pointer pressed on a call's check box and held
// as a person holds a click, across rebuilds of the picker, then "Record Checked" and the call's two
// files; the space key on the row the user is on; and the window's icon as the X server holds it.
#include "picker_window.h"
#include "x_server.h"

#include "recording/call_state.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int WaitMs = 15000;  // generous: a loaded machine

QStringList At(QPoint point) { return {"mousemove", QString::number(point.x()), QString::number(point.y())}; }

class PickerOnXServer : public testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<PhonesimProcess>(bus.address());
    // In progress before the recorder attaches, so no notification starts its recording: only a tick.
    client->send("call 3 INPROGRESS Anna");
    client->send("audio 3 mic tone 440");
    client->send("audio 3 out tone 880");
    recorder = std::make_unique<PickerWindow>([](QObject* owner) { return std::make_unique<TSkype>(owner); });
    // The designed rebuild every 100 ms: the window rebuilds only when the calls change, and a click or key
    // held across rebuilds must keep working all the same.
    rebuilds.setInterval(100);
    QObject::connect(&rebuilds, &QTimer::timeout, [this] {
      window().RefreshActiveCalls();
      ++ticks;
    });
    rebuilds.start();
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    ASSERT_TRUE(pumpUntil([&] { return window().pnMain->isEnabled(); }, WaitMs)) << "not attached";
    ASSERT_TRUE(pumpUntil([&] { return recorder->RowIds() == std::vector<std::int32_t>{3}; }, WaitMs));
  }

  TfmTalvanne& window() { return *recorder->window; }
  bool Ticked(int row) { return recorder->Rows().at(static_cast<std::size_t>(row)).ticked; }

  // Where a person points at row `row` of the picker: its check box, or its text right of it. The rows
  // are replaced at every tick, so the place is taken from the row there now.
  QPoint CheckBoxOf(int row) { return window().clbActiveCalls->viewport()->mapToGlobal(CheckBox(row).center()); }
  QPoint TextOf(int row) {
    const QRect box = CheckBox(row);
    return window().clbActiveCalls->viewport()->mapToGlobal(QPoint(box.right() + 40, box.center().y()));
  }
  QPoint CentreOf(const QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

  // A person's click: the left button pressed at `point`, held for at least `holdMs` and across at least
  // `rebuilds` ticks of the picker, then released.
  void Click(QPoint point, int holdMs, int rebuilds) {
    ASSERT_TRUE(RunXdotool(At(point) + QStringList{"mousedown", "1"}));
    const int ticksBefore = ticks;
    QElapsedTimer held;
    held.start();
    ASSERT_TRUE(pumpUntil([&] { return held.elapsed() >= holdMs && ticks - ticksBefore >= rebuilds; }, WaitMs));
    ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  }
  // The space key pressed on the focused row and held across at least one tick, then released.
  void PressSpace() {
    ASSERT_TRUE(RunXdotool({"keydown", "space"}));
    const int ticksBefore = ticks;
    ASSERT_TRUE(pumpUntil([&] { return ticks > ticksBefore; }, WaitMs));
    ASSERT_TRUE(RunXdotool({"keyup", "space"}));
  }
  void LetTicksPass(int count) {
    const int until = ticks + count;
    ASSERT_TRUE(pumpUntil([&] { return ticks >= until; }, WaitMs));
  }

  PrivateBus bus;
  std::unique_ptr<PhonesimProcess> client;
  std::unique_ptr<PickerWindow> recorder;
  QTimer rebuilds;
  int ticks = 0;

 private:
  QRect CheckBox(int row) {
    QListWidget* list = window().clbActiveCalls;
    const QListWidgetItem* item = list->item(row);
    QStyleOptionViewItem option;
    option.initFrom(list);
    option.rect = list->visualItemRect(item);
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.checkState = item->checkState();
    option.text = item->text();
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.widget = list;
    return list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list);
  }
};

struct ClickCase {
  const char* what;
  int holdMs;
  int rebuilds;  // ticks of the picker between press and release, at least
};
void PrintTo(const ClickCase& c, std::ostream* out) { *out << c.what; }

class PickerClick : public PickerOnXServer, public testing::WithParamInterface<ClickCase> {};

TEST_P(PickerClick, TicksTheCallAndRecordCheckedRecordsItIntoTwoFiles) {
  const ClickCase& c = GetParam();
  Click(CheckBoxOf(0), c.holdMs, c.rebuilds);
  EXPECT_TRUE(Ticked(0)) << "a click on the check box ticks the call once";
  LetTicksPass(3);
  ASSERT_TRUE(Ticked(0)) << "the tick stays across rebuilds";

  Click(CentreOf(window().btnRecordSelected), 150, 0);
  ASSERT_TRUE(pumpUntil([&] { return window().Calls().Count() == 1; }, WaitMs));
  EXPECT_FALSE(Ticked(0)) << "handed to the recording, the row is unticked";
  ASSERT_FALSE(client->waitForTrace("^audio open 3 mic ", WaitMs).empty());
  ASSERT_FALSE(client->waitForTrace("^audio open 3 out ", WaitMs).empty());
  const TCallState* record = window().Calls()[0];
  ASSERT_TRUE(pumpUntil([&] { return record->MicBytes() > 0 && record->RecBytes() > 0; }, WaitMs));

  client->send("wait 1");
  client->send("status 3 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return window().Calls().Count() == 0; }, WaitMs));
  recorder->ExpectTwoDecodableFiles(3);
}

INSTANTIATE_TEST_SUITE_P(Holds, PickerClick,
                         testing::Values(ClickCase{"HeldAcrossTwoRebuilds", 150, 2},
                                         ClickCase{"HeldAcrossFourRebuilds", 400, 4},
                                         ClickCase{"Quick", 20, 0}),
                         [](const testing::TestParamInfo<ClickCase>& info) { return std::string(info.param.what); });

TEST_F(PickerOnXServer, ASecondClickUnticksAndAClickOnTheTextTicksNothing) {
  Click(CheckBoxOf(0), 150, 2);
  ASSERT_TRUE(Ticked(0));
  Click(CheckBoxOf(0), 150, 2);
  EXPECT_FALSE(Ticked(0));
  Click(TextOf(0), 150, 2);
  LetTicksPass(2);
  EXPECT_FALSE(Ticked(0));
  EXPECT_EQ(window().clbActiveCalls->currentRow(), 0) << "the clicked row stays the current one";
}

TEST_F(PickerOnXServer, ADoubleClickOnTheCheckBoxIsTwoClicks) {
  // Two clicks 120 ms apart, each held 20 ms (xdotool's own timing): tick, then untick.
  ASSERT_TRUE(RunXdotool(At(CheckBoxOf(0)) + QStringList{"click", "--repeat", "2", "--delay", "120", "1"}));
  LetTicksPass(2);
  EXPECT_FALSE(Ticked(0));
  ASSERT_TRUE(RunXdotool(At(CheckBoxOf(0)) + QStringList{"click", "--repeat", "3", "--delay", "120", "1"}));
  LetTicksPass(2);
  EXPECT_TRUE(Ticked(0));
}

TEST_F(PickerOnXServer, SpaceTogglesTheRowTheUserIsOn) {
  client->send("call 4 INPROGRESS Ben");
  ASSERT_TRUE(pumpUntil([&] { return recorder->RowIds() == std::vector<std::int32_t>{3, 4}; }, WaitMs));
  // No window manager here to give the window the keyboard when it is clicked: the test does that.
  ASSERT_TRUE(RunXdotool({"windowfocus", "--sync", QString::number(window().winId())}));
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &window(); }, WaitMs));
  Click(TextOf(1), 150, 2);
  ASSERT_TRUE(pumpUntil([&] { return window().clbActiveCalls->hasFocus(); }, WaitMs));
  LetTicksPass(2);

  PressSpace();
  LetTicksPass(2);
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Anna", 3, false}, {"Ben", 4, true}}));
  PressSpace();
  LetTicksPass(2);
  EXPECT_EQ(recorder->Rows(), (std::vector<PickerRow>{{"Anna", 3, false}, {"Ben", 4, false}}));
}

// With many calls the list scrolls. Rebuilds keep it where the person left it, also at the very top, while
// the row they are on lies below the visible part: the top rows stay in view and take a press.
TEST_F(PickerOnXServer, RebuildsKeepTheTopRowsInViewWithTheCurrentRowBelowThem) {
  std::vector<std::int32_t> ids{3};
  for (int id = 100; id < 129; ++id) {
    client->send("call " + std::to_string(id) + " INPROGRESS Caller " + std::to_string(id));
    ids.push_back(id);
  }
  ASSERT_TRUE(pumpUntil([&] { return recorder->RowIds() == ids; }, WaitMs));
  QListWidget* list = window().clbActiveCalls;
  QScrollBar* scroll = list->verticalScrollBar();
  ASSERT_TRUE(pumpUntil([&] { return scroll->maximum() > 0; }, WaitMs)) << "30 rows do not fit";

  // The person goes to the last row with the keyboard, then scrolls back up with the wheel.
  ASSERT_TRUE(RunXdotool({"windowfocus", "--sync", QString::number(window().winId())}));
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &window(); }, WaitMs));
  Click(TextOf(0), 150, 0);
  ASSERT_TRUE(RunXdotool({"key", "End"}));
  ASSERT_TRUE(pumpUntil([&] { return list->currentRow() == 29 && scroll->value() == scroll->maximum(); }, WaitMs));
  ASSERT_TRUE(RunXdotool(At(TextOf(29)) + QStringList{"click", "--repeat", "40", "--delay", "30", "4"}));
  ASSERT_TRUE(pumpUntil([&] { return scroll->value() == 0; }, WaitMs)) << "the wheel scrolls to the top";

  rebuilds.stop();  // ten rebuilds of the test's own from here
  for (int rebuild = 0; rebuild < 10; ++rebuild) {
    window().RefreshActiveCalls();
    RunEventLoopFor(30);
    ASSERT_EQ(scroll->value(), 0) << "after rebuild " << rebuild + 1;
  }
  EXPECT_EQ(list->currentRow(), 29) << "the current row is carried";
  ASSERT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(0))));
  Click(CheckBoxOf(0), 150, 0);
  EXPECT_TRUE(Ticked(0)) << "a press on the top row ticks it";
  EXPECT_EQ(scroll->value(), 0);
}

TEST_F(PickerOnXServer, TheWindowShowsTheProgramsIcon) {
  QProcess xprop;
  xprop.start("xprop", {"-id", QString::number(window().winId()), "_NET_WM_ICON"});
  ASSERT_TRUE(xprop.waitForFinished(WaitMs));
  const QString icon = QString::fromLocal8Bit(xprop.readAllStandardOutput());
  EXPECT_TRUE(icon.startsWith("_NET_WM_ICON(CARDINAL) = ")) << icon.left(200).toStdString();
}

}  // namespace
