// The window as designed, start-up with its log lines, and the error report.

#include "window_harness.h"

#include "recording/call_state.h"
#include "support/private_bus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include <QThread>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>

namespace {

mode_t PermissionsOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

struct ModeCase {
  QStringList arguments;
  const char* expectedExtension;
};
void PrintTo(const ModeCase& c, std::ostream* out) {
  // No arguments at all must not print like one empty argument: each case needs a name of its own.
  if (c.arguments.isEmpty()) *out << "(no arguments)";
  else *out << '"' << c.arguments.join("\" \"").toStdString() << '"';
}

class StartupModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(StartupModeTest, LogsModeAndDataDirectoryAndExtendsCaption) {
  PrivateBus bus;
  WindowHarness harness;
  TfmTalvanne& window = harness.Start(GetParam().arguments);

  EXPECT_EQ(harness.LogLines(), (std::vector<std::string>{
                                    std::string("Recording Mode: ") + GetParam().expectedExtension,
                                    "Data Directory: " + harness.DataDir(),
                                }));
  EXPECT_EQ(window.windowTitle(), "Talvanne     - R1");
  EXPECT_EQ(QCoreApplication::applicationName(), "Talvanne");
  EXPECT_FALSE(window.pnMain->isEnabled());
  EXPECT_NE(window.Skype(), nullptr);
  EXPECT_EQ(window.Calls().Count(), 0);
  EXPECT_TRUE(harness.reports.empty());
  // Created with its missing parent, private.
  EXPECT_EQ(PermissionsOf(harness.DataDir()), 0700u);
  EXPECT_EQ(PermissionsOf(harness.programDir), 0700u);
}

INSTANTIATE_TEST_SUITE_P(FirstArgument, StartupModeTest,
                         testing::Values(ModeCase{{}, "ogg"}, ModeCase{{"MP3"}, "mp3"}, ModeCase{{"mP3"}, "mp3"},
                                         ModeCase{{"ogg"}, "ogg"}, ModeCase{{"wav"}, "ogg"},
                                         ModeCase{{".mp3"}, "ogg"}, ModeCase{{"mp"}, "ogg"},
                                         ModeCase{{"mp3 "}, "ogg"}, ModeCase{{""}, "ogg"},
                                         ModeCase{{"x", "mp3"}, "ogg"}));

// Started for the demo, the window says so where a person looks first: its title and its log's first line.
TEST(StartupTest, TheDemoSaysItIsTheDemoInTheTitleAndTheFirstLogLine) {
  PrivateBus bus;
  WindowHarness harness;
  harness.demo = true;
  TfmTalvanne& window = harness.Start();
  const std::vector<std::string> lines = harness.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("simulated"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "Recording Mode: ogg");
  EXPECT_EQ(window.windowTitle(), "Talvanne     - R1 (demo)");
  EXPECT_EQ(QCoreApplication::applicationName(), "Talvanne");
}

TEST(StartupTest, ExistingDataDirectoryIsUsedAsItIs) {
  PrivateBus bus;
  WindowHarness harness;
  ASSERT_EQ(mkdir(harness.programDir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(harness.DataDir().c_str(), 0750), 0);
  harness.Start();
  EXPECT_EQ(harness.LogLines().size(), 2u);
  EXPECT_EQ(PermissionsOf(harness.DataDir()), 0750u);
}

TEST(StartupTest, WithoutSessionBusRunsWithoutClientObject) {
  for (const bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "no address" : "address of no bus");
    WindowHarness harness;
    const QByteArray noBus = "unix:path=" + harness.directory.path().toUtf8() + "/no-bus";
    ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", unset ? nullptr : &noBus);
    TfmTalvanne& window = harness.Start();

    const auto lines = harness.LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Exception EOleSysError: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("Exception EOleSysError: ").size());
    EXPECT_EQ(lines[1], "This usually occurs when Skype4COM is not registered. Install Skype4COM.msi to fix this.");
    EXPECT_EQ(window.windowTitle(), "Talvanne");
    EXPECT_EQ(window.Skype(), nullptr);
    EXPECT_FALSE(window.pnMain->isEnabled());
    EXPECT_TRUE(harness.reports.empty());
    EXPECT_EQ(PermissionsOf(harness.DataDir()), 0700u);
    // The timer keeps ticking without a client object and without errors.
    QElapsedTimer ticking;
    ticking.start();
    while (ticking.elapsed() < 350) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(harness.reports.empty());
  }
}

TEST(StartupTest, OtherErrorFromTheClientIsReportedAndTheWindowOpens) {
  WindowHarness harness;
  TfmTalvanne& window = harness.Start({}, [](QObject*) -> std::unique_ptr<ISkype> {
    throw std::logic_error("the client component is broken");
  });
  QCoreApplication::processEvents();  // the report shows from the event loop
  ASSERT_EQ(harness.reports.size(), 1u);
  EXPECT_EQ(harness.reports[0].title, "Talvanne");
  EXPECT_EQ(harness.reports[0].message, "the client component is broken");
  EXPECT_TRUE(harness.LogLines().empty());
  EXPECT_EQ(window.windowTitle(), "Talvanne");
  window.show();
  EXPECT_TRUE(window.isVisible());
}

// The icon the install ships beside the desktop entry, which names the icon "talvanne".
TEST(WindowTest, ShowsTheInstalledIconAndNamesTheDesktopEntry) {
  PrivateBus bus;
  WindowHarness harness;
  TfmTalvanne& window = harness.Start();
  EXPECT_EQ(QGuiApplication::desktopFileName(), "org.talvanne.Talvanne");
  QFile entry(TALVANNE_SOURCE_DIR "/data/talvanne.desktop.in");
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(entry.readAll().contains("\nIcon=talvanne\n"));

  QFile shipped(TALVANNE_SOURCE_DIR "/data/talvanne.svg"), built(":/talvanne.svg");
  ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
  ASSERT_TRUE(built.open(QIODevice::ReadOnly));
  EXPECT_EQ(built.readAll(), shipped.readAll());
  // Rendered: the icon's dark square, drawn from its 64 by 64 design.
  const QImage shown = window.windowIcon().pixmap(64, 64).toImage();
  ASSERT_EQ(shown.size(), QSize(64, 64));
  EXPECT_EQ(shown.pixelColor(32, 5), QColor(0x2b, 0x3a, 0x4a));
}

TEST(WindowTest, LayoutFollowsTheDesign) {
  PrivateBus bus;
  WindowHarness harness;
  TfmTalvanne& window = harness.Start();
  window.show();
  QCoreApplication::processEvents();

  EXPECT_EQ(window.objectName(), "fmTalvanne");
  EXPECT_EQ(window.pos(), QPoint(192, 135));
  EXPECT_EQ(window.size(), QSize(926, 276));
  EXPECT_EQ(window.meLog->geometry(), QRect(0, 0, 926, 110));
  EXPECT_EQ(window.pnMain->geometry(), QRect(0, 110, 926, 166));
  EXPECT_EQ(window.Panel2->geometry(), QRect(0, 0, 185, 166));
  EXPECT_EQ(window.lvCalls->geometry(), QRect(185, 0, 741, 166));
  EXPECT_EQ(window.btnRecordSelected->geometry(), QRect(84, 4, 97, 25));
  EXPECT_EQ(window.clbActiveCalls->geometry(), QRect(0, 32, 181, 133));
  EXPECT_EQ(window.btnRecordSelected->text(), "Record Checked");

  EXPECT_EQ(QFontInfo(window.meLog->font()).family(), "Liberation Mono");
  EXPECT_EQ(window.meLog->font().pixelSize(), 12);
  EXPECT_EQ(QFontInfo(window.font()).family(), "Liberation Sans");
  EXPECT_EQ(window.font().pixelSize(), 11);

  EXPECT_TRUE(window.meLog->isReadOnly());
  EXPECT_EQ(window.meLog->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(window.meLog->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(window.meLog->toPlainText().contains("meLog"));

  EXPECT_TRUE(window.trmListUpdate->isActive());
  EXPECT_EQ(window.trmListUpdate->interval(), 100);

  // Resizing: the log keeps its height, the left column its width, the button and check list their place.
  window.resize(1200, 500);
  QCoreApplication::processEvents();
  EXPECT_EQ(window.meLog->geometry(), QRect(0, 0, 1200, 110));
  EXPECT_EQ(window.pnMain->geometry(), QRect(0, 110, 1200, 390));
  EXPECT_EQ(window.Panel2->geometry(), QRect(0, 0, 185, 390));
  EXPECT_EQ(window.lvCalls->geometry(), QRect(185, 0, 1015, 390));
  EXPECT_EQ(window.btnRecordSelected->geometry(), QRect(84, 4, 97, 25));
  EXPECT_EQ(window.clbActiveCalls->geometry(), QRect(0, 32, 181, 133));
}

// A recorder that runs for weeks keeps only the newest lines of its log.
TEST(WindowTest, TheLogKeepsItsNewestTenThousandLines) {
  PrivateBus bus;
  WindowHarness harness;
  TfmTalvanne& window = harness.Start();
  ASSERT_FALSE(harness.LogLines().empty());  // the start-up lines, which leave first
  for (int k = 1; k <= 10050; ++k) window.LogAppend("line " + std::to_string(k));
  const std::vector<std::string> lines = harness.LogLines();
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.front(), "line 51") << "the oldest left first";
  EXPECT_EQ(lines.back(), "line 10050");
}

TEST(WindowTest, RecordingsListHasTheDesignedColumns) {
  PrivateBus bus;
  WindowHarness harness;
  TfmTalvanne& window = harness.Start();
  QTreeView* list = window.lvCalls;
  const QAbstractItemModel* model = list->model();
  ASSERT_NE(model, nullptr);

  struct Column {
    const char* caption;
    int width;
    Qt::Alignment alignment;
  };
  const Column columns[] = {{"Call ID", 60, Qt::AlignLeft},           {"Conversation", 180, Qt::AlignLeft},
                            {"Runtime", 60, Qt::AlignLeft},           {"Encoded Bytes Mic", 110, Qt::AlignRight},
                            {"Encoded Bytes Rec", 110, Qt::AlignRight}, {"Volume Mic", 100, Qt::AlignLeft},
                            {"Volume Rec", 100, Qt::AlignLeft}};
  ASSERT_EQ(model->columnCount(), 7);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(columns[i].caption);
    EXPECT_EQ(model->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString(), columns[i].caption);
    EXPECT_EQ(list->header()->sectionSize(i), columns[i].width);
    const auto alignment = Qt::Alignment(model->headerData(i, Qt::Horizontal, Qt::TextAlignmentRole).toInt());
    EXPECT_EQ(alignment & Qt::AlignHorizontal_Mask, columns[i].alignment);
  }
  EXPECT_FALSE(list->isHeaderHidden());
  EXPECT_FALSE(list->rootIsDecorated());
  EXPECT_TRUE(list->uniformRowHeights());
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(model->rowCount(), 0);
}

TEST(ErrorGuardTest, ReportsAfterTheHandlerOneErrorAtATimeAndLosesNone) {
  WindowHarness harness;
  const QByteArray noBus = "unix:path=" + harness.directory.path().toUtf8() + "/no-bus";
  ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", &noBus);
  TfmTalvanne& window = harness.Start();
  QCoreApplication::processEvents();
  ASSERT_TRUE(harness.reports.empty());

  // Not shown inside the handler that raised it, where it would hold the handler up: after it returns.
  window.Guard([&] { throw std::runtime_error("first"); });
  EXPECT_TRUE(harness.reports.empty());
  QCoreApplication::processEvents();
  ASSERT_EQ(harness.reports.size(), 1u);
  EXPECT_EQ(harness.reports[0].title, "Talvanne");
  EXPECT_EQ(harness.reports[0].message, "first");

  // An error raised while a report shows waits for it to close, and is shown then.
  WindowHarness nesting;
  TStartOptions options;
  options.programFile = QString::fromStdString(nesting.programDir + "/talvanne");
  TfmTalvanne* self = nullptr;
  std::vector<QString> shown;
  int showing = 0, mostShowing = 0;
  options.reportError = [&](const QString&, const QString& message) {
    mostShowing = std::max(mostShowing, ++showing);
    shown.push_back(message);
    if (message == "outer") self->Guard([] { throw std::runtime_error("while showing"); });
    QCoreApplication::processEvents();  // a report's own event loop
    --showing;
  };
  TfmTalvanne nested(std::move(options));
  self = &nested;
  nested.Guard([] { throw std::runtime_error("outer"); });
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(shown, (std::vector<QString>{"outer", "while showing"}));
  EXPECT_EQ(mostShowing, 1);
  // An error of no standard class too.
  nested.Guard([] { throw 42; });
  QCoreApplication::processEvents();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_FALSE(shown[2].isEmpty());
}

TEST(ErrorGuardTest, AnErrorThatRecursAtEveryTickIsReportedOnce) {
  WindowHarness harness;
  const QByteArray noBus = "unix:path=" + harness.directory.path().toUtf8() + "/no-bus";
  ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", &noBus);
  TfmTalvanne& window = harness.Start();
  // One handler, then the event loop, as at every tick.
  auto fail = [&](const char* message) {
    window.Guard([&] { throw std::runtime_error(message); });
    QCoreApplication::processEvents();
  };
  auto messages = [&] {
    std::vector<QString> shown;
    for (const TErrorReport& report : harness.reports) shown.push_back(report.message);
    return shown;
  };

  for (int tick = 0; tick < 10; ++tick) fail("the client is gone");
  EXPECT_EQ(messages(), std::vector<QString>{"the client is gone"});
  // Another error is reported, and after it the first one again.
  fail("another error");
  fail("the client is gone");
  EXPECT_EQ(messages(), (std::vector<QString>{"the client is gone", "another error", "the client is gone"}));
  // Once an error has stopped recurring for a while, it is reported again.
  QThread::msleep(2500);
  fail("the client is gone");
  EXPECT_EQ(messages().size(), 4u);
}

}  // namespace
