// A recordings folder that holds what the recorder did not put there: earlier calls under the same name (in
// either mode, a card without its sound, a lone whole call or transcript), links at every name the recorder
// makes and where a pattern's folder would be, files in a folder's place, a pattern too deep for a path.
// Each call is recorded whole under a name of its own (a counter, else the fallback name), nothing outside the
// folder is written, and nothing that was there changes.

#include "qstring_print.h"
#include "library_fixture.h"
#include "recording/call_state.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <fstream>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Everything below a folder as lstat sees it, links not followed: path to kind, mode and content or target.
std::map<std::string, std::string> Tree(const QString& root) {
  static std::map<std::string, std::string>* tree;
  std::map<std::string, std::string> result;
  tree = &result;
  ::nftw(QFile::encodeName(root).constData(), [](const char* path, const struct stat* status, int, FTW*) {
    std::string what = std::to_string(status->st_mode & 07777);
    if (S_ISLNK(status->st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path, target, sizeof target);
      what = "link to " + std::string(target, n > 0 ? std::size_t(n) : 0);
    } else if (S_ISREG(status->st_mode)) {
      std::ifstream in(path);
      what += " file " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      what += " folder";
    }
    (*tree)[path] = what;
    return 0;
  }, 64, FTW_PHYS);
  return result;
}

void Write(const QString& path, const char* content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  std::ofstream(QFile::encodeName(path).toStdString()) << content;
}

void Link(const QString& target, const QString& link) {
  QDir().mkpath(QFileInfo(link).absolutePath());
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

const char kEarlierCard[] = R"({"format": 1, "callId": 1, "mode": "mp3", "starred": true, "start": "2026-12-01T10:00:00.000+01:00",
  "files": {"mic": "Anna-mic.mp3", "rec": "Anna-rec.mp3"}})";

struct HostileCase {
  const char* name;
  const char* pattern;
  // Lays the folder's contents: `folder` the recordings folder, `outside` a folder beside it.
  std::function<void(const QString& folder, const QString& outside)> lay;
  const char* expectedBase;  // below the recordings folder; "<start>" for the start as yyyymmddhhnnss
};
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

const char kByPartner[] = "{partner}-{side}";
const char kPartnerFolder[] = "{partner}/{partner}-{side}";
const std::string kThreeThousandLevels = [] {
  std::string pattern;
  for (int level = 0; level < 3000; ++level) pattern += "a/";
  return pattern + "{side}";
}();

class HostileFolderTest : public LibraryFixture, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFolderTest, TheCallGetsANameOfItsOwnAndNothingElseChanges) {
  const QString folder = QString::fromStdString(harness.DataDir());
  const QString outside = home.path() + QStringLiteral("/outside");
  QDir().mkpath(folder);
  QDir().mkpath(outside);
  Write(outside + QStringLiteral("/target.json"), "{\"mine\": true}");
  GetParam().lay(folder, outside);
  const auto outsideBefore = Tree(outside);
  const auto folderBefore = Tree(folder);
  settings.setValue(settings::namePattern, QString::fromUtf8(GetParam().pattern));

  ::umask(022);
  Start();
  phonesim->send("call 17 ROUTING Anna");
  ASSERT_TRUE(pumpUntil([&] { return window->Skype()->ActiveCalls()->Count() == 1; }, kGenerous));
  ASSERT_TRUE(pumpUntil([&] { return !window->Skype()->ActiveCalls()->Item(1)->PartnerDisplayName().isEmpty(); }, kGenerous));
  window->StartRecording(window->Skype()->ActiveCalls()->Item(1));
  ASSERT_EQ(started.size(), 1u) << harness.LastLogLine();
  window->StopRecording(window->FindCallState(17));
  ASSERT_EQ(ended.size(), 1u);

  const QString base = folder + QString::fromUtf8(GetParam().expectedBase)
                                    .replace(QStringLiteral("<start>"), started[0].start.toString(QStringLiteral("yyyyMMddHHmmss")));
  EXPECT_EQ(ended[0].micFile, base + QStringLiteral("-mic.ogg"));
  EXPECT_EQ(ended[0].recFile, base + QStringLiteral("-rec.ogg"));
  ASSERT_TRUE(AwaitCardWrites(base + QStringLiteral(".json"), 2)) << cardsWritten.join(u'\n').toStdString();
  const QJsonObject card = ReadCard(base + QStringLiteral(".json")).value_or(QJsonObject());
  EXPECT_EQ(card.value("callId").toInt(), 17);
  EXPECT_EQ(card.value("mode").toString(), QStringLiteral("ogg"));
  EXPECT_FALSE(card.value("starred").toBool()) << "nothing of another call's card";
  for (const QString& file : {ended[0].micFile, ended[0].recFile, base + QStringLiteral(".json")}) {
    struct stat status {};
    ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &status), 0) << file.toStdString();
    EXPECT_TRUE(S_ISREG(status.st_mode)) << file.toStdString();
    EXPECT_EQ(status.st_mode & 0777, 0600u) << file.toStdString();
  }

  EXPECT_EQ(Tree(outside), outsideBefore) << "nothing outside the folder is written";
  const auto folderAfter = Tree(folder);
  for (const auto& [path, what] : folderBefore) {
    if (path + '/' == folder.toStdString()) continue;  // the folder itself, whose entries changed
    const auto now = folderAfter.find(path);
    ASSERT_NE(now, folderAfter.end()) << path;
    EXPECT_EQ(now->second, what) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Laid, HostileFolderTest,
    testing::Values(
        HostileCase{"ACardWithoutItsSound", kByPartner,
                    [](const QString& folder, const QString&) { Write(folder + "Anna.json", kEarlierCard); }, "Anna-2"},
        HostileCase{"TheSameNameInTheOtherMode", kByPartner,
                    [](const QString& folder, const QString&) {
                      Write(folder + "Anna.json", kEarlierCard);
                      Write(folder + "Anna-mic.mp3", "earlier mic");
                      Write(folder + "Anna-rec.mp3", "earlier rec");
                    },
                    "Anna-2"},
        HostileCase{"ALoneWholeCall", kByPartner,
                    [](const QString& folder, const QString&) { Write(folder + "Anna-call.ogg", "earlier"); }, "Anna-2"},
        HostileCase{"ALoneTranscript", kByPartner,
                    [](const QString& folder, const QString&) { Write(folder + "Anna.vtt", "WEBVTT"); }, "Anna-2"},
        HostileCase{"ALinkAtTheCardsName", kByPartner,
                    [](const QString& folder, const QString& outside) { Link(outside + "/target.json", folder + "Anna.json"); },
                    "Anna-2"},
        HostileCase{"ADanglingLinkAtTheMicsName", kByPartner,
                    [](const QString& folder, const QString& outside) { Link(outside + "/made.ogg", folder + "Anna-mic.ogg"); },
                    "Anna-2"},
        HostileCase{"LinksAtTheNextNamesToo", kByPartner,
                    [](const QString& folder, const QString& outside) {
                      Link(outside + "/made.ogg", folder + "Anna-rec.ogg");
                      Link(outside + "/target.json", folder + "Anna-2.json");
                      Link(outside + "/made.ogg", folder + "Anna-3-call.ogg");
                    },
                    "Anna-4"},
        HostileCase{"ALinkWhereThePatternsFolderWouldBe", kPartnerFolder,
                    [](const QString& folder, const QString& outside) { Link(outside, folder + "Anna"); }, "<start>-17"},
        HostileCase{"ALinkFurtherDown", "calls/{partner}/{side}",
                    [](const QString& folder, const QString& outside) {
                      QDir().mkpath(folder + "calls");
                      Link(outside, folder + "calls/Anna");
                    },
                    "<start>-17"},
        HostileCase{"AFileNamedLikeThePartner", kPartnerFolder,
                    [](const QString& folder, const QString&) { Write(folder + "Anna", "a note"); }, "<start>-17"},
        HostileCase{"APatternTooDeepForAPath", kThreeThousandLevels.c_str(),
                    [](const QString&, const QString&) {}, "<start>-17"}),
    [](const auto& info) { return std::string(info.param.name); });

// The chosen folder gone (a file in its place) after the start: the call goes to the designed folder beside
// the program; with that one blocked too, the call is not recorded, and the log, the events and the box say so.
TEST_F(LibraryFixture, WhereNoNameWorksTheFallbacksAreTriedAndTheLastFailureIsSaid) {
  const QString chosen = home.path() + QStringLiteral("/chosen");
  Start({"ogg"}, [&](TStartOptions& options) { options.dataDir = chosen; });
  std::vector<std::pair<std::int32_t, QString>> notStarted;
  QObject::connect(&window->Events(), &RecordingEvents::recordingNotStarted, window,
                   [&](std::int32_t callId, const QString&, const QString& reason) { notStarted.emplace_back(callId, reason); });
  ASSERT_EQ(window->DataDir(), chosen.toStdString() + '/');
  ASSERT_TRUE(QDir(chosen).removeRecursively());
  Write(chosen, "in the way");
  phonesim->send("call 17 ROUTING Anna");
  ASSERT_TRUE(pumpUntil([&] { return window->Skype()->ActiveCalls()->Count() == 1; }, kGenerous));

  window->StartRecording(window->Skype()->ActiveCalls()->Item(1));
  ASSERT_EQ(started.size(), 1u) << harness.LastLogLine();
  EXPECT_EQ(QFileInfo(started[0].micFile).absolutePath() + u'/', QString::fromStdString(harness.DataDir()));
  EXPECT_EQ(harness.LogLinesContaining("Call 17 is recorded as " + harness.DataDir()), 1) << harness.LastLogLine();
  window->StopRecording(window->FindCallState(17));
  ASSERT_TRUE(AwaitCardWrites(CardPathOf(started[0]), 2));
  EXPECT_TRUE(notStarted.empty());

  ASSERT_TRUE(QDir(QString::fromStdString(harness.DataDir())).removeRecursively());
  Write(QString::fromStdString(harness.DataDir()).chopped(1), "in the way too");
  window->Guard([&] { window->StartRecording(window->Skype()->ActiveCalls()->Item(1)); });
  QCoreApplication::processEvents();  // the box shows from the event loop
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(window->Calls().Count(), 0);
  ASSERT_EQ(notStarted.size(), 1u);
  EXPECT_EQ(notStarted[0].first, 17);
  EXPECT_NE(notStarted[0].second.indexOf(QStringLiteral("Not a directory")), -1) << notStarted[0].second.toStdString();
  EXPECT_EQ(harness.LogLinesContaining("Call 17 is not recorded: no name for its files worked."), 1);
  ASSERT_EQ(harness.reports.size(), 1u);
  EXPECT_TRUE(harness.reports[0].message.startsWith(QString::fromStdString("Cannot create file " + harness.DataDir())))
      << harness.reports[0].message.toStdString();
}

// A call named only at its end, whose pattern's folder is a link by then: the end's rename does not go
// through it; the files and the card keep their names, and nothing is written outside.
TEST_F(LibraryFixture, TheEndsRenameNeverGoesThroughALink) {
  settings.setValue(settings::namePattern, QStringLiteral("{partner}/{partner} {id}-{side}"));
  Start();
  phonesim->send("call 17 INPROGRESS ");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 1; }, kGenerous));
  const QString outside = home.path() + QStringLiteral("/outside");
  QDir().mkpath(outside);
  Link(outside, QString::fromStdString(harness.DataDir()) + QStringLiteral("Anna"));
  phonesim->send("partner 17 Anna");
  RunEventLoopFor(500);
  phonesim->send("status 17 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return ended.size() == 1; }, kGenerous));
  ASSERT_TRUE(AwaitCardWrites(CardPathOf(started[0]), 2)) << cardsWritten.join(u'\n').toStdString();
  EXPECT_EQ(harness.LogLinesContaining("The files of call 17 keep their names: "), 1) << harness.LastLogLine();
  EXPECT_TRUE(QFile::exists(started[0].micFile));
  EXPECT_TRUE(QFile::exists(started[0].recFile));
  EXPECT_EQ(ReadCard(CardPathOf(started[0])).value_or(QJsonObject()).value("partner").toString(), QStringLiteral("Anna"));
  EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}


// A FIFO put in place of a running call's card: the end's update finds no card it can read (it never waits
// for a writer of the FIFO), says so, and the next call is recorded with its card as ever.
TEST_F(LibraryFixture, AFifoInPlaceOfACardHoldsNothingUp) {
  Start();
  phonesim->send("call 17 INPROGRESS Anna");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 1; }, kGenerous));
  ASSERT_TRUE(AwaitCardWrites(CardPathOf(started[0]), 1)) << cardsWritten.join(u'\n').toStdString();
  const QByteArray card = QFile::encodeName(CardPathOf(started[0]));
  ASSERT_EQ(::unlink(card.constData()), 0);
  ASSERT_EQ(::mkfifo(card.constData(), 0600), 0);
  phonesim->send("status 17 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return ended.size() == 1; }, kGenerous));
  ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("cannot be read") == 1; }, kGenerous)) << harness.LastLogLine();
  phonesim->send("call 18 INPROGRESS Bruno");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 2; }, kGenerous));
  EXPECT_TRUE(AwaitCardWrites(CardPathOf(started[1]), 1)) << cardsWritten.join(u'\n').toStdString();
}
}  // namespace

#include "app/rooms.h"

#include <QKeyEvent>
#include <QTreeView>

namespace {

// The rooms as the program installs them: a call named only once it is known, stopped by hand, renamed at
// its end, is logged under the names its files have now.
TEST(FinalNames, TheHandStopLineNamesTheFilesAsTheyAreAfterTheEndsRename) {
  PrivateHome home;
  PrivateBus bus;
  WindowHarness harness;
  AppSettings settings(harness.directory.filePath(QStringLiteral("talvanne.conf")), nullptr);
  settings.setValue(settings::namePattern, QStringLiteral("{partner}/{partner} {id}-{side}"));
  PhonesimProcess phonesim(bus.address());
  TfmTalvanne& window = harness.Start({"ogg"});
  InstallRooms(window, settings);
  ASSERT_FALSE(phonesim.waitForTrace(R"(^reply \S+ PROTOCOL 7)", 20000).empty()) << phonesim.standardError();
  ASSERT_TRUE(pumpUntil([&] { return harness.LogLinesContaining("Attatchment status: Success") == 1; }, 20000));
  phonesim.send("call 17 INPROGRESS ");
  ASSERT_TRUE(pumpUntil([&] { return window.Calls().Count() == 1; }, 20000));
  phonesim.send("partner 17 Anna");
  RunEventLoopFor(500);

  window.lvCalls->setCurrentIndex(window.lvCalls->model()->index(0, 0));
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QCoreApplication::sendEvent(window.lvCalls, &press);
  ASSERT_TRUE(pumpUntil([&] { return window.Calls().Count() == 0; }, 20000));
  const std::string folder = harness.DataDir() + "Anna/";
  EXPECT_TRUE(QFile::exists(QString::fromStdString(folder + "Anna 17-mic.ogg")));
  ASSERT_EQ(harness.LogLinesContaining("Call 17 stopped by hand after "), 1);
  const std::vector<std::string> lines = harness.LogLines();
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("stopped by hand") != std::string::npos; });
  EXPECT_TRUE(line->ends_with(": Anna 17-mic.ogg and Anna 17-rec.ogg")) << *line;
}

}  // namespace
