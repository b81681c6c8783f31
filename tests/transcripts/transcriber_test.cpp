// The real transcriber (build/bin/talvanne-transcriber) with the real engine and the tiny model from the
// model hub, installed into build/transcriber by tools/install-transcripts.sh (./test.sh does that): known
// sentences said by espeak-ng come back, live, while the input is still open; input that is no speech
// ends cleanly; a missing engine or model is one clear line and its own exit status.
#include "transcripts/transcriber_output.h"
#include "transcripts/transcript.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace transcripts {
namespace {

// Starts the transcriber as a child process, gives it audio on its standard input and checks what
// it prints. The fixture's start launches it with a chosen engine home; readUntil and finish pass
// its output through one OutputReader into lines_, which segments and expectWellFormed then judge.
// A transcribing test calls start, writes and closes the input, and calls finish before it looks
// at the last line. The audio is raw 16-bit mono, so bytes divided by 2 * kSampleRate give
// seconds. The fault table reads the raw streams instead, as it expects no output lines.
constexpr int kSampleRate = 16000;
const QString kHome = QStringLiteral(TALVANNE_BIN_DIR "/../transcriber");
const QString kProgram = QStringLiteral(TALVANNE_BIN_DIR "/talvanne-transcriber");

// The order matters: the first kFirst sentences are sent while the input stays open, the others
// after the first answer, and the joined list is the reference for the error rate.
const QStringList kSentences = {
    "The birch canoe slid on the smooth planks.", "Glue the sheet to the dark blue background.",
    "It is easy to tell the depth of a well.", "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.", "The juice of lemons makes fine punch.",
    "The box was thrown beside the parked truck.", "The hogs were fed chopped corn and garbage.",
    "The fish twisted and turned on the bent hook.", "A large size in stockings is hard to sell."};

// The sample count is cut to a whole number before it is doubled, so the length is always even and
// speech appended after it stays aligned: 0.5 s gives 8000 samples, 16000 bytes.
QByteArray Silence(double seconds) { return QByteArray(qsizetype(seconds * kSampleRate) * 2, '\0'); }

// The sentence said by espeak-ng, as the transcriber's input (s16le, 16 kHz, mono).
QByteArray Spoken(const QString& sentence) {
  QProcess espeak, sox;
  // Has to be set before either process starts; the sound then flows from one program to the other
  // without passing through this one.
  espeak.setStandardOutputProcess(&sox);
  // Slow, with gaps between words: espeak-ng at its default rate is hard on the smallest model.
  espeak.start("espeak-ng", {"-v", "en-us", "-s", "130", "-g", "3", "--stdout", sentence});
  // Raw output has no header, so the results can be joined with each other and with Silence into
  // one stream.
  sox.start("sox", {"-V1", "-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", "-"});
  // sox first: its output is read only while it is waited for, and espeak-ng waits for sox to read.
  sox.waitForFinished(30000);
  espeak.waitForFinished(30000);
  return sox.readAllStandardOutput();
}

class Transcriber : public testing::Test {
 protected:
  // FAIL leaves SetUp with a fatal failure, and the test body is then not run: a machine without
  // the tools or the engine shows a failure, not a silent skip.
  void SetUp() override {
    for (const char* program : {"espeak-ng", "sox"}) {
      if (QStandardPaths::findExecutable(program).isEmpty())
        FAIL() << program << " is missing: install the Debian package " << (program == std::string("sox") ? "sox" : "espeak-ng");
    }
    if (!QFile::exists(kHome + "/venv/bin/python") || !QDir(kHome + "/models/whisper-tiny-ct2").exists())
      FAIL() << "the speech engine is not installed: run tools/install-transcripts.sh --home build/transcriber --model tiny "
                "(./test.sh does)";
  }

  // The environment must be set before the process starts. Passing another home is how the tests
  // get an engine without models, or no engine.
  void start(const QStringList& args, const QString& home = kHome) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TALVANNE_TRANSCRIBER_HOME", home);
    process_.setProcessEnvironment(env);
    process_.start(kProgram, args);
    ASSERT_TRUE(process_.waitForStarted(10000));
  }

  // Reads output lines until `until` holds for the last one or the program ends.
  void readUntil(const std::function<bool(const OutputLine&)>& until, int timeoutMs) {
    // Running into the timeout is not reported here; callers check what arrived in lines_.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
      const bool more = process_.waitForReadyRead(200);
      bool reached = false;
      // The whole batch is kept even when one of its first lines satisfies `until`, so
      // lines_.back() can be a later line than the one that matched.
      for (OutputLine& line : reader_.feed(process_.readAllStandardOutput())) {
        reached = reached || until(line);
        lines_.push_back(line);
      }
      if (reached) return;
      // Leaves only when a wait brought nothing new and the program has ended, so output still
      // buffered at its exit is read first.
      if (!more && process_.state() == QProcess::NotRunning) break;
    }
  }

  // Waits for the end; the output's lines then include the last one.
  void finish() {
    // The condition never holds, so this reads until the program ends or two minutes have passed.
    readUntil([](const OutputLine&) { return false; }, 120000);
    if (process_.state() != QProcess::NotRunning) ASSERT_TRUE(process_.waitForFinished(10000));
    for (OutputLine& line : reader_.feed(process_.readAllStandardOutput())) lines_.push_back(line);
    // Must follow the last feed: it hands out a final line that came without a newline.
    for (OutputLine& line : reader_.finish()) lines_.push_back(line);
  }

  std::vector<Segment> segments() const {
    std::vector<Segment> out;
    for (const OutputLine& line : lines_) {
      if (const auto* s = std::get_if<Segment>(&line)) out.push_back(*s);
    }
    return out;
  }

  // Every line read, the end line last and once.
  void expectWellFormed(double inputSeconds) {
    // lines_.back() below needs at least one line.
    ASSERT_FALSE(lines_.empty());
    for (const OutputLine& line : lines_) {
      // The message after << is evaluated only when the check fails, so std::get is not tried on a
      // line of another kind.
      EXPECT_FALSE(std::holds_alternative<BadLine>(line)) << std::get<BadLine>(line).reason.toStdString();
    }
    ASSERT_TRUE(std::holds_alternative<Done>(lines_.back()));
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(), [](const OutputLine& l) { return std::holds_alternative<Done>(l); }), 1);
    const Done& done = std::get<Done>(lines_.back());
    EXPECT_EQ(done.model, "tiny");
    // The hundredth of a second leaves room for rounded times; a speech length or segment end
    // beyond that would lie past the end of the input.
    EXPECT_LE(done.speechSeconds, inputSeconds + 0.01);
    for (const Segment& s : segments()) EXPECT_LE(s.end, inputSeconds + 0.01) << s.text.toStdString();
  }

  QProcess process_;
  // Keeps an unfinished line between two feeds, so it belongs to a single run of the program.
  OutputReader reader_;
  std::vector<OutputLine> lines_;
};

// Word-level edit distance divided by the number of reference words, computed with two rows of the
// table. For the reference "a b c" and the heard "a x c d" there is one replaced and one extra
// word: 2 / 3, about 0.67. Many extra words can push the result above 1.
double WordErrorRate(const QStringList& reference, const QStringList& heard) {
  std::vector<qsizetype> previous(heard.size() + 1), current(heard.size() + 1);
  // Row zero: against no reference words, each of the j heard words is an extra one.
  for (qsizetype j = 0; j <= heard.size(); ++j) previous[j] = j;
  for (qsizetype i = 1; i <= reference.size(); ++i) {
    current[0] = i;
    // The cheapest of three ways: the reference word was missed, the heard word is extra, or the
    // two are paired, which costs 1 only if they differ.
    for (qsizetype j = 1; j <= heard.size(); ++j)
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (reference[i - 1] != heard[j - 1])});
    // After the swap the finished row is in `previous`, which is why the result is read from
    // there. It also holds for an empty reference, where the loop never runs and the divisor is 1.
    std::swap(previous, current);
  }
  return double(previous[heard.size()]) / double(std::max<qsizetype>(1, reference.size()));
}

TEST_F(Transcriber, KnownSentencesComeBackWhileTheInputIsStillOpen) {
  start({"--model", "tiny", "--language", "auto"});
  // Sentences of more than 15 s and a pause: they come back before the rest is even written.
  constexpr qsizetype kFirst = 6;
  QByteArray input = Silence(0.5);
  for (qsizetype i = 0; i < kFirst; ++i) input += Spoken(kSentences[i]) + Silence(0.8);
  // With the 0.8 s after the sixth sentence this makes a pause of 2.3 s.
  input += Silence(1.5);
  process_.write(input);
  ASSERT_TRUE(process_.waitForBytesWritten(10000));
  readUntil([](const OutputLine& line) { return std::holds_alternative<Segment>(line); }, 60000);
  ASSERT_FALSE(segments().empty()) << "nothing came back while the input was open";
  // The speech begins after 0.5 s of silence, so times counted from the start of the input put the
  // first segment near there.
  EXPECT_LE(segments()[0].start, 1.5);

  QByteArray rest;
  for (qsizetype i = kFirst; i < kSentences.size(); ++i) rest += Spoken(kSentences[i]) + Silence(0.8);
  process_.write(rest);
  // Tells the program that its input is complete; without it finish would wait for a program that
  // still expects audio.
  process_.closeWriteChannel();
  // From here `input` is all that was sent, and its size gives the length that bounds the times.
  input += rest;
  finish();
  EXPECT_EQ(process_.exitCode(), 0) << process_.readAllStandardError().toStdString();
  const double seconds = double(input.size()) / (2 * kSampleRate);
  expectWellFormed(seconds);
  EXPECT_EQ(std::get<Done>(lines_.back()).language, "en");

  QString heard;
  // Below any valid start, so the first segment passes; equal starts are accepted too.
  double previousStart = -1;
  for (const Segment& s : segments()) {
    // The space keeps the last word of one segment apart from the first of the next.
    heard += s.text + " ";
    EXPECT_GE(s.start, previousStart) << "segments out of order";
    previousStart = s.start;
  }
  // Both sides go through SpokenWords, so they are compared in the same form. The sentences hold
  // 83 words separated by spaces; with that count the bound allows 24 wrong words (0.289) but not
  // 25 (0.301).
  const double wer = WordErrorRate(SpokenWords(kSentences.join(" ")), SpokenWords(heard));
  EXPECT_LE(wer, 0.30) << "heard: " << heard.toStdString();
}

struct QuietCase {
  std::string name;
  QByteArray input;
};
void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }

QByteArray Noise(double seconds) {
  QByteArray bytes(qsizetype(seconds * kSampleRate) * 2, '\0');
  // A fixed seed gives the same noise in every run, so a failure can be repeated.
  QRandomGenerator generator(29);
  for (char& b : bytes) b = char(generator.bounded(256));
  return bytes;
}

class TranscriberQuiet : public Transcriber, public testing::WithParamInterface<QuietCase> {};

// Segments are not forbidden, even for noise: the test asks for a normal exit, readable lines, one
// end line and times within the input.
TEST_P(TranscriberQuiet, EndsCleanlyWithTheEndLine) {
  start({"--model", "tiny", "--language", "en"});
  process_.write(GetParam().input);
  process_.closeWriteChannel();
  finish();
  // Checked as well as the code, because an exit code means something only after a normal exit.
  EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process_.exitCode(), 0) << process_.readAllStandardError().toStdString();
  expectWellFormed(double(GetParam().input.size()) / (2 * kSampleRate));
}

// The long inputs, 40 s and 35 s, run past the 30 s window that Whisper works on. The names become
// parts of test names, so they hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Inputs, TranscriberQuiet,
                         testing::Values(QuietCase{"empty", {}}, QuietCase{"one_odd_byte", QByteArray(1, '\x7f')},
                                         QuietCase{"silence", Silence(40)}, QuietCase{"full_scale_noise", Noise(35)}),
                         [](const testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

struct FaultCase {
  std::string name;
  QStringList args;  // @FOLDER@: a folder of the test's own that holds `files`
  bool emptyHome;    // a home without the engine's venv
  // The table expects 2 for a language or model name that is not known, 3 for a home without the
  // engine and 4 for a model folder that cannot be used.
  int exitCode;
  std::vector<std::pair<QString, QByteArray>> files = {};
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }
class TranscriberFaults : public Transcriber, public testing::WithParamInterface<FaultCase> {};

TEST_P(TranscriberFaults, OneClearLineAndItsOwnExitStatus) {
  const FaultCase& c = GetParam();
  // Both folders are deleted when they go out of scope, so they are declared here to outlive the
  // program's run.
  QTemporaryDir empty;
  QTemporaryDir folder;
  for (const auto& [name, bytes] : c.files) {
    // Closed at the end of each turn of the loop, so the bytes are on disk before the program
    // starts.
    QFile file(folder.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  // A copy, because the replacement changes the list in place and the parameter is const.
  QStringList args = c.args;
  args.replaceInStrings("@FOLDER@", folder.path());
  start(args, c.emptyHome ? empty.path() : kHome);
  process_.closeWriteChannel();
  ASSERT_TRUE(process_.waitForFinished(60000));
  EXPECT_EQ(process_.exitCode(), c.exitCode);
  EXPECT_TRUE(process_.readAllStandardOutput().isEmpty());
  // Trimming takes off the final newline, so a count of zero newlines below means a single line.
  const QString error = QString::fromUtf8(process_.readAllStandardError()).trimmed();
  EXPECT_TRUE(error.startsWith("talvanne-transcriber: ")) << error.toStdString();
  EXPECT_EQ(error.count('\n'), 0) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TranscriberFaults,
    testing::Values(FaultCase{"no_engine", {"--model", "tiny"}, true, 3},
                    FaultCase{"folder_without_a_model", {"--model", "@FOLDER@"}, false, 4},
                    FaultCase{"damaged_hub_model", {"--model", "@FOLDER@"}, false, 4,
                              {{"config.json", "{}"}, {"model.safetensors", "not weights"}, {"tokenizer.json", "{"}}},
                    FaultCase{"damaged_converted_model", {"--model", "@FOLDER@"}, false, 4,
                              {{"model.bin", QByteArray(4096, 'x')}, {"config.json", "{}"}}},
                    FaultCase{"unknown_language", {"--model", "tiny", "--language", "xx"}, false, 2},
                    FaultCase{"unknown_model_name", {"--model", "huge"}, false, 2}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_F(Transcriber, DownloadOnlyOfAModelThatIsThereReportsItWhole) {
  start({"--download-only", "--model", "tiny"});
  finish();
  EXPECT_EQ(process_.exitCode(), 0) << process_.readAllStandardError().toStdString();
  ASSERT_FALSE(lines_.empty());
  ASSERT_TRUE(std::holds_alternative<Progress>(lines_.back()));
  const Progress& last = std::get<Progress>(lines_.back());
  // A total of 0 stands for an unknown size, and 0 of 0 would pass the comparison below.
  EXPECT_GT(last.total, 0);
  EXPECT_EQ(last.downloaded, last.total);
}

TEST_F(Transcriber, DownloadStopsAtOnceOnSigtermAndLeavesNoModel) {
  QTemporaryDir home;
  // A home with the engine but no models, so the download has to start from nothing. The target is
  // absolute because a relative one would be resolved from the link's own folder.
  ASSERT_TRUE(QFile::link(QDir(kHome).absoluteFilePath("venv"), home.filePath("venv")));
  start({"--download-only", "--model", "base"}, home.path());
  // Waits for the first bytes, so that the signal arrives in the middle of the transfer.
  readUntil([](const OutputLine& line) { return std::holds_alternative<Progress>(line) && std::get<Progress>(line).downloaded > 0; },
            60000);
  ASSERT_FALSE(lines_.empty()) << process_.readAllStandardError().toStdString();
  const Progress first = std::get<Progress>(lines_.back());
  ASSERT_LT(first.downloaded, first.total) << "the download ended before it could be stopped";
  process_.terminate();
  ASSERT_TRUE(process_.waitForFinished(5000)) << "still downloading 5 s after SIGTERM";
  EXPECT_NE(process_.exitCode(), 0);
  // The existence of such a folder is what SetUp takes for an installed model, so a partial
  // download must not leave one.
  EXPECT_FALSE(QDir(home.filePath("models/whisper-base-ct2")).exists()) << "a model from half a download";
}

}  // namespace
}  // namespace transcripts
