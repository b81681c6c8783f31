// The recordings list of a real window on the offscreen platform: the real client component against the
// simulated client on a private bus, real listeners, engine streams and encoders. The meters are checked
// in grabbed images of the list's viewport.
#include "recording/call_state.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "ui/main_window.h"
#include "ui/recordings_list.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QAbstractItemModelTester>
#include <QPaintEvent>
#include <QSignalSpy>
#include <QProxyStyle>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <memory>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QColor& colour, std::ostream* out) {
  *out << "rgb(" << colour.red() << ", " << colour.green() << ", " << colour.blue() << ")";
}

namespace {

constexpr int WaitMs = 15000;  // generous: a loaded 2-core machine
constexpr int MicColumn = 5, RecColumn = 6;
constexpr double SecondsPerDay = 86400.0;

const QColor Black(0, 0, 0), Yellow(255, 255, 0), Red(255, 0, 0);

// A tone at half of full scale peaks near 16384 of 65535: -12 dB, a fraction of 0.8 and, in the 96
// pixels of a 100-pixel column's bar area, a yellow bar of trunc(96 × 0.8f) = 76 pixels.
constexpr const char* HalfScaleTone = "tone 440 0.5";
constexpr int HalfScaleBarIn100 = 76;

// What a grabbed meter cell shows along its middle line.
struct MeterPixels {
  bool blackCell = false;  // the cell inset by 1 pixel is black wherever the bar is not
  int barWidth = 0;        // from the bar's left edge, 2 pixels inside the column
  QColor barColour;
  QColor margin;  // the pixel at the column's left edge, left as the list painted it
};

class RecordingsList : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(programDir.isValid());
    client = std::make_unique<PhonesimProcess>(bus.address());
    TStartOptions options;
    options.arguments = QStringList{"mp3"};
    options.programFile = programDir.filePath("talvanne");
    options.createSkype = [](QObject* owner) { return std::make_unique<TSkype>(owner); };
    options.reportError = [this](const QString&, const QString& message) { reports.push_back(message.toStdString()); };
    window = std::make_unique<TfmTalvanne>(std::move(options));
    window->show();
    ASSERT_TRUE(pumpUntil([&] { return window->pnMain->isEnabled(); }, WaitMs)) << LogText();
  }

  void TearDown() override { EXPECT_TRUE(reports.empty()) << reports.front(); }

  // A call that goes into progress is recorded by the window; its two sides stream once connected.
  TCallState* Record(int callId, const std::string& names) {
    const std::string id = std::to_string(callId);
    client->send("call " + id + " RINGING " + names);
    client->send("status " + id + " INPROGRESS");
    EXPECT_FALSE(client->waitForTrace("^audio open " + id + " out ", WaitMs).empty()) << LogText();
    EXPECT_FALSE(client->waitForTrace("^audio open " + id + " mic ", WaitMs).empty()) << LogText();
    return window->FindCallState(callId);
  }

  QTreeView* List() const { return window->lvCalls; }
  QHeaderView* Header() const { return window->lvCalls->header(); }
  QAbstractItemModel* Model() const { return window->lvCalls->model(); }

  std::string Cell(int row, int column) const {
    return Model()->data(Model()->index(row, column), Qt::DisplayRole).toString().toStdString();
  }

  // The cell of a column in viewport coordinates: from the row's top and height and the columns' current
  // widths, less the horizontal scroll.
  QRect CellRect(int row, int column) const {
    int left = -List()->horizontalScrollBar()->value();
    for (int k = 0; k < column; ++k) left += Header()->sectionSize(k);
    const QRect rowCell = List()->visualRect(Model()->index(row, 0));
    return QRect(left, rowCell.top(), Header()->sectionSize(column), rowCell.height());
  }

  QImage Grab() const { return List()->viewport()->grab().toImage(); }

  MeterPixels ReadMeter(const QImage& image, const QRect& cell) const {
    MeterPixels meter;
    const int y = cell.top() + cell.height() / 2;
    const int barLeft = cell.left() + 2, barRight = cell.left() + cell.width() - 3;  // inclusive
    meter.margin = image.pixelColor(cell.left(), y);
    int x = barLeft;
    if (x <= barRight && image.pixelColor(x, y) != Black) {
      meter.barColour = image.pixelColor(x, y);
      while (x <= barRight && image.pixelColor(x, y) == meter.barColour) ++x;
    }
    meter.barWidth = x - barLeft;
    // The rest of the bar area, the 1-pixel ring inside the column and the bar's rows above and below
    // the middle line are black or bar.
    meter.blackCell = true;
    for (int py = cell.top() + 1; py <= cell.bottom() - 1; ++py)
      for (int px = cell.left() + 1; px <= cell.left() + cell.width() - 2; ++px) {
        const bool inBar = px >= barLeft && px < barLeft + meter.barWidth && py > cell.top() + 1 && py < cell.bottom() - 1;
        const QColor expected = inBar ? meter.barColour : Black;
        if (image.pixelColor(px, py) != expected) meter.blackCell = false;
      }
    return meter;
  }

  // Grabs until the meter shows a bar of the given width (the first audio blocks are still arriving),
  // then returns what the last grab shows.
  MeterPixels WaitForBar(int row, int column, int barWidth) {
    MeterPixels meter;
    pumpUntil(
        [&] {
          meter = ReadMeter(Grab(), CellRect(row, column));
          return meter.barWidth == barWidth;
        },
        WaitMs);
    return meter;
  }

  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    const QString text = window->meLog->toPlainText();
    if (!text.isEmpty())
      for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
    return lines;
  }
  std::string LogText() const {
    std::string text;
    for (const std::string& line : Log()) text += line + "\n";
    return text;
  }

  PrivateBus bus;
  QTemporaryDir programDir;
  std::unique_ptr<PhonesimProcess> client;
  std::vector<std::string> reports;
  std::unique_ptr<TfmTalvanne> window;
};

TEST_F(RecordingsList, RowShowsCallIdConversationRunningTimeAndSizes) {
  TCallState* record = Record(11, "Anna | Bo | Cid");
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(Model()->rowCount(), 1);
  EXPECT_EQ(Cell(0, 0), "11");
  // The label shows once the client has told it, whole.
  ASSERT_TRUE(pumpUntil([&] { return !Cell(0, 1).empty(); }, WaitMs));
  EXPECT_EQ(Cell(0, 1), "Anna + Bo Cid");
  EXPECT_EQ(Cell(0, 2).substr(0, 6), "00:00:");
  EXPECT_EQ(Cell(0, 3).back(), 'B');
  EXPECT_EQ(Cell(0, 4).back(), 'B');
  EXPECT_EQ(Cell(0, MicColumn), "");
  EXPECT_EQ(Cell(0, RecColumn), "");
}

TEST_F(RecordingsList, EveryPaintProducesTheRowAnew) {
  TCallState* record = Record(11, "Anna");
  ASSERT_NE(record, nullptr);
  List()->viewport()->repaint();
  EXPECT_EQ(Cell(0, 2).substr(0, 6), "00:00:");
  // No tick in between: a paint alone must show the new running time.
  window->trmListUpdate->stop();
  record->StartTime -= 2.0 / 24.0;
  List()->viewport()->repaint();
  EXPECT_EQ(Cell(0, 2).substr(0, 6), "02:00:");
}

// The running time of a recording that started `elapsedSeconds` (and a half, to stay clear of the
// turning second) ago; the clock is read by the list itself, so the text may show the next second.
void ExpectRunningTime(TfmTalvanne& window, TCallState* record, double elapsedSeconds,
                       const std::vector<std::string>& texts) {
  record->StartTime = Now() - (elapsedSeconds + 0.5) / SecondsPerDay;
  TListRowTexts row;
  window.lvCallsData(0, row);
  const std::string shown = row.subItems[1];
  EXPECT_TRUE(shown == texts[0] || shown == texts[1]) << elapsedSeconds << " s: " << shown;
}

TEST_F(RecordingsList, RunningTimeShowsNoDaysAndSurvivesThe32BitMillisecondRange) {
  TCallState* record = Record(11, "Anna");
  ASSERT_NE(record, nullptr);
  ExpectRunningTime(*window, record, 3723, {"01:02:03", "01:02:04"});
  ExpectRunningTime(*window, record, 25 * 3600, {"01:00:00", "01:00:01"});
  ExpectRunningTime(*window, record, 2147482, {"20:31:22", "20:31:23"});  // the last that fit
  ExpectRunningTime(*window, record, 2147484, {"20:31:24", "20:31:25"});  // no longer fit in 32 bits
  ExpectRunningTime(*window, record, 400 * SecondsPerDay + 3723, {"01:02:03", "01:02:04"});
}

TEST_F(RecordingsList, ToneDrawsItsBarAndSilenceOnlyTheBlackCell) {
  TCallState* record = Record(11, "Anna");
  ASSERT_NE(record, nullptr);
  client->send("audio 11 mic " + std::string(HalfScaleTone));

  const MeterPixels mic = WaitForBar(0, MicColumn, HalfScaleBarIn100);
  EXPECT_EQ(mic.barWidth, HalfScaleBarIn100);
  EXPECT_EQ(mic.barColour, Yellow);
  EXPECT_TRUE(mic.blackCell);
  EXPECT_NE(mic.margin, Black);

  const MeterPixels rec = ReadMeter(Grab(), CellRect(0, RecColumn));  // the out side sends silence
  EXPECT_EQ(rec.barWidth, 0);
  EXPECT_TRUE(rec.blackCell);
  EXPECT_NE(rec.margin, Black);
}

TEST_F(RecordingsList, FailedLevelQueryDrawsAFullRedBar) {
  TCallState* record = Record(11, "Anna");
  ASSERT_NE(record, nullptr);
  const HSTREAM recStream = record->RecStream;
  record->RecStream = 0;  // as after a failed stream creation
  const MeterPixels rec = WaitForBar(0, RecColumn, 96);
  record->RecStream = recStream;
  EXPECT_EQ(rec.barWidth, 96);
  EXPECT_EQ(rec.barColour, Red);
}

TEST_F(RecordingsList, BarSpansTheColumnAtItsCurrentWidthAndScrollPosition) {
  TCallState* record = Record(11, "Anna");
  ASSERT_NE(record, nullptr);
  client->send("audio 11 mic " + std::string(HalfScaleTone));
  ASSERT_EQ(WaitForBar(0, MicColumn, HalfScaleBarIn100).barWidth, HalfScaleBarIn100);

  // 4 pixels: a black cell of 2 and no bar. 2 pixels: nothing painted at all. (Qt's header keeps
  // sections at least a text line wide unless told otherwise.)
  Header()->setMinimumSectionSize(0);
  Header()->resizeSection(MicColumn, 4);
  ASSERT_EQ(Header()->sectionSize(MicColumn), 4);
  const MeterPixels four = ReadMeter(Grab(), CellRect(0, MicColumn));
  EXPECT_EQ(four.barWidth, 0);
  EXPECT_TRUE(four.blackCell);
  EXPECT_NE(four.margin, Black);
  Header()->resizeSection(MicColumn, 2);
  const QImage image = Grab();
  const QRect two = CellRect(0, MicColumn);
  for (int x = two.left(); x < two.left() + 2; ++x)
    for (int y = two.top(); y <= two.bottom(); ++y) EXPECT_NE(image.pixelColor(x, y), Black) << x << "," << y;

  Header()->resizeSection(MicColumn, 150);  // bar area 146: trunc(146 × 0.8f) = 116
  EXPECT_EQ(WaitForBar(0, MicColumn, 116).barWidth, 116);
  EXPECT_TRUE(ReadMeter(Grab(), CellRect(0, MicColumn)).blackCell);

  // A narrow window scrolls the list sideways: the cell moves left with the scroll, the bar with it.
  window->resize(500, window->height());
  ASSERT_TRUE(pumpUntil([&] { return List()->horizontalScrollBar()->maximum() > 0; }, WaitMs));
  List()->horizontalScrollBar()->setValue(List()->horizontalScrollBar()->maximum());
  ASSERT_LT(CellRect(0, MicColumn).left(), 60 + 180 + 60 + 110 + 110);
  const MeterPixels scrolled = WaitForBar(0, MicColumn, 116);
  EXPECT_EQ(scrolled.barWidth, 116);
  EXPECT_EQ(scrolled.barColour, Yellow);
  EXPECT_TRUE(scrolled.blackCell);
}

TEST_F(RecordingsList, SelectedRowKeepsItsMetersOnTheSelectionBackground) {
  TCallState* record = Record(11, "Anna");
  ASSERT_NE(record, nullptr);
  client->send("audio 11 mic " + std::string(HalfScaleTone));
  List()->selectionModel()->select(Model()->index(0, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const MeterPixels mic = WaitForBar(0, MicColumn, HalfScaleBarIn100);
  EXPECT_EQ(mic.barWidth, HalfScaleBarIn100);
  EXPECT_EQ(mic.barColour, Yellow);
  EXPECT_TRUE(mic.blackCell);
  // The margin shows the selection like the empty left part of the right-aligned size column beside it.
  const QImage image = Grab();
  const QRect sizeCell = CellRect(0, 4);
  const QColor selection = image.pixelColor(sizeCell.left() + 3, sizeCell.top() + sizeCell.height() / 2);
  EXPECT_NE(selection, List()->palette().color(QPalette::Base));
  EXPECT_EQ(mic.margin, selection);
}

// The list reads the labels from the client component's copy: a client that is gone costs a paint
// nothing, before its departure is known and after (the copy is then dropped and the label is empty).
TEST_F(RecordingsList, ClientThatIsGoneCostsThePaintNothing) {
  TCallState* record = Record(11, "Anna");
  ASSERT_NE(record, nullptr);
  window->trmListUpdate->stop();
  client->kill();
  List()->viewport()->repaint();
  EXPECT_EQ(Cell(0, 0), "11");
  ASSERT_TRUE(pumpUntil([&] { return LogText().find("Attatchment status: Not Available") != std::string::npos; },
                        WaitMs))
      << LogText();
  List()->viewport()->repaint();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(Cell(0, 0), "11");
  EXPECT_EQ(Cell(0, 1), "");
  EXPECT_TRUE(ReadMeter(Grab(), CellRect(0, RecColumn)).blackCell);
}

// A stop by hand says which recording ended, after how long, and its two files: the only line it adds.
TEST_F(RecordingsList, DoubleClickStopsTheSelectedRowsRecordingAndLogsItsLengthAndFiles) {
  ASSERT_NE(Record(11, "Anna"), nullptr);
  TCallState* stopped = Record(12, "Bo");
  ASSERT_NE(stopped, nullptr);
  ASSERT_EQ(Model()->rowCount(), 2);
  const std::vector<std::string> logBefore = Log();
  const auto fileName = [](const TRecordingSide& side) {
    const std::string& path = side.file->Path();
    return path.substr(path.rfind('/') + 1);
  };
  const std::string mic = fileName(stopped->Mic), rec = fileName(stopped->Rec);

  const QRect second = CellRect(1, 1);
  // As the user's double-click arrives: a click, which selects the row, then the double-click.
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, second.center());
  QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, second.center());

  ASSERT_TRUE(pumpUntil([&] { return Model()->rowCount() == 1; }, WaitMs));
  EXPECT_EQ(window->FindCallState(12), nullptr);
  ASSERT_NE(window->FindCallState(11), nullptr);
  EXPECT_EQ(Cell(0, 0), "11");
  EXPECT_FALSE(client->waitForTrace("^audio close 12 mic ", WaitMs).empty());
  EXPECT_FALSE(client->waitForTrace("^audio close 12 out ", WaitMs).empty());
  EXPECT_TRUE(client->traceMatching("^audio close 11 ").empty());
  // The call itself goes on (the component's copy of the calls may be a query behind on a loaded machine).
  EXPECT_TRUE(pumpUntil([&] { return window->Skype()->ActiveCalls()->Count() == 2; }, WaitMs));
  std::vector<std::string> logAfter = Log();
  ASSERT_EQ(logAfter.size(), logBefore.size() + 1);
  EXPECT_TRUE(std::equal(logBefore.begin(), logBefore.end(), logAfter.begin()));
  const std::string& line = logAfter.back();
  const std::string files = ": " + mic + " and " + rec;
  EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - std::min(line.size(), files.size())),
                               std::regex("Call 12 stopped by hand after 0:00:[0-9]{2}")))
      << line;
  EXPECT_TRUE(line.ends_with(files)) << line;
  EXPECT_NE(mic.find("-12-mic."), std::string::npos) << mic;
  EXPECT_NE(rec.find("-12-rec."), std::string::npos) << rec;
}

TEST_F(RecordingsList, DoubleClickWithoutASelectedRowDoesNothing) {
  ASSERT_NE(Record(11, "Anna"), nullptr);
  List()->clearSelection();
  window->lvCallsDblClick();
  // Also a real double-click on the empty part of the list, below the rows.
  const QRect below = CellRect(0, 1).translated(0, 3 * CellRect(0, 1).height());
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, below.center());
  QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, below.center());
  QCoreApplication::processEvents();  // the double-click is delivered synchronously; anything queued runs
  EXPECT_EQ(Model()->rowCount(), 1);
  EXPECT_NE(window->FindCallState(11), nullptr);
  EXPECT_TRUE(client->traceMatching("^audio close 11 ").empty());
}

TEST_F(RecordingsList, OnlyTheLeftButtonsDoubleClickStops) {
  ASSERT_NE(Record(11, "Anna"), nullptr);
  const QPoint row = CellRect(0, 1).center();
  for (const Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, row);  // the row is selected
    QTest::mouseClick(List()->viewport(), button, {}, row);
    QTest::mouseDClick(List()->viewport(), button, {}, row);
    QCoreApplication::processEvents();
    EXPECT_EQ(Model()->rowCount(), 1) << "button " << button;
  }
  EXPECT_TRUE(client->traceMatching("^audio close 11 ").empty());
  QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, row);
  EXPECT_TRUE(pumpUntil([&] { return Model()->rowCount() == 0; }, WaitMs));
}

TEST_F(RecordingsList, StartingAndStoppingKeepTheUsersSelection) {
  ASSERT_NE(Record(11, "Anna"), nullptr);
  ASSERT_NE(Record(12, "Bo"), nullptr);
  int resets = 0;
  QObject::connect(Model(), &QAbstractItemModel::modelReset, List(), [&] { ++resets; });
  List()->selectionModel()->select(Model()->index(1, 0), QItemSelectionModel::ClearAndSelect |
                                                             QItemSelectionModel::Rows);
  auto selectedCall = [&] {
    const QModelIndexList rows = List()->selectionModel()->selectedRows();
    return rows.size() == 1 ? Cell(rows[0].row(), 0) : std::string("none");
  };

  ASSERT_NE(Record(13, "Carl"), nullptr);  // a row below
  EXPECT_EQ(selectedCall(), "12");
  window->StopRecording(window->FindCallState(11));  // the row above: the selected one moves up
  EXPECT_EQ(selectedCall(), "12");
  EXPECT_EQ(Cell(0, 0), "12");
  window->StopRecording(window->FindCallState(13));
  EXPECT_EQ(selectedCall(), "12");
  EXPECT_EQ(resets, 0);
}

// Counts the size computations of item view cells, which the list's delegate asks the style for.
class SizeCountingStyle final : public QProxyStyle {
 public:
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    if (type == CT_ItemViewItem) ++itemSizes;
    return QProxyStyle::sizeFromContents(type, option, size, widget);
  }
  mutable int itemSizes = 0;
};

TEST_F(RecordingsList, TicksRepaintTheRowsWithoutComputingTheirSizes) {
  ASSERT_NE(Record(11, "Anna"), nullptr);
  ASSERT_NE(Record(12, "Bo"), nullptr);
  auto* style = new SizeCountingStyle;  // owned by the application from here on
  List()->setStyle(style);
  RunEventLoopFor(300);  // the list laid out anew in the new style
  const std::string before = Cell(0, 2);
  style->itemSizes = 0;
  for (int tick = 0; tick < 10; ++tick) {
    window->trmListUpdateTimer();
    List()->viewport()->repaint();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(style->itemSizes, 0);
  // And the rows are painted anew all the same: a grab shows the meters of the audio that flows.
  EXPECT_TRUE(WaitForBar(0, MicColumn, ReadMeter(Grab(), CellRect(0, MicColumn)).barWidth).blackCell);
}

// What the viewport was asked to paint, as one region, from the paint events that reach it.
class PaintedRegion final : public QObject {
 public:
  explicit PaintedRegion(QWidget* viewport) { viewport->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) region += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
  QRegion region;
};

// A tick repaints the cells whose text or bar changed, and no others: not the call id and the
// conversation, which stay as they are.
TEST_F(RecordingsList, TicksRepaintOnlyTheCellsThatChanged) {
  TCallState* record = Record(11, "Anna");
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return Cell(0, 1) == "Anna"; }, WaitMs));
  window->trmListUpdate->stop();
  window->trmListUpdateTimer();
  RunEventLoopFor(100);  // everything shown once
  PaintedRegion painted(List()->viewport());
  record->StartTime -= 1.0 / 24.0;  // an hour more of running time
  window->trmListUpdateTimer();
  RunEventLoopFor(100);
  EXPECT_TRUE(painted.region.contains(CellRect(0, 2).center())) << "the running time changed";
  EXPECT_FALSE(painted.region.intersects(CellRect(0, 0))) << "the call id did not";
  EXPECT_FALSE(painted.region.intersects(CellRect(0, 1))) << "the conversation did not";
  EXPECT_EQ(Cell(0, 2).substr(0, 6), "01:00:");
}

// Under Qt's model tester, as recordings start and stop: a tick tells of the cells it changed, each run
// of them once, and of no other; the meters paint the level read at the tick.
TEST_F(RecordingsList, ATickTellsOfTheCellsItChangedAndNoOthers) {
  QAbstractItemModelTester tester(Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  TCallState* record = Record(11, "Anna");
  ASSERT_NE(record, nullptr);
  ASSERT_NE(Record(12, "Bo"), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return Cell(0, 1) == "Anna" && Cell(1, 1) == "Bo"; }, WaitMs));
  window->trmListUpdate->stop();
  window->trmListUpdateTimer();
  RunEventLoopFor(100);
  QSignalSpy changes(Model(), &QAbstractItemModel::dataChanged);
  record->StartTime -= 1.0 / 24.0;  // an hour more of running time for the first row
  window->trmListUpdateTimer();
  std::set<std::pair<int, int>> told;
  for (const QList<QVariant>& change : changes) {
    const auto from = change[0].value<QModelIndex>(), to = change[1].value<QModelIndex>();
    ASSERT_EQ(from.row(), to.row()) << "one row a change";
    for (int column = from.column(); column <= to.column(); ++column) EXPECT_TRUE(told.emplace(from.row(), column).second);
  }
  EXPECT_TRUE(told.count({0, 2})) << "the running time changed";
  EXPECT_FALSE(told.count({0, 0}) || told.count({0, 1}) || told.count({1, 0}) || told.count({1, 1}))
      << "the call ids and conversations did not";
  for (const int column : {MicColumn, RecColumn})
    EXPECT_EQ(Model()->index(0, column).data(TRecordingsModel::LevelRole).toUInt(),
              BASS_ChannelGetLevel(column == MicColumn ? record->MicStream : record->RecStream) & 0xFFFF)
        << "the level the tick read";
  client->send("status 11 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return Model()->rowCount() == 1; }, WaitMs));
  window->trmListUpdateTimer();
  EXPECT_EQ(Cell(0, 1), "Bo");
}

}  // namespace
