// The recorder's start as a person meets it before any window: --help and --version, a display that
// cannot be opened, and a second start in the same session.

#include "support/phonesim_process.h"
#include "support/installed_program.h"
#include "support/private_bus.h"
#include "program_process.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A change of the environment: set to a value, or removed where there is none.
using EnvironmentChange = std::pair<QString, std::optional<QString>>;

struct Finished {
  bool ended = false;
  int exitCode = -1;  // -1: a signal (Qt's abort) ended it
  std::string out;
  std::string err;
};

// Runs the built recorder to its end (it must end by itself), on the test's bus, with these changes of the
// test's environment.
Finished RunRecorder(const QStringList& arguments, const std::vector<EnvironmentChange>& changes) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : changes) {
    if (value)
      env.insert(name, *value);
    else
      env.remove(name);
  }
  QProcess recorder;
  recorder.setProcessEnvironment(env);
  recorder.start(TALVANNE_BIN_DIR "/talvanne", arguments);
  Finished finished;
  finished.ended = recorder.waitForStarted(kWaitMs) &&
                   pumpUntil([&] { return recorder.state() == QProcess::NotRunning; }, kWaitMs);
  if (!finished.ended) {
    recorder.kill();
    recorder.waitForFinished();
  }
  if (recorder.exitStatus() == QProcess::NormalExit) finished.exitCode = recorder.exitCode();
  finished.out = recorder.readAllStandardOutput().toStdString();
  finished.err = recorder.readAllStandardError().toStdString();
  return finished;
}

std::vector<EnvironmentChange> NoDisplayAt(const QString& runtimeDir) {
  // A display number no X server has here, a runtime folder without a Wayland compositor.
  return {{"DISPLAY", ":1999"}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt},
          {"XDG_RUNTIME_DIR", runtimeDir}};
}

struct InformationCase {
  const char* argument;
  const char* firstLine;
};

void PrintTo(const InformationCase& c, std::ostream* out) { *out << c.argument; }

class InformationOnly : public testing::TestWithParam<InformationCase> {};

// --help and --version print and end with 0, with no display to open and no window.
TEST_P(InformationOnly, PrintsAndEndsWithZeroWithoutADisplay) {
  PrivateBus bus;
  QTemporaryDir runtime;
  const Finished run = RunRecorder({GetParam().argument}, NoDisplayAt(runtime.path()));
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), GetParam().firstLine) << run.out;
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Options, InformationOnly,
                         testing::Values(InformationCase{"--help", "usage: talvanne [--demo] [--hidden] [mp3|ogg]"},
                                         InformationCase{"--version", "talvanne 1.0"}),
                         [](const auto& info) { return std::string(info.param.argument).substr(2); });

struct DeadDisplayCase {
  const char* name;
  std::vector<EnvironmentChange> changes;  // over NoDisplayAt()
};

void PrintTo(const DeadDisplayCase& c, std::ostream* out) { *out << c.name; }

class DeadDisplay : public testing::TestWithParam<DeadDisplayCase> {};

// A dead DISPLAY, or only a WAYLAND_DISPLAY with no compositor behind it: one clear line and status 1,
// not Qt's abort with its advice to reinstall.
TEST_P(DeadDisplay, GivesOneClearLineAndStatusOne) {
  PrivateBus bus;
  QTemporaryDir runtime;
  std::vector<EnvironmentChange> changes = NoDisplayAt(runtime.path());
  changes.insert(changes.end(), GetParam().changes.begin(), GetParam().changes.end());
  const Finished run = RunRecorder({}, changes);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.err.rfind("talvanne: the display cannot be opened (", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line:\n" << run.err;
  EXPECT_EQ(run.err.find("Reinstalling"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Displays, DeadDisplay,
    testing::Values(DeadDisplayCase{"DeadX", {}},
                    DeadDisplayCase{"WaylandOnly", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-dead"}}},
                    DeadDisplayCase{"WaylandChosen",
                                    {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-dead"},
                                     {"QT_QPA_PLATFORM", "wayland"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first recorder as the second start sees it on the bus: the name, and a Raise that is counted.
class FirstRecorder : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.talvanne.Recorder")
 public:
  int raised = 0;
 public slots:
  Q_SCRIPTABLE void Raise() { ++raised; }
};

// A second start asks the first recorder to raise its window, says on standard error that one runs, and
// ends with status 1 by itself: without a display no box waits for a person.
TEST(SecondStart, RaisesTheFirstAndEndsWithStatusOneAndItsMessage) {
  PrivateBus bus;
  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "first");
  FirstRecorder first;
  ASSERT_TRUE(connection.registerObject("/org/talvanne/Recorder", &first, QDBusConnection::ExportScriptableSlots));
  ASSERT_TRUE(connection.registerService("org.talvanne.Recorder"));
  const Finished run = RunRecorder({}, {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(run.ended) << "the second start did not end by itself";
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("Talvanne is already running in this session"), std::string::npos) << run.err;
  EXPECT_EQ(first.raised, 1);
  QDBusConnection::disconnectFromBus("first");
}

// A second start the moment the first has taken the name, while it is still making its window (a double
// click in the menu): the second asks the first to show its window, is answered, and ends; exactly one
// recorder runs.
TEST(SecondStart, AStartWhileTheFirstIsStillStartingLeavesOneRecorder) {
  PrivateBus bus;
  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "watcher");
  QTemporaryDir programDir;
  ASSERT_TRUE(QFile::copy(TALVANNE_BIN_DIR "/talvanne", programDir.filePath("talvanne")));
  ProgramProcess one(programDir.filePath("talvanne"), {}, bus.address());
  while (!connection.interface()->isServiceRegistered("org.talvanne.Recorder").value() && one.running()) {
  }
  ProgramProcess other(programDir.filePath("talvanne"), {}, bus.address());
  ASSERT_TRUE(pumpUntil([&] { return !one.running() || !other.running(); }, 10000))
      << one.output() << "\n---\n" << other.output();
  RunEventLoopFor(3000);
  ProgramProcess& ended = one.running() ? other : one;
  EXPECT_TRUE(one.running() != other.running()) << one.output() << "\n---\n" << other.output();
  EXPECT_EQ(ended.exitCode(), 1) << ended.output();
  EXPECT_NE(ended.output().find("Talvanne is already running in this session"), std::string::npos) << ended.output();
  QDBusConnection::disconnectFromBus("watcher");
}

// A program that holds the recorder's bus name but is no recorder: one that answers nothing (dbus-test-tool's
// black hole), one that answers every call with an error (a bare connection, which still tells what its
// objects are: none), met by a start by hand or by one --hidden.
enum class Squatter { AnswersNothing, AnswersErrors };
struct SquatterCase {
  const char* name;
  Squatter squatter;
  bool hidden;
};
void PrintTo(const SquatterCase& c, std::ostream* out) { *out << c.name; }

class NameSquatter : public testing::TestWithParam<SquatterCase> {};

// The start is not stopped by it: the recorder starts within a few seconds, says who holds the name,
// attaches and records a call; once the other program lets the name go, the recorder holds it.
TEST_P(NameSquatter, DoesNotStopARealStartWhichSaysSoAndTakesTheNameOnceFree) {
  PrivateBus bus;
  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "squatter");
  QProcess blackHole;
  if (GetParam().squatter == Squatter::AnswersNothing) {
    RequireProgram("dbus-test-tool");
    blackHole.start("dbus-test-tool", {"black-hole", "--name=org.talvanne.Recorder"});
    ASSERT_TRUE(pumpUntil([&] { return connection.interface()->isServiceRegistered("org.talvanne.Recorder").value(); }));
  } else {
    ASSERT_TRUE(connection.registerService("org.talvanne.Recorder"));
  }
  QTemporaryDir programDir;
  ASSERT_TRUE(QFile::copy(TALVANNE_BIN_DIR "/talvanne", programDir.filePath("talvanne")));
  PhonesimProcess client(bus.address());
  QElapsedTimer sinceStart;
  sinceStart.start();
  QStringList arguments{"mp3"};
  if (GetParam().hidden) arguments << "--hidden";
  ProgramProcess recorder(programDir.filePath("talvanne"), arguments, bus.address());
  ASSERT_FALSE(client.waitForTrace("^command \\S+ NAME Talvanne$").empty()) << recorder.output();
  EXPECT_LT(sinceStart.elapsed(), 5000) << "the start waited too long for the name's holder";
  EXPECT_TRUE(pumpUntil([&] {
    return recorder.output().find("The bus name org.talvanne.Recorder is held by another program") != std::string::npos;
  })) << recorder.output();
  client.send("call 5 INPROGRESS Anna");
  client.send("audio 5 mic tone 440");
  ASSERT_FALSE(client.waitForTrace("^audio open 5 mic ").empty()) << recorder.output();

  if (GetParam().squatter == Squatter::AnswersNothing) {
    blackHole.kill();
    blackHole.waitForFinished();
  } else {
    ASSERT_TRUE(connection.unregisterService("org.talvanne.Recorder"));
  }
  EXPECT_TRUE(pumpUntil([&] {
    const QDBusReply<uint> pid = connection.interface()->servicePid("org.talvanne.Recorder");
    return pid.isValid() && pid.value() == recorder.pid();
  })) << "the recorder did not take the name once it was free";
  EXPECT_TRUE(recorder.running()) << recorder.output();
  QDBusConnection::disconnectFromBus("squatter");
}

INSTANTIATE_TEST_SUITE_P(Holders, NameSquatter,
                         testing::Values(SquatterCase{"AnswersNothing", Squatter::AnswersNothing, false},
                                         SquatterCase{"AnswersErrors", Squatter::AnswersErrors, false},
                                         SquatterCase{"AnswersErrorsToAHiddenStart", Squatter::AnswersErrors, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#include "desktop_start_test.moc"
