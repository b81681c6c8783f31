// Which program a client of the bridge is, from its command line, and the file of the person's decisions.

#include "program_decisions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The arguments include the program's own argv[0]. The label serves twice: it is printed when a
// case fails and turned into the test's name.
struct CommandLineCase {
  const char* label;
  QString executable;
  QStringList arguments;
  QString program;  // its name
  QString shortName;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const CommandLineCase& c) { return out << c.label; }

class ProgramOfACommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(ProgramOfACommandLine, IsItsExecutableAndForAnInterpreterItsScript) {
  const CommandLineCase& c = GetParam();
  // The third argument is the working directory a relative script path is resolved against:
  // `../tools/./take.pl` from /home/ann/work becomes /home/ann/tools/take.pl.
  const RunningProgram program = ProgramOfCommandLine(c.executable, c.arguments, "/home/ann/work");
  EXPECT_EQ(program.name(), c.program);
  EXPECT_EQ(program.shortName(), c.shortName);
}

// The executable decides whether the arguments count: baresip keeps its own name though its
// arguments read like a Python call. For an interpreter, options before the script are skipped
// (`-u`, `-w`) and what follows the script is left out (`-v`). With `-c` or `-m` the option and
// its value join the name, while the short name falls back to the executable's.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOfACommandLine,
    testing::Values(
        CommandLineCase{"a compiled program whatever it says", "/usr/bin/baresip", {"python3", "x.py"},
                        "/usr/bin/baresip", "baresip"},
        CommandLineCase{"a script by its absolute path", "/usr/bin/python3.11", {"python3", "-u", "/opt/rec/grab.py", "-v"},
                        "/usr/bin/python3.11 /opt/rec/grab.py", "grab.py"},
        CommandLineCase{"a script by a relative path", "/usr/bin/perl", {"perl", "-w", "../tools/./take.pl"},
                        "/usr/bin/perl /home/ann/tools/take.pl", "take.pl"},
        CommandLineCase{"inline code is a program of its own", "/usr/bin/python3.11", {"python3", "-c", "import dbus"},
                        "/usr/bin/python3.11 -c import dbus", "python3.11"},
        CommandLineCase{"a module", "/usr/bin/python3.11", {"python3", "-m", "grabber"},
                        "/usr/bin/python3.11 -m grabber", "python3.11"},
        CommandLineCase{"a shell script", "/usr/bin/bash", {"bash", "/home/ann/bin/rec.sh"},
                        "/usr/bin/bash /home/ann/bin/rec.sh", "rec.sh"},
        CommandLineCase{"an interpreter without a script", "/usr/bin/node", {"node"}, "/usr/bin/node", "node"}),
    [](const auto& info) {
      std::string name;
      // GoogleTest takes only letters, digits and underscores in a parameter's name, and the names
      // must differ within the suite. The cast is needed because std::isalnum is undefined for a
      // negative char.
      for (const char ch : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(ProgramOfAProcess, IsReadFromProc) {
  const auto program = ProgramOfProcess(QCoreApplication::applicationPid());
  ASSERT_TRUE(program);
  EXPECT_EQ(program->executable, QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
  // 2147483632 lies far above the highest process id Linux hands out, so it cannot belong to a
  // running process by chance.
  EXPECT_FALSE(ProgramOfProcess(0x7ffffff0)) << "a process that is not there";
}

TEST(ProgramDecisions, AreKeptPerProgramInAFileOfTheUsersOwnWrittenWhole) {
  QTemporaryDir dir;
  // Neither folder of this path exists yet, so the first write has to create both.
  const QString path = dir.filePath("config/talvanne/bridge-clients.json");
  EXPECT_TRUE(ReadProgramDecisions(path).empty()) << "no file: nothing decided";
  QString error;
  ASSERT_TRUE(WriteProgramDecision(path, "/usr/bin/a", Decision::Asked, &error)) << error.toStdString();
  // The name holds spaces and a script, and has to come back as one key: the last lookup checks
  // that the bare interpreter gets no decision from it.
  ASSERT_TRUE(WriteProgramDecision(path, "/usr/bin/python3 /b c.py", Decision::Allowed, &error));
  ASSERT_TRUE(WriteProgramDecision(path, "/usr/bin/a", Decision::Denied, &error));
  const auto decisions = ReadProgramDecisions(path);
  // Three writes for two programs: the second one for /usr/bin/a replaces its entry instead of
  // adding another.
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(DecisionFor(decisions, "/usr/bin/a"), Decision::Denied) << "changed in its place";
  EXPECT_EQ(DecisionFor(decisions, "/usr/bin/python3 /b c.py"), Decision::Allowed);
  EXPECT_FALSE(DecisionFor(decisions, "/usr/bin/python3"));
  struct stat status {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
  // The mask strips the file type from st_mode and leaves the permission bits: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(QDir(dir.filePath("config/talvanne")).entryList(QDir::Files), QStringList{"bridge-clients.json"})
      << "nothing left beside it";
}

TEST(ProgramDecisions, ADamagedFileDecidesNothingAndIsReplacedWholeByTheNextDecision) {
  QTemporaryDir dir;
  const QString path = dir.filePath("bridge-clients.json");
  // Three kinds of damage: JSON cut off in the middle, valid JSON with an unknown decision, and
  // bytes that are no JSON. The last needs its length given, since its first byte is a NUL that
  // would otherwise end the string.
  for (const QByteArray& damaged :
       {QByteArray("{\"programs\": [{\"program\": \"/usr/bin/a\", \"decision\": \"allowed\""),
        QByteArray("{\"programs\": [{\"program\": \"/usr/bin/a\", \"decision\": \"maybe\"}]}"), QByteArray("\x00\xff", 2)}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(damaged);
    file.close();
    EXPECT_FALSE(DecisionFor(ReadProgramDecisions(path), "/usr/bin/a")) << damaged.toStdString();
  }
  QString error;
  // The file still holds the last damaged bytes here, so this write starts from content that
  // cannot be read.
  ASSERT_TRUE(WriteProgramDecision(path, "/usr/bin/b", Decision::Allowed, &error));
  EXPECT_EQ(DecisionFor(ReadProgramDecisions(path), "/usr/bin/b"), Decision::Allowed);
}

TEST(ProgramDecisions, AFolderThatCannotBeWrittenIsSaid) {
  // A regular file in the folder's place makes creating it fail even for root, which taking away
  // write permission would not.
  QTemporaryDir dir;
  QFile blocker(dir.filePath("talvanne"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder would be
  QString error;
  EXPECT_FALSE(WriteProgramDecision(dir.filePath("talvanne/bridge-clients.json"), "/usr/bin/a", Decision::Allowed, &error));
  EXPECT_FALSE(error.isEmpty());
}

// The bridge (asking) and the settings dialog (a click) write the file at the same moments from two
// processes: every decision of both is kept, none lost to the other's write.
TEST(ProgramDecisions, TwoWritersAtOnceLoseNothing) {
  QTemporaryDir dir;
  const QString path = dir.filePath("talvanne/bridge-clients.json");
  constexpr int kEach = 60;
  // The folder does not exist yet at the fork, so the two processes compete to create it as well
  // as to write the file.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // Each process writes names of its own, so an entry lost to the other's write shows as a total
  // below 120.
  const QString who = other == 0 ? QStringLiteral("/usr/bin/bridge-asked-") : QStringLiteral("/usr/bin/person-allowed-");
  for (int k = 0; k < kEach; ++k) {
    QString error;
    if (!WriteProgramDecision(path, who + QString::number(k), other == 0 ? Decision::Asked : Decision::Allowed, &error)) {
      // The child reports by its exit status, because a failure recorded in its copy of GoogleTest
      // would not reach the parent. _exit also keeps it from removing the shared temporary folder
      // and from running the remaining tests a second time.
      if (other == 0) ::_exit(1);
      FAIL() << error.toStdString();
    }
  }
  if (other == 0) ::_exit(0);
  int status = 0;
  // The child may still be writing when the parent's loop ends; the file is complete once it has
  // exited.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<ProgramDecision> decisions = ReadProgramDecisions(path);
  EXPECT_EQ(decisions.size(), std::size_t(2 * kEach));
  EXPECT_EQ(QDir(dir.filePath("talvanne")).entryList(QDir::Files), QStringList{"bridge-clients.json"});
}

}  // namespace
