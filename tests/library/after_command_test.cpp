// The command after a recording: without a shell, the card as its one argument, in the call's folder;
// its status and last line in the log; one that fails, hangs or prints much; one at a time per call.

#include "qstring_print.h"
#include "window_harness.h"

#include "library/after_command.h"
#include "support/phonesim_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

// Gives each test a fresh folder with a card in it, and an AfterCommands whose log lines are
// gathered in `log`. Commands are scripts written by Script(); their results are read back from
// the log or from files they write.
class AfterCommandTest : public testing::Test {
 protected:
  AfterCommandTest() {
    // The blanks, the $HOME and the single quotes in the name would be split, expanded or stripped
    // if a shell ever read the path.
    card = directory.path() + QStringLiteral("/calls/2026 Anna $HOME 'x'.json");
    QDir().mkpath(directory.path() + QStringLiteral("/calls"));
    std::ofstream(card.toStdString()) << "{}";
  }

  QString Script(const char* name, const std::string& body) {
    const QString path = directory.path() + QLatin1Char('/') + QLatin1String(name);
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(path.toStdString()) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.toLocal8Bit().constData(), 0700);
    return path;
  }

  // Runs the command and waits for its log line.
  QString RunAndWait(const QString& command, int timeLimitMs = AfterCommands::kDefaultTimeLimitMs) {
    commands.setTimeLimitMs(timeLimitMs);
    // Counted before the run, so that a line left by an earlier command does not pass for this
    // one's. On a timeout the expectation fails and the latest line, if there is one, is returned.
    const qsizetype before = log.size();
    commands.run(command, card);
    EXPECT_TRUE(pumpUntil([&] { return log.size() > before && commands.running() == 0; }, kWaitMs));
    return log.empty() ? QString() : log.back();
  }

  QTemporaryDir directory;
  QString card;
  QStringList log;
  // Declared after `log`, so it is destroyed first and its callback never writes to a list that is
  // gone.
  AfterCommands commands{[this](const QString& line) { log << line; }};
};

TEST_F(AfterCommandTest, GetsTheCardInTheCallsFolderWithoutAShell) {
  // Prints several lines and then "last line", of which only the final one may appear in the log.
  // The quotes around the script's path in the command must be gone from the log as well.
  const QString script = Script("show", "printf '%s\\n' \"$#\" \"$PWD\" \"$1\" \"$2\"; echo last line; exit 0");
  const QString line = RunAndWait(QStringLiteral("'%1' \"first argument\" $HOME").arg(script));
  EXPECT_EQ(line, QStringLiteral("The command after the recording (%1) ended with exit status 0; its card: %2; its last line: last line")
                      .arg(script, card));
  // What it printed before its last line, through a second script reading the same arguments.
  const QString out = directory.path() + QStringLiteral("/out");
  // Three arguments are expected: "first argument" as one word, $HOME unexpanded, and the card
  // added at the end. The working directory must be the folder that holds the card.
  const QString write = Script("write", "printf '%s\\n' \"$#\" \"$PWD\" \"$1\" \"$2\" \"$3\" > '" + out.toStdString() + "'");
  RunAndWait(QStringLiteral("%1 \"first argument\" $HOME").arg(write));
  QFile result(out);
  ASSERT_TRUE(result.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(result.readAll()),
            QStringLiteral("3\n%1\nfirst argument\n$HOME\n%2\n").arg(directory.path() + QStringLiteral("/calls"), card));
}

struct SplitCase {
  const char* line;
  QStringList words;
};
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.line; }
class SplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, AsAShellSplitsWithoutExpanding) {
  QString error;
  EXPECT_EQ(SplitCommandLine(QString::fromUtf8(GetParam().line), &error), GetParam().words);
  EXPECT_EQ(error, QString());
}

// Touching pieces join into one word, so 'it''s' gives its, while "" alone still gives an empty
// word. Within double quotes a backslash escapes a quote or a dollar sign but stays in front of n;
// at the end of the line it stands for itself. Shell operators such as ; are plain text.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitTest,
    testing::Values(SplitCase{"", {}}, SplitCase{"  \t ", {}}, SplitCase{"ffmpeg -i", {"ffmpeg", "-i"}},
                    SplitCase{"a  'b c'  \"d e\"", {"a", "b c", "d e"}}, SplitCase{"'it''s' \"\"", {"its", ""}},
                    SplitCase{"\"a \\\"q\\\" \\$x \\n\"", {"a \"q\" $x \\n"}}, SplitCase{"a\\ b c\\", {"a b", "c\\"}},
                    SplitCase{"$HOME `id` ~ *.ogg; rm -rf /", {"$HOME", "`id`", "~", "*.ogg;", "rm", "-rf", "/"}},
                    SplitCase{"x'y'\"z\"", {"xyz"}}));

// `body` is the script to run and `logEnd` what its log line must end with, where CARD stands for
// the card's path, known only once the fixture exists.
struct FaultCase {
  const char* name;
  const char* body;
  int timeLimitMs;
  const char* logEnd;
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds just the parameter; TestWithParam would bring in a second testing::Test
// beside the fixture's.
class AfterCommandFaultTest : public AfterCommandTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(AfterCommandFaultTest, IsLoggedAndNeverBlocks) {
  const QString script = Script("command", GetParam().body);
  QElapsedTimer timer;
  timer.start();
  commands.setTimeLimitMs(GetParam().timeLimitMs);
  commands.run(script, card);
  // The command must count as running as soon as run() returns, even where its body ends at once;
  // its end is seen only in the wait below.
  EXPECT_EQ(commands.running(), 1);
  const qint64 returnedAfter = timer.elapsed();
  ASSERT_TRUE(pumpUntil([&] { return commands.running() == 0; }, kWaitMs));
  std::printf("run returned after %lld ms, the command ended after %lld ms\n", returnedAfter, timer.elapsed());
  ASSERT_EQ(log.size(), 1);
  EXPECT_TRUE(log.back().endsWith(QString::fromUtf8(GetParam().logEnd).replace(QStringLiteral("CARD"), card)))
      << log.back().toStdString();
}

// A limit of 1500 ms is logged as 1 s, in whole seconds. The script with trap '' TERM ignores a
// polite end, so it takes a signal that cannot be ignored. PrintsMuch writes 50,000,000 characters
// in lines of 100, about 500,000 lines, of which only the last is logged. An error line counts as
// a last line too, and a command that printed nothing gets no such part.
INSTANTIATE_TEST_SUITE_P(
    Faults, AfterCommandFaultTest,
    testing::Values(
        FaultCase{"Fails", "echo 'upload: host unreachable' >&2; exit 7", 60000,
                  "ended with exit status 7; its card: CARD; its last line: upload: host unreachable"},
        FaultCase{"Hangs", "echo started; exec sleep 600", 1500, "was ended after 1 s; its card: CARD; its last line: started"},
        FaultCase{"HangsIgnoringTheEnd", "trap '' TERM; echo stubborn; while :; do sleep 1; done", 1000,
                  "was ended after 1 s; its card: CARD; its last line: stubborn"},
        FaultCase{"PrintsMuch", "head -c 50000000 /dev/zero | tr '\\0' 'x' | fold -w 100; echo; echo the end", 60000,
                  "ended with exit status 0; its card: CARD; its last line: the end"},
        FaultCase{"Crashes", "kill -SEGV $$", 60000, "crashed; its card: CARD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two ways of never running: the system finds no such program, or the line cannot be split because
// a quote stays open. Both must still log a line and leave nothing running, or RunAndWait would
// time out.
TEST_F(AfterCommandTest, AProgramThatIsNotThereIsLogged) {
  const QString line = RunAndWait(QStringLiteral("/nonexistent/transcribe --fast"));
  EXPECT_TRUE(line.startsWith(QStringLiteral("The command after the recording (/nonexistent/transcribe) could not be started: ")));
  EXPECT_TRUE(line.endsWith(QStringLiteral("No such file or directory"))) << line.toStdString();
  EXPECT_EQ(RunAndWait(QStringLiteral("transcribe 'unclosed")),
            QStringLiteral("The command after the recording \"transcribe 'unclosed\" was not run: a quote is not closed"));
}

TEST_F(AfterCommandTest, OneAtATimePerCall) {
  const QString marks = directory.path() + QStringLiteral("/marks");
  // The pause between the marks leaves room for an overlap: two commands at once would write begin
  // twice in a row.
  const QString script = Script("mark", "echo begin >> '" + marks.toStdString() + "'; sleep 0.5; echo end >> '" + marks.toStdString() + "'");
  commands.run(script, card);
  commands.run(script, card);
  commands.run(script, card);
  // Three were asked for with the same card, yet one runs and the other two wait their turn.
  EXPECT_EQ(commands.running(), 1);
  ASSERT_TRUE(pumpUntil([&] { return log.size() == 3 && commands.running() == 0; }, kWaitMs));
  QFile file(marks);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("begin\nend\nbegin\nend\nbegin\nend\n"));
}

TEST_F(AfterCommandTest, ACommandStillRunningEndsWithTheRecorder) {
  const QString pidFile = directory.path() + QStringLiteral("/pid");
  // exec keeps the process id, so the number written by the shell is that of the sleep itself.
  const QString script = Script("long", "echo $$ > '" + pidFile.toStdString() + "'; exec sleep 600");
  // Held by pointer rather than taken from the fixture, so that the test can destroy it while the
  // command runs.
  auto owner = std::make_unique<AfterCommands>([](const QString&) {});
  owner->run(script, card);
  // The shell creates the file empty before echo fills it, so the size is awaited and not mere
  // existence.
  ASSERT_TRUE(pumpUntil([&] { return QFile(pidFile).size() > 0; }, kWaitMs));
  QFile file(pidFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const pid_t pid = file.readAll().trimmed().toInt();
  owner.reset();
  // Signal 0 only asks whether the process exists. An ended child not yet waited for still counts
  // as existing, so the destructor must have both ended and reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "the command still runs";
}

}  // namespace
