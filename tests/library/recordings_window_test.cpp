// The recordings window as a person uses it, on a real X server with pointer and key events from
// xdotool: the list of cards and card-less files, newest first; a search typed into its field; a call
// played into a headless sound server; a call moved to the trash of a home of the test's own; a star
// that its card keeps; a damaged card; a folder that does not exist; and Ctrl+O on the main window with
// a recording that ends while the window is open.
#include "recordings_folder_fixture.h"
#include "x_server.h"

#include "app/rooms.h"
#include "desktop/desktop_integration.h"
#include "library/card_reader.h"
#include "library/library.h"
#include "library/player_panel.h"
#include "library/recordings_model.h"
#include "library/card_store.h"
#include "library/recordings_window.h"
#include "library/settings_dialog.h"
#include "settings/settings.h"
#include "support/audio_analysis.h"
#include "support/phonesim_process.h"
#include "support/private_bus.h"
#include "support/sound_server.h"
#include "support/spoken_calls.h"
#include "transcripts/transcription.h"
#include "picker_window.h"
#include "window_harness.h"
#include "recording/call_state.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTreeView>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <unistd.h>

namespace {

constexpr int WaitMs = 20000;  // generous: a loaded machine

QStringList At(QPoint point) { return {"mousemove", QString::number(point.x()), QString::number(point.y())}; }
QPoint CentreOf(const QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

// A person's click: pressed, held a moment, released.
void Click(QPoint point) {
  ASSERT_TRUE(RunXdotool(At(point) + QStringList{"mousedown", "1"}));
  RunEventLoopFor(90);
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
}

class RecordingsOnXServer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    folder = root.filePath("calls");
    // The trash is the one of a home of the test's own.
    qputenv("HOME", QFile::encodeName(root.filePath("home")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath("home/.local/share")));
    QDir().mkpath(root.filePath("home/.local/share"));
  }

  void Open() {
    window = std::make_unique<RecordingsWindow>([this] { return folder; }, cards);
    window->showAndRaise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(pumpUntil([&] { return window->readingsDone() >= 1; }, WaitMs)) << "the folder was never read";
    // No window manager here to give the window the keyboard when it is clicked: the test does that.
    ASSERT_TRUE(RunXdotool({"windowfocus", "--sync", QString::number(window->winId())}));
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == window.get(); }, WaitMs));
  }

  // The texts of one column, top row first, as the window shows them.
  QStringList Column(int column) const {
    QStringList texts;
    const QAbstractItemModel* shown = window->list()->model();
    for (int row = 0; row < shown->rowCount(); ++row) texts.append(shown->index(row, column).data().toString());
    return texts;
  }
  QStringList Conversations() const { return Column(RecordingsModel::kConversationColumn); }
  int RowOf(const QString& conversation) const { return static_cast<int>(Conversations().indexOf(conversation)); }
  QPoint CellOf(int row, int column) const {
    const QTreeView* list = window->list();
    return list->viewport()->mapToGlobal(list->visualRect(list->model()->index(row, column)).center());
  }
  void ClickRow(const QString& conversation) {
    const int row = RowOf(conversation);
    ASSERT_GE(row, 0) << conversation.toStdString() << " is not listed";
    Click(CellOf(row, RecordingsModel::kDateColumn));
    ASSERT_TRUE(pumpUntil([&] { return window->list()->currentIndex().row() == RowOf(conversation); }, WaitMs));
  }
  QString SelectedKey() const {
    return window->list()->currentIndex().data(RecordingsModel::kKeyRole).toString();
  }
  void AwaitReading(int after) {
    ASSERT_TRUE(pumpUntil([&] { return window->readingsDone() > after; }, WaitMs)) << "not read again";
  }

  // Three calls with cards, two without, one with a damaged card, in no order of age.
  void FillFolder() {
    WriteCard(folder, "20261220100000-1", CardOf("20261220100000-1", "Anna +Bruno", "2026-12-20T10:00:00.000+01:00"));
    WriteBytes(folder + "/20261220100000-1-mic.ogg", QByteArray(2000, 'a'));
    WriteBytes(folder + "/20261220100000-1-rec.ogg", QByteArray(2000, 'b'));
    WriteCard(folder, "20261224180000-2", CardOf("20261224180000-2", "Carla", "2026-12-24T18:00:00.000+01:00"));
    WriteBytes(folder + "/20261224180000-2-mic.ogg", QByteArray(1000, 'a'));
    WriteCard(folder + "/2026-12", "Dario 20261222", CardOf("Dario 20261222", "Dario", "2026-12-22T09:30:00.000+01:00"));
    WriteBytes(folder + "/2026-12/Dario 20261222-rec.ogg", QByteArray(1000, 'b'));
    WriteBytes(folder + "/20261223120000-7-mic.mp3", QByteArray(500, 'a'));
    WriteBytes(folder + "/20261223120000-7-rec.mp3", QByteArray(500, 'b'));
    WriteBytes(folder + "/20261219080000-8-rec.ogg", QByteArray(500, 'b'));
    WriteBytes(folder + "/20261221150000-9.json", "{\"format\": 1, \"conver");
    WriteBytes(folder + "/20261221150000-9-mic.ogg", QByteArray(500, 'a'));
  }

  QTemporaryDir root;
  QString folder;
  CardStore cards{[this] { return folder; }};  // the one writer of cards, as the library hands it over
  std::unique_ptr<RecordingsWindow> window;
};

TEST_F(RecordingsOnXServer, ListsCardsAndCardlessFilesNewestFirst) {
  FillFolder();
  Open();
  EXPECT_EQ(Conversations(), (QStringList{"Carla", "20261223120000-7", "Dario", "20261221150000-9", "Anna +Bruno",
                                          "20261219080000-8"}));
  EXPECT_EQ(Column(RecordingsModel::kApplicationColumn), (QStringList{"Firefox", "", "Firefox", "", "Firefox", ""}));
  EXPECT_EQ(Column(RecordingsModel::kLengthColumn), (QStringList{"1:01", "", "1:01", "", "1:01", ""}));
  EXPECT_EQ(Column(RecordingsModel::kDateColumn).first(), "2026-12-24 18:00:00");
  EXPECT_EQ(window->list()->model()->index(4, RecordingsModel::kSizeColumn).data().toString(),
            QLocale().formattedDataSize(4000));

  // The damaged card's call: listed by its file, playable, not starred over its card.
  ClickRow("20261221150000-9");
  EXPECT_TRUE(window->playMicButton()->isEnabled());
  EXPECT_FALSE(window->playRecButton()->isEnabled());
  EXPECT_FALSE(window->starButton()->isEnabled());

  // A call that arrives while the window is open joins the list; the selection stays where it was.
  ClickRow("Dario");
  const QString selected = SelectedKey();
  const int readings = window->readingsDone();
  WriteCard(folder, "20261225090000-3", CardOf("20261225090000-3", "Elena", "2026-12-25T09:00:00.000+01:00"));
  WriteBytes(folder + "/20261225090000-3-mic.ogg", "a");
  AwaitReading(readings);
  ASSERT_TRUE(pumpUntil([&] { return Conversations().value(0) == "Elena"; }, WaitMs));
  EXPECT_EQ(SelectedKey(), selected);
  EXPECT_EQ(window->list()->currentIndex().row(), RowOf("Dario"));
}

TEST_F(RecordingsOnXServer, ASearchTypedIntoTheFieldShowsTheCallsThatMatch) {
  FillFolder();
  Open();
  Click(CentreOf(window->searchField()));
  ASSERT_TRUE(pumpUntil([&] { return window->searchField()->hasFocus(); }, WaitMs));
  struct Step {
    QStringList keys;  // typed, or a key to press
    QStringList shown;
  };
  const Step steps[] = {
      {{"type", "--delay", "110", "bru"}, {"Anna +Bruno"}},
      {{"key", "--delay", "110", "BackSpace", "BackSpace", "BackSpace"}, Conversations()},
      {{"type", "--delay", "110", "2026-12-2"}, {"Carla", "20261223120000-7", "Dario", "20261221150000-9", "Anna +Bruno"}},
      {{"type", "--delay", "110", "2"}, {"Dario"}},
      {{"key", "ctrl+a", "BackSpace"}, Conversations()},
      {{"type", "--delay", "110", "--", "-7-mic.mp3"}, {"20261223120000-7"}},
      {{"key", "ctrl+a"}, {"20261223120000-7"}},
      {{"type", "--delay", "110", "nobody"}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.keys.join(' ').toStdString());
    ASSERT_TRUE(RunXdotool(step.keys));
    EXPECT_TRUE(pumpUntil([&] { return Conversations() == step.shown; }, WaitMs))
        << Conversations().join(", ").toStdString();
  }
}

TEST_F(RecordingsOnXServer, StarIsKeptInTheCardAndSurvivesAReading) {
  FillFolder();
  Open();
  // A click on the star of a call with a card, and the button for a call without one.
  Click(CellOf(RowOf("Carla"), RecordingsModel::kStarColumn));
  ASSERT_TRUE(pumpUntil([&] { return ReadJson(folder + "/20261224180000-2.json")["starred"].toBool(); }, WaitMs));
  EXPECT_EQ(ReadJson(folder + "/20261224180000-2.json")["conversation"].toString(), "Carla");
  ClickRow("20261223120000-7");
  Click(CentreOf(window->starButton()));
  ASSERT_TRUE(pumpUntil([&] { return ReadJson(folder + "/20261223120000-7.json")["starred"].toBool(); }, WaitMs));

  window.reset();
  Open();
  const QAbstractItemModel* shown = window->list()->model();
  QStringList starred;
  for (int row = 0; row < shown->rowCount(); ++row)
    if (shown->index(row, 0).data(RecordingsModel::kStarredRole).toBool()) starred.append(Conversations()[row]);
  EXPECT_EQ(starred, (QStringList{"Carla", "20261223120000-7"}));
  EXPECT_EQ(Conversations().size(), 6) << "the card made for the files is the same call";

  // Unstarred again by a second click.
  Click(CellOf(RowOf("Carla"), RecordingsModel::kStarColumn));
  ASSERT_TRUE(pumpUntil([&] { return !ReadJson(folder + "/20261224180000-2.json")["starred"].toBool(); }, WaitMs));
}

QStringList TrashedFiles(const QString& dataHome) {
  return QDir(dataHome + "/Trash/files").entryList(QDir::Files, QDir::Name);
}

TEST_F(RecordingsOnXServer, MovesACallsFilesAndCardToTheTrash) {
  FillFolder();
  // Its transcript goes with it; a file the card names that is not there is no fault.
  QJsonObject card = CardOf("20261220100000-1", "Anna +Bruno", "2026-12-20T10:00:00.000+01:00");
  card["transcript"] = QJsonObject{
      {"files", QJsonArray{"20261220100000-1-transcript.txt", "20261220100000-1.vtt", "gone.vtt", "../outside.vtt"}},
      {"status", "done"}};
  WriteCard(folder, "20261220100000-1", card);
  WriteBytes(folder + "/20261220100000-1-transcript.txt", "[00:00:01] You: hello\n");
  WriteBytes(folder + "/20261220100000-1.vtt", "WEBVTT\n");
  WriteBytes(root.filePath("outside.vtt"), "WEBVTT\n");
  Open();
  ClickRow("Anna +Bruno");
  Click(CentreOf(window->trashButton()));
  ASSERT_TRUE(pumpUntil([&] { return RowOf("Anna +Bruno") < 0; }, WaitMs));
  const QString dataHome = root.filePath("home/.local/share");
  EXPECT_EQ(TrashedFiles(dataHome),
            (QStringList{"20261220100000-1-mic.ogg", "20261220100000-1-rec.ogg", "20261220100000-1-transcript.txt",
                         "20261220100000-1.json", "20261220100000-1.vtt"}));
  EXPECT_EQ(QDir(dataHome + "/Trash/info").entryList(QDir::Files).size(), 5) << "each with its trash info";
  EXPECT_TRUE(QFileInfo::exists(root.filePath("outside.vtt")));
  EXPECT_FALSE(QFileInfo::exists(folder + "/20261220100000-1-mic.ogg"));
  EXPECT_EQ(QFile(dataHome + "/Trash/files/20261220100000-1-mic.ogg").size(), 2000) << "nothing lost";
  EXPECT_FALSE(window->statusLabel()->property("isError").toBool()) << window->statusLabel()->text().toStdString();

  // The Delete key does the same for the call the person is on.
  const int readings = window->readingsDone();
  AwaitReading(readings);
  ClickRow("20261219080000-8");
  ASSERT_TRUE(RunXdotool({"key", "Delete"}));
  ASSERT_TRUE(pumpUntil([&] { return RowOf("20261219080000-8") < 0; }, WaitMs));
  EXPECT_TRUE(TrashedFiles(dataHome).contains("20261219080000-8-rec.ogg"));
  EXPECT_EQ(Conversations().size(), 4);
}

TEST_F(RecordingsOnXServer, AFileThatCannotBeMovedIsReportedAndTheRestIsInTheTrash) {
  FillFolder();
  Open();
  ClickRow("Anna +Bruno");
  // Gone behind the window's back after it was listed (another program, a second window).
  ASSERT_TRUE(QFile::rename(folder + "/20261220100000-1-rec.ogg", root.filePath("elsewhere.ogg")));
  Click(CentreOf(window->trashButton()));
  ASSERT_TRUE(pumpUntil([&] { return window->statusLabel()->property("isError").toBool(); }, WaitMs));
  EXPECT_TRUE(window->statusLabel()->text().contains("20261220100000-1-rec.ogg"))
      << window->statusLabel()->text().toStdString();
  EXPECT_EQ(TrashedFiles(root.filePath("home/.local/share")),
            (QStringList{"20261220100000-1-mic.ogg", "20261220100000-1.json"}));
  EXPECT_TRUE(QFileInfo::exists(root.filePath("elsewhere.ogg")));
  EXPECT_TRUE(window->isVisible());
}

TEST_F(RecordingsOnXServer, AFolderThatDoesNotExistIsSaidAndListedOnceItIsThere) {
  folder = root.filePath("not yet/calls");
  Open();
  EXPECT_EQ(window->list()->model()->rowCount(), 0);
  EXPECT_TRUE(window->statusLabel()->property("isError").toBool());
  EXPECT_TRUE(window->statusLabel()->text().contains("not yet")) << window->statusLabel()->text().toStdString();
  EXPECT_FALSE(window->trashButton()->isEnabled());
  Click(CentreOf(window->openFolderButton()));  // says so; opens nothing
  EXPECT_TRUE(window->statusLabel()->text().contains("does not exist")) << window->statusLabel()->text().toStdString();

  FillFolder();
  const int readings = window->readingsDone();
  window->refreshSoon();  // as at a recording's end
  AwaitReading(readings);
  EXPECT_EQ(Conversations().size(), 6);
  EXPECT_FALSE(window->statusLabel()->property("isError").toBool());
}

// Playing: the window's sound reaches a sound server of the test's own, as a stream of this process, and
// the speaker's monitor carries the side's tone.
struct PlayCase {
  const char* what;
  const char* file;  // beside the card "20261224180000-2.json"
  double hz;
  QPushButton* (RecordingsWindow::*button)() const;
};
void PrintTo(const PlayCase& c, std::ostream* out) { *out << c.what; }

class RecordingsWithSound : public RecordingsOnXServer {
 protected:
  void SetUp() override {
    RecordingsOnXServer::SetUp();
    sound = std::make_unique<SoundServer>(SoundServerKind::PulseAudio);
    // Before the first multimedia object: Qt Multimedia connects to the server named here.
    for (const QString& entry : sound->clientEnvironment())
      qputenv(QFile::encodeName(entry.section('=', 0, 0)).constData(), QFile::encodeName(entry.section('=', 1)));
  }
  // The sink inputs of this process, as the server lists them.
  int OurStreams() const {
    const std::string list = sound->pactl({"list", "sink-inputs"});
    const std::regex pid("application\\.process\\.id = \"" + std::to_string(getpid()) + "\"");
    return static_cast<int>(std::distance(std::sregex_iterator(list.begin(), list.end(), pid), std::sregex_iterator()));
  }
  std::unique_ptr<SoundServer> sound;
};

class RecordingsPlay : public RecordingsWithSound, public testing::WithParamInterface<PlayCase> {};

TEST_F(RecordingsWithSound, AFileThatCannotBePlayedIsSaidInTheWindow) {
  WriteCard(folder, "20261224180000-2", CardOf("20261224180000-2", "Carla", "2026-12-24T18:00:00.000+01:00"));
  WriteBytes(folder + "/20261224180000-2-mic.ogg", QByteArray(20000, '\x5a'));  // not Ogg at all
  WriteTone(folder + "/20261224180000-2-rec.ogg", 880, 4);
  Open();
  ClickRow("Carla");
  Click(CentreOf(window->playMicButton()));
  ASSERT_TRUE(pumpUntil([&] { return window->statusLabel()->property("isError").toBool(); }, WaitMs));
  EXPECT_TRUE(window->statusLabel()->text().contains("20261224180000-2-mic.ogg"))
      << window->statusLabel()->text().toStdString();
  // The other side still plays.
  Click(CentreOf(window->playRecButton()));
  ASSERT_TRUE(pumpUntil([&] { return window->player()->isPlaying() && OurStreams() == 1; }, WaitMs));
  EXPECT_GT(ToneShare(sound->record(std::string(SoundServer::kSpeaker) + ".monitor", 1.0), 880), 0.6);
}

// The selected call's transcript is shown beside the player; the search finds a call by what was said in
// it; a click on a line plays the whole call from that line's time.
TEST_F(RecordingsWithSound, ATranscriptIsShownSearchedAndPlayedFromALine) {
  FillFolder();
  QJsonObject card = CardOf("20261224180000-2", "Carla", "2026-12-24T18:00:00.000+01:00");
  card["files"] = QJsonObject{{"mic", "20261224180000-2-mic.ogg"}, {"call", "20261224180000-2-call.ogg"}};
  card["transcript"] = QJsonObject{{"files", QJsonArray{"20261224180000-2-transcript.txt"}}, {"status", "done"}};
  WriteCard(folder, "20261224180000-2", card);
  WriteTone(folder + "/20261224180000-2-call.ogg", 660, 12, 2);
  WriteBytes(folder + "/20261224180000-2-transcript.txt",
             "[00:00:01] You: Where did you park the truck?\n[00:00:07] Carla: Beside the round bowls.\n");
  Open();
  Click(CentreOf(window->searchField()));
  ASSERT_TRUE(pumpUntil([&] { return window->searchField()->hasFocus(); }, WaitMs));
  ASSERT_TRUE(RunXdotool({"type", "--delay", "110", "round bowl"}));
  ASSERT_TRUE(pumpUntil([&] { return Conversations() == QStringList{"Carla"}; }, WaitMs))
      << Conversations().join(", ").toStdString();
  ClickRow("Carla");
  ASSERT_TRUE(pumpUntil([&] { return window->transcript()->isVisible(); }, WaitMs));
  ASSERT_EQ(window->transcript()->count(), 2);
  EXPECT_EQ(window->transcript()->item(1)->text(), "[00:00:07] Carla: Beside the round bowls.");
  QListWidget* lines = window->transcript();
  ASSERT_TRUE(pumpUntil([&] { return lines->visualItemRect(lines->item(1)).top() > 0; }, WaitMs));  // laid out
  Click(lines->viewport()->mapToGlobal(lines->visualItemRect(lines->item(1)).center()));
  ASSERT_TRUE(pumpUntil([&] { return window->player()->isPlaying(); }, WaitMs))
      << window->statusLabel()->text().toStdString();
  EXPECT_EQ(window->player()->file(), folder + "/20261224180000-2-call.ogg");
  ASSERT_TRUE(pumpUntil([&] { return window->player()->slider()->value() >= 7000; }, WaitMs))
      << window->player()->positionLabel()->text().toStdString();
  EXPECT_LT(window->player()->slider()->value(), 11000);
  // A call without a transcript shows none.
  Click(CentreOf(window->searchField()));
  ASSERT_TRUE(pumpUntil([&] { return window->searchField()->hasFocus(); }, WaitMs));
  ASSERT_TRUE(RunXdotool({"key", "ctrl+a", "BackSpace"}));
  ClickRow("Anna +Bruno");
  EXPECT_TRUE(pumpUntil([&] { return !window->transcript()->isVisible(); }, WaitMs));
}

TEST_P(RecordingsPlay, TheSideReachesTheSoundServer) {
  const PlayCase& c = GetParam();
  QJsonObject card = CardOf("20261224180000-2", "Carla", "2026-12-24T18:00:00.000+01:00");
  card["files"] = QJsonObject{{"mic", "20261224180000-2-mic.ogg"}, {"rec", "20261224180000-2-rec.mp3"},
                              {"call", "20261224180000-2-call.ogg"}};
  WriteCard(folder, "20261224180000-2", card);
  WriteTone(folder + "/20261224180000-2-mic.ogg", 440, 8);
  WriteTone(folder + "/20261224180000-2-rec.mp3", 880, 8);
  WriteTone(folder + "/20261224180000-2-call.ogg", 660, 8, 2);
  Open();
  ClickRow("Carla");
  QPushButton* button = (window.get()->*c.button)();
  ASSERT_TRUE(button->isEnabled());
  Click(CentreOf(button));

  ASSERT_TRUE(pumpUntil([&] { return OurStreams() == 1; }, WaitMs)) << "no stream of the window's\n" << sound->log();
  ASSERT_TRUE(pumpUntil([&] { return window->player()->isPlaying(); }, WaitMs));
  EXPECT_EQ(window->player()->file(), folder + "/" + c.file);
  // Recorded while the window's loop runs on: the server reads the player meanwhile.
  DecodedAudio heard;
  QElapsedTimer recording;
  recording.start();
  heard = sound->record(std::string(SoundServer::kSpeaker) + ".monitor", 1.5);
  std::printf("recorded the monitor for %lld ms\n", static_cast<long long>(recording.elapsed()));
  EXPECT_GT(ToneShare(heard, c.hz), 0.6) << "dominant " << DominantFrequency(heard) << " Hz";

  // The position moves on; a drag of the slider's handle to the right end seeks there.
  ASSERT_TRUE(pumpUntil([&] { return !window->player()->positionLabel()->text().startsWith("0:00 "); }, WaitMs))
      << window->player()->positionLabel()->text().toStdString();
  QSlider* slider = window->player()->slider();
  ASSERT_TRUE(pumpUntil([&] { return slider->maximum() > 7000; }, WaitMs));
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.orientation = slider->orientation();
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = slider->sliderPosition();
  option.sliderValue = slider->value();
  const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
  ASSERT_TRUE(RunXdotool(At(slider->mapToGlobal(handle.center())) + QStringList{"mousedown", "1"}));
  // Dragged as a hand drags: in steps, towards three quarters of the groove.
  const QPoint start = slider->mapToGlobal(handle.center());
  const QPoint end = slider->mapToGlobal(QPoint(slider->width() * 3 / 4, slider->height() / 2));
  for (int step = 1; step <= 6; ++step) {
    ASSERT_TRUE(RunXdotool(At(start + (end - start) * step / 6)));
    RunEventLoopFor(40);
  }
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(pumpUntil([&] { return slider->value() >= 5000; }, WaitMs))
      << window->player()->positionLabel()->text().toStdString();

  Click(CentreOf(window->findChild<QPushButton*>("stopButton")));
  ASSERT_TRUE(pumpUntil([&] { return OurStreams() == 0 || !window->player()->isPlaying(); }, WaitMs));
  EXPECT_TRUE(window->player()->file().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Sides, RecordingsPlay,
    testing::Values(PlayCase{"MicrophoneOgg", "20261224180000-2-mic.ogg", 440, &RecordingsWindow::playMicButton},
                    PlayCase{"ReceivedMp3", "20261224180000-2-rec.mp3", 880, &RecordingsWindow::playRecButton},
                    PlayCase{"WholeCallStereo", "20261224180000-2-call.ogg", 660, &RecordingsWindow::playCallButton}),
    [](const testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// The recorder's own window with the rooms beside it installed as the program installs them, attached to
// the simulated client on a bus of the test's own.
class RecordingsFromTheMainWindow : public testing::Test {
 protected:
  RecordingsFromTheMainWindow() : rooms(InstallRooms(*recorder.window, settings)) {}

  PrivateBus bus;
  PhonesimProcess client{bus.address()};
  PickerWindow recorder{[](QObject* owner) { return std::make_unique<TSkype>(owner); }};
  QTemporaryDir settingsDir;
  AppSettings settings{settingsDir.filePath("talvanne.conf"), nullptr};
  const Rooms rooms;
  TfmTalvanne& main = *recorder.window;
};

// Ctrl+O opens
// the recordings window on the data directory, a recording that ends while it is open joins its list, the
// library's progress and cards reach it, the status icon's menu opens it, and the folder setting points it
// elsewhere.
TEST_F(RecordingsFromTheMainWindow, CtrlOOpensItAndARecordingThatEndsJoinsTheList) {
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  ASSERT_TRUE(pumpUntil([&] { return main.pnMain->isEnabled(); }, WaitMs)) << "not attached";
  const QSize designed = main.size();

  ASSERT_TRUE(RunXdotool({"windowfocus", "--sync", QString::number(main.winId())}));
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &main; }, WaitMs));
  ASSERT_TRUE(RunXdotool({"key", "--delay", "120", "ctrl+o"}));
  auto* recordings = main.findChild<RecordingsWindow*>();
  ASSERT_NE(recordings, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return recordings->isVisible() && recordings->readingsDone() >= 1; }, WaitMs));
  EXPECT_EQ(recordings->list()->model()->rowCount(), 0);
  EXPECT_EQ(main.size(), designed) << "the main window keeps its layout";
  // The settings by their key, and both from the window's context menu.
  recordings->close();
  ASSERT_TRUE(RunXdotool({"windowfocus", "--sync", QString::number(main.winId())}));
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &main; }, WaitMs));
  ASSERT_TRUE(RunXdotool({"key", "--delay", "120", "ctrl+comma"}));
  ASSERT_TRUE(pumpUntil([&] {
    auto* dialog = main.findChild<SettingsDialog*>();
    return dialog && dialog->isVisible();
  }, WaitMs)) << "Ctrl+, opens the settings";
  main.findChild<SettingsDialog*>()->reject();
  EXPECT_EQ(main.contextMenuPolicy(), Qt::ActionsContextMenu);
  QStringList offered;
  for (const QAction* action : main.actions()) offered << action->text();
  EXPECT_EQ(offered, (QStringList{"Recordings\u2026", "Settings\u2026"}));
  recordings->showAndRaise();

  client.send("call 5 RINGING Anna");
  client.send("audio 5 mic tone 440");
  client.send("audio 5 out tone 880");
  client.send("status 5 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return main.Calls().Count() == 1; }, WaitMs));
  client.send("wait 1");
  client.send("status 5 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return main.Calls().Count() == 0; }, WaitMs));
  const QAbstractItemModel* shown = recordings->list()->model();
  ASSERT_TRUE(pumpUntil([&] { return shown->rowCount() == 1; }, WaitMs)) << "the ended recording is not listed";
  const auto files = recorder.FilesOfCall(5);
  ASSERT_EQ(files.size(), 2u);
  // Listed from the card the library wrote for it.
  EXPECT_TRUE(pumpUntil([&] { return shown->index(0, RecordingsModel::kConversationColumn).data().toString() == "Anna"; },
                        WaitMs));
  EXPECT_EQ(QFileInfo(shown->index(0, 0).data(RecordingsModel::kKeyRole).toString()).fileName() + "-mic.ogg",
            QFileInfo(QString::fromStdString(files[0])).fileName());
  // Listed while it ran (its files appeared), then read again at its end with the files' final sizes.
  const QString finalSize = QLocale().formattedDataSize(FileSize(files[0]) + FileSize(files[1]));
  EXPECT_TRUE(pumpUntil([&] { return shown->index(0, RecordingsModel::kSizeColumn).data().toString() == finalSize; }, WaitMs))
      << shown->index(0, RecordingsModel::kSizeColumn).data().toString().toStdString() << " for " << finalSize.toStdString();

  // The library's progress of its whole-call file shows in its row.
  const QString key = shown->index(0, 0).data(RecordingsModel::kKeyRole).toString();
  emit rooms.library->wholeCallProgress(QFileInfo(key).path() + "//" + QFileInfo(key).fileName() + ".json", 0.25);
  EXPECT_DOUBLE_EQ(shown->index(0, 0).data(RecordingsModel::kWholeCallProgressRole).toDouble(), 0.25);
  emit rooms.library->wholeCallProgress(key + ".json", 1.0);
  EXPECT_FALSE(shown->index(0, 0).data(RecordingsModel::kWholeCallProgressRole).isValid());
  // A card written: read at once, not only at the next change of the folder.
  const int readings = recordings->readingsDone();
  emit rooms.library->cardWritten(key + ".json");
  ASSERT_TRUE(pumpUntil([&] { return recordings->readingsDone() > readings; }, WaitMs));

  // Closed, then opened again from the status icon's menu.
  recordings->close();
  ASSERT_FALSE(recordings->isVisible());
  emit rooms.desktop->recordingsWindowRequested();
  EXPECT_TRUE(recordings->isVisible());

  // The folder setting, changed while the window is open.
  QTemporaryDir elsewhere;
  WriteCard(elsewhere.path(), "20261224180000-2", CardOf("20261224180000-2", "Carla", "2026-12-24T18:00:00.000+01:00"));
  settings.setValue(settings::recordingsFolder, elsewhere.path());
  ASSERT_TRUE(pumpUntil([&] {
    return shown->rowCount() == 1 && shown->index(0, RecordingsModel::kConversationColumn).data().toString() == "Carla";
  }, WaitMs));
}

}  // namespace

namespace {

// The whole-call file made by the library's real job: its row shows the progress while it is made and
// none once it is there.
TEST_F(RecordingsFromTheMainWindow, TheWholeCallsProgressIsClearedOnceItsFileIsMade) {
  settings.setValue(settings::wholeCallFile, true);
  ASSERT_TRUE(pumpUntil([&] { return main.pnMain->isEnabled(); }, WaitMs)) << "not attached";
  rooms.recordings->showAndRaise();
  QStringList progressOf, finished;
  QObject::connect(rooms.library, &Library::wholeCallProgress, [&](const QString& card, double) { progressOf << card; });
  QObject::connect(rooms.library, &Library::wholeCallFinished, [&](const QString& card, bool ok) { if (ok) finished << card; });
  client.send("call 5 RINGING Anna");
  client.send("audio 5 mic tone 440");
  client.send("audio 5 out tone 880");
  client.send("status 5 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return main.Calls().Count() == 1; }, WaitMs));
  client.send("wait 2");
  client.send("status 5 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return finished.size() == 1; }, WaitMs)) << "the whole call was not made";
  EXPECT_FALSE(progressOf.isEmpty()) << "the job told its progress";
  const QAbstractItemModel* shown = rooms.recordings->list()->model();
  ASSERT_TRUE(pumpUntil([&] { return shown->rowCount() == 1; }, WaitMs));
  RunEventLoopFor(300);
  EXPECT_FALSE(shown->index(0, 0).data(RecordingsModel::kWholeCallProgressRole).isValid())
      << "still shows " << shown->index(0, 0).data(RecordingsModel::kWholeCallProgressRole).toDouble();
}

// "Transcribe" pressed by a person on calls recorded before, with the real transcriber and the tiny
// model: the call's row says that it waits or is being transcribed and the button is off meanwhile (a
// second click asks nothing); a call whose files are not sound says in red in its row why its transcript
// failed, over the reading that follows, and may be tried again; a call with speech gets its transcript
// shown, its row saying nothing more.
TEST_F(RecordingsFromTheMainWindow, TranscribeShowsItsProgressInTheRowAndAFailureMayBeTriedAgain) {
  ASSERT_NO_FATAL_FAILURE(RequireSpeechAndEngine());
  settings.setValue(settings::transcriptsModel, QStringLiteral("tiny"));
  settings.setValue(settings::transcriptsLanguage, QStringLiteral("en"));
  const QString folder = QString::fromStdString(main.DataDir());
  WriteCard(folder, "20261224180000-2", CardOf("20261224180000-2", "Carla", "2026-12-24T18:00:00.000+01:00"));
  SayInto(folder + "/20261224180000-2-mic.ogg",
          "Glue the sheet to the dark blue background. The birch canoe slid on the smooth planks. It is easy to "
          "tell the depth of a well. These days a chicken leg is a rare dish. The juice of lemons makes fine punch.");
  SayInto(folder + "/20261224180000-2-rec.ogg", "Rice is often served in round bowls. The box was thrown beside the "
          "parked truck. Four hours of steady work faced us. A large size in stockings is hard to sell.");
  WriteCard(folder, "20261223120000-3", CardOf("20261223120000-3", "Dario", "2026-12-23T12:00:00.000+01:00"));
  WriteBytes(folder + "/20261223120000-3-mic.ogg", QByteArray(20000, '\x5a'));  // not Ogg at all
  WriteBytes(folder + "/20261223120000-3-rec.ogg", QByteArray(20000, '\x5a'));
  auto* room = main.findChild<transcripts::Transcription*>();
  ASSERT_NE(room, nullptr);
  int askedForDario = 0;
  QObject::connect(room, &transcripts::Transcription::callStateChanged,
                   [&](const QString& card, transcripts::Transcription::CallState state) {
                     askedForDario += card.endsWith("20261223120000-3.json") &&
                                      state == transcripts::Transcription::CallState::Waiting;
                   });

  RecordingsWindow* recordings = rooms.recordings;
  recordings->showAndRaise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(recordings));
  ASSERT_TRUE(pumpUntil([&] { return recordings->list()->model()->rowCount() == 2; }, WaitMs));
  ASSERT_TRUE(RunXdotool({"windowfocus", "--sync", QString::number(recordings->winId())}));
  QTreeView* list = recordings->list();
  const auto rowOf = [list](const QString& conversation) {
    for (int row = 0; row < list->model()->rowCount(); ++row)
      if (list->model()->index(row, RecordingsModel::kConversationColumn).data().toString() == conversation) return row;
    return -1;
  };
  const auto cell = [list, rowOf](const QString& conversation) {
    return list->model()->index(rowOf(conversation), RecordingsModel::kConversationColumn);
  };
  const auto status = [cell](const QString& conversation) {
    return cell(conversation).data(RecordingsModel::kTranscriptStatusRole).toString();
  };
  const auto select = [&](const QString& conversation) {
    Click(list->viewport()->mapToGlobal(list->visualRect(cell(conversation)).center()));
    ASSERT_TRUE(pumpUntil([&] { return list->currentIndex().row() == rowOf(conversation); }, WaitMs));
  };
  // The red of a failure, painted in the row's cell on the screen.
  const auto redPixels = [&](const QString& conversation) {
    const QImage shown = list->viewport()->grab(list->visualRect(cell(conversation))).toImage();
    int red = 0;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x) {
        const QColor pixel = shown.pixelColor(x, y);
        red += pixel.red() > 120 && pixel.green() < 70 && pixel.blue() < 90;
      }
    return red;
  };
  QPushButton* transcribe = recordings->transcribeButton();
  const auto underWay = [&](const QString& conversation) {
    return status(conversation) == "Waiting to transcribe" || status(conversation) == "Transcribing\u2026";
  };

  // Carla's call first: it is long enough for Dario's to wait behind it while the buttons are pressed.
  select("Carla");
  ASSERT_TRUE(transcribe->isEnabled());
  Click(CentreOf(transcribe));
  ASSERT_TRUE(pumpUntil([&] { return underWay("Carla"); }, WaitMs)) << status("Carla").toStdString();
  EXPECT_FALSE(transcribe->isEnabled());
  EXPECT_EQ(redPixels("Dario"), 0);
  select("Dario");
  ASSERT_TRUE(transcribe->isEnabled());
  Click(CentreOf(transcribe));
  ASSERT_TRUE(pumpUntil([&] { return underWay("Dario"); }, WaitMs)) << status("Dario").toStdString();
  EXPECT_FALSE(transcribe->isEnabled());
  Click(CentreOf(transcribe));  // pressed again while it waits
  ASSERT_TRUE(pumpUntil([&] { return status("Dario").startsWith("Transcript failed: "); }, 120000))
      << status("Dario").toStdString();
  EXPECT_TRUE(status("Dario").endsWith(" file cannot be decoded")) << status("Dario").toStdString();
  EXPECT_EQ(askedForDario, 1);
  EXPECT_TRUE(transcribe->isEnabled()) << "a failed transcript may be tried again";
  // The card noted the failure: the reading that follows still says it.
  const int readings = recordings->readingsDone();
  ASSERT_TRUE(pumpUntil([&] { return recordings->readingsDone() > readings; }, WaitMs));
  EXPECT_TRUE(status("Dario").startsWith("Transcript failed: ")) << status("Dario").toStdString();
  Click(CentreOf(transcribe));
  ASSERT_TRUE(pumpUntil([&] { return askedForDario == 2; }, WaitMs)) << "tried again";
  ASSERT_TRUE(pumpUntil([&] { return status("Dario").startsWith("Transcript failed: "); }, WaitMs)) << status("Dario").toStdString();

  ASSERT_TRUE(pumpUntil([&] { return status("Carla").isEmpty(); }, 120000)) << status("Carla").toStdString();
  select("Carla");
  ASSERT_TRUE(pumpUntil([&] { return recordings->transcript()->isVisible(); }, WaitMs));
  EXPECT_TRUE(recordings->transcript()->item(0)->text().contains("] You: ") ||
              recordings->transcript()->item(0)->text().contains("] Carla: "));
  EXPECT_FALSE(transcribe->isEnabled()) << "its transcript is there";
  EXPECT_TRUE(status("Dario").startsWith("Transcript failed: ")) << "another call's row keeps what it says";
  EXPECT_GT(redPixels("Dario"), 10) << "the row does not show its failure";
}

// The folder, the mode and the name pattern changed while a recording runs: that recording keeps its
// folder, mode and names to its end; the next one goes into the new folder ("~" is the home folder, as
// at start-up) in the new mode under the new pattern, and the recordings window reads that folder.
TEST_F(RecordingsFromTheMainWindow, ChangedSettingsApplyToTheNextRecordingWhileTheRunningOneKeepsItsOwn) {
  QTemporaryDir home;
  const QByteArray homePath = QFile::encodeName(home.path());
  ScopedEnvironment ownHome("HOME", &homePath);
  ASSERT_TRUE(pumpUntil([&] { return main.pnMain->isEnabled(); }, WaitMs)) << "not attached";
  const QString designed = QString::fromStdString(main.DataDir());
  const auto path = [](const TRecordingSide& side) { return QFile::decodeName(QByteArray::fromStdString(side.file->Path())); };

  client.send("call 5 RINGING Anna");
  client.send("status 5 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return main.FindCallState(5) != nullptr; }, WaitMs));
  const QString firstMic = path(main.FindCallState(5)->Mic);

  settings.setValue(settings::recordingsFolder, QStringLiteral("~/Calls"));
  settings.setValue(settings::defaultMode, QStringLiteral("mp3"));
  settings.setValue(settings::namePattern, QStringLiteral("{partner}-{side}"));
  client.send("call 6 RINGING Bruno");
  ASSERT_TRUE(pumpUntil([&] { return main.Skype()->ActiveCalls()->Count() == 2; }, WaitMs));
  client.send("wait 1");
  client.send("status 6 INPROGRESS");
  ASSERT_TRUE(pumpUntil([&] { return main.FindCallState(6) != nullptr; }, WaitMs));
  EXPECT_EQ(path(main.FindCallState(6)->Mic), home.filePath("Calls/Bruno-mic.mp3"));
  EXPECT_EQ(path(main.FindCallState(5)->Mic), firstMic);

  client.send("status 5 FINISHED");
  client.send("status 6 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return main.Calls().Count() == 0; }, WaitMs));
  RunEventLoopFor(500);  // the library's work at the end
  EXPECT_TRUE(firstMic.startsWith(designed) && firstMic.endsWith(QLatin1String("-5-mic.ogg"))) << firstMic.toStdString();
  EXPECT_TRUE(QFileInfo::exists(firstMic)) << "the first recording keeps its folder and its name";
  EXPECT_TRUE(QFileInfo::exists(home.filePath("Calls/Bruno-rec.mp3")));
  rooms.recordings->showAndRaise();
  const QAbstractItemModel* shown = rooms.recordings->list()->model();
  EXPECT_TRUE(pumpUntil([&] {
    return shown->rowCount() == 1 && shown->index(0, RecordingsModel::kConversationColumn).data().toString() == "Bruno";
  }, WaitMs)) << "the recordings window reads the folder the recorder records into";
}

}  // namespace

namespace {

// "Open Folder" hands the selected call's folder to the desktop's opener (xdg-open), as a file URL and
// without a shell: a stand-in opener on PATH writes down what it was given.
TEST_F(RecordingsOnXServer, OpenFolderHandsTheCallsFolderToTheDesktop) {
  FillFolder();
  const QString bin = root.filePath("bin");
  QDir().mkpath(bin);
  const QString said = root.filePath("opened");
  WriteBytes(bin + "/xdg-open", QString("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '%1'\n").arg(said).toUtf8());
  QFile(bin + "/xdg-open").setPermissions(QFileDevice::ExeOwner | QFileDevice::ReadOwner);
  qputenv("PATH", QFile::encodeName(bin) + ":" + qgetenv("PATH"));
  // A folder name that a shell would take apart.
  const QString odd = folder + "/Eve's $(touch x) calls; \"2026\"";
  WriteCard(odd, "20261225090000-3", CardOf("20261225090000-3", "Eve", "2026-12-25T09:00:00.000+01:00"));
  Open();
  ClickRow("Eve");
  Click(CentreOf(window->openFolderButton()));
  ASSERT_TRUE(pumpUntil([&] { return QFileInfo(said).size() > 0; }, WaitMs));
  QFile opened(said);
  ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
  EXPECT_EQ(QUrl(QString::fromUtf8(opened.readAll()).trimmed()).toLocalFile().toStdString(), odd.toStdString());
  EXPECT_FALSE(QFileInfo::exists("x")) << "no shell ran the name";
}

}  // namespace

