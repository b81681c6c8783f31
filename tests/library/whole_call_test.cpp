// The whole call in one file, for Ogg and MP3: each side's tone on its own channel, the sides placed
// where their first bytes came, as long as the longer side; made after the stop, the card told.

#include "qstring_print.h"
#include "library_fixture.h"

#include "library/whole_call.h"
#include "recording/call_state.h"
#include "support/audio_analysis.h"
#include "process_probe.h"

#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcess>

#include <cmath>
#include <csignal>
#include <fstream>

namespace {

constexpr int kRate = 16000;

// Encodes PCM (16 kHz mono) into a side file with the mode's real encoder, as a recording's encoder does.
void EncodeSide(const std::vector<std::int16_t>& pcm, const QString& extension, const QString& file) {
  QProcess encoder;
  if (extension == QLatin1String("mp3"))
    encoder.start(QStringLiteral("lame"), {QStringLiteral("--quiet"), QStringLiteral("-r"), QStringLiteral("-s"), QStringLiteral("16"),
                                           QStringLiteral("--bitwidth"), QStringLiteral("16"), QStringLiteral("-m"), QStringLiteral("m"),
                                           QStringLiteral("-h"), QStringLiteral("-"), file});
  else
    encoder.start(QStringLiteral("oggenc"), {QStringLiteral("--quiet"), QStringLiteral("-r"), QStringLiteral("-C"), QStringLiteral("1"),
                                             QStringLiteral("-R"), QStringLiteral("16000"), QStringLiteral("-q10"), QStringLiteral("-o"), file,
                                             QStringLiteral("-")});
  ASSERT_TRUE(encoder.waitForStarted());
  encoder.write(reinterpret_cast<const char*>(pcm.data()), qint64(pcm.size() * 2));
  encoder.closeWriteChannel();
  ASSERT_TRUE(encoder.waitForFinished(60000));
  ASSERT_EQ(encoder.exitCode(), 0);
}

// A channel of an interleaved stereo file.
DecodedAudio Channel(const DecodedAudio& stereo, int channel) {
  DecodedAudio mono;
  mono.sampleRate = stereo.sampleRate;
  mono.channels = 1;
  for (std::size_t k = channel; k < stereo.samples.size(); k += 2) mono.samples.push_back(stereo.samples[k]);
  return mono;
}

// Where the sound of a channel begins: the first 2 ms block above a tenth of full scale, in ms.
double OnsetMs(const DecodedAudio& mono) {
  const std::size_t block = mono.sampleRate / 500;
  for (std::size_t at = 0; at + block <= mono.samples.size(); at += block) {
    double energy = 0;
    for (std::size_t k = at; k < at + block; ++k) energy += double(mono.samples[k]) * mono.samples[k];
    if (std::sqrt(energy / block) > 3277) return 1000.0 * at / mono.sampleRate;
  }
  return -1;
}

struct WholeCallCase {
  const char* extension;
  std::int64_t micFirstMs;
  std::int64_t recFirstMs;
};
void PrintTo(const WholeCallCase& c, std::ostream* out) { *out << c.extension << " " << c.micFirstMs << "/" << c.recFirstMs; }

class WholeCallTest : public testing::TestWithParam<WholeCallCase> {};

// A side's file starts with its first bytes: the mic's tone 1.5 s long, the received side's 3 s, each
// after 0.3 s of silence in its own file, so that the onsets in the whole call show the placement.
TEST_P(WholeCallTest, EachSideOnItsChannelPlacedByItsFirstBytes) {
  const WholeCallCase& c = GetParam();
  const QString extension = QString::fromLatin1(c.extension);
  QTemporaryDir directory;
  auto side = [&](double hz, double seconds) {
    std::vector<std::int16_t> pcm(kRate * 3 / 10, 0);
    const std::vector<std::int16_t> tone = SineTone(hz, seconds, 0.5);
    pcm.insert(pcm.end(), tone.begin(), tone.end());
    return pcm;
  };
  WholeCallJob job;
  job.micFile = directory.filePath(QStringLiteral("call-mic.") + extension);
  job.recFile = directory.filePath(QStringLiteral("call-rec.") + extension);
  job.micFirstBytesMs = c.micFirstMs;
  job.recFirstBytesMs = c.recFirstMs;
  job.extension = extension;
  job.lengthMs = 4000;
  job.outputFile = directory.filePath(QStringLiteral("call-call.") + extension);
  EncodeSide(side(440, 1.5), extension, job.micFile);
  EncodeSide(side(1000, 3.0), extension, job.recFile);

  std::vector<double> fractions;
  std::atomic<bool> cancel{false};
  ASSERT_EQ(MakeWholeCall(job, [&](double f) { fractions.push_back(f); }, cancel).toStdString(), "");
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_LT(fractions.back(), 1.0);
  EXPECT_FALSE(QFile::exists(job.outputFile + QStringLiteral(".part")));
  EXPECT_EQ(QFileInfo(job.outputFile).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

  std::string error;
  const std::optional<DecodedAudio> whole = DecodeAudioFile(job.outputFile.toStdString(), &error);
  ASSERT_TRUE(whole) << error;
  ASSERT_EQ(whole->channels, 2);
  ASSERT_EQ(whole->sampleRate, kRate);
  const DecodedAudio left = Channel(*whole, 0), right = Channel(*whole, 1);
  EXPECT_GT(ToneShare(left, 440), 0.9);
  EXPECT_LT(ToneShare(left, 1000), 0.05);
  EXPECT_GT(ToneShare(right, 1000), 0.9);
  EXPECT_LT(ToneShare(right, 440), 0.05);
  const std::int64_t earliest = std::min(c.micFirstMs, c.recFirstMs);
  const double micOnset = OnsetMs(left), recOnset = OnsetMs(right);
  std::printf("onsets: mic %.0f ms, rec %.0f ms; expected difference %lld ms\n", micOnset, recOnset,
              static_cast<long long>(c.recFirstMs - c.micFirstMs));
  EXPECT_NEAR(recOnset - micOnset, double(c.recFirstMs - c.micFirstMs), 20.0);
  // As long as the longer side: the received side's 3.3 s after its place.
  const double expectedSeconds = (std::max(c.micFirstMs - earliest + 1800, c.recFirstMs - earliest + 3300)) / 1000.0;
  EXPECT_NEAR(whole->seconds(), expectedSeconds, 0.15) << "decoded " << whole->seconds() << " s";
  // The sides' files are as they were.
  EXPECT_TRUE(QFile::exists(job.micFile));

  // Made again, the file is never replaced.
  const QString again = MakeWholeCall(job, {}, cancel);
  EXPECT_NE(again.indexOf(QStringLiteral("File exists")), -1) << again.toStdString();
  EXPECT_EQ(DecodeAudioFile(job.outputFile.toStdString())->samples, whole->samples);
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeCallTest,
                         testing::Values(WholeCallCase{"ogg", 0, 0}, WholeCallCase{"ogg", 40, 770},
                                         WholeCallCase{"ogg", 1250, 15}, WholeCallCase{"mp3", 0, 0},
                                         WholeCallCase{"mp3", 30, 640}, WholeCallCase{"mp3", 900, 0}),
                         [](const auto& info) {
                           return std::string(info.param.extension) + "_" + std::to_string(info.param.micFirstMs) + "_" +
                                  std::to_string(info.param.recFirstMs);
                         });

TEST(WholeCallFaultTest, ASideWithoutSoundLeavesItsChannelSilentAndNoSoundAtAllMakesNoFile) {
  QTemporaryDir directory;
  WholeCallJob job;
  job.micFile = directory.filePath(QStringLiteral("c-mic.ogg"));
  job.recFile = directory.filePath(QStringLiteral("c-rec.ogg"));
  job.extension = QStringLiteral("ogg");
  job.outputFile = directory.filePath(QStringLiteral("c-call.ogg"));
  std::ofstream(job.micFile.toStdString());
  EncodeSide(SineTone(660, 1.0, 0.5), job.extension, job.recFile);
  std::atomic<bool> cancel{false};
  EXPECT_EQ(MakeWholeCall(job, {}, cancel), QStringLiteral("neither side holds any sound"));
  EXPECT_FALSE(QFile::exists(job.outputFile));

  job.recFirstBytesMs = 100;
  ASSERT_EQ(MakeWholeCall(job, {}, cancel), QString());
  const auto whole = DecodeAudioFile(job.outputFile.toStdString());
  ASSERT_TRUE(whole);
  EXPECT_EQ(PeakLevel(Channel(*whole, 0)), 0);
  EXPECT_GT(ToneShare(Channel(*whole, 1), 660), 0.9);
}

TEST(WholeCallFaultTest, ASideThatIsNotSoundIsAnErrorAndLeavesNoFile) {
  QTemporaryDir directory;
  WholeCallJob job;
  job.micFile = directory.filePath(QStringLiteral("c-mic.mp3"));
  job.recFile = directory.filePath(QStringLiteral("c-rec.mp3"));
  job.micFirstBytesMs = job.recFirstBytesMs = 0;
  job.extension = QStringLiteral("mp3");
  job.outputFile = directory.filePath(QStringLiteral("c-call.mp3"));
  std::ofstream(job.micFile.toStdString()) << std::string(5000, 'x');
  std::ofstream(job.recFile.toStdString()) << std::string(5000, 'y');
  std::atomic<bool> cancel{false};
  const QString error = MakeWholeCall(job, {}, cancel);
  EXPECT_FALSE(error.isEmpty());
  std::printf("%s\n", qPrintable(error));
  EXPECT_EQ(QDir(directory.path()).entryList(QDir::Files).size(), 2);
}

// End to end: recorded from the simulated client with the setting on, the whole call is made after the
// stop, and the card names it.
TEST_F(LibraryFixture, TheWholeCallIsMadeAfterTheStopAndTheCardNamesIt) {
  settings.setValue(settings::wholeCallFile, true);
  Start({"mp3"});
  std::vector<double> progress;
  QStringList finished;
  QObject::connect(library, &Library::wholeCallProgress, [&](const QString&, double f) { progress.push_back(f); });
  QObject::connect(library, &Library::wholeCallFinished, [&](const QString& card, bool ok) {
    if (ok) finished << card;
  });
  phonesim->send("call 17 INPROGRESS Anna");
  phonesim->send("audio 17 mic tone 440");
  phonesim->send("audio 17 out tone 1000");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 1; }, kGenerous));
  RunEventLoopFor(2500);
  phonesim->send("status 17 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return !finished.isEmpty(); }, 60000)) << harness.LastLogLine();
  const QString cardPath = CardPathOf(started[0]);
  EXPECT_EQ(finished, QStringList{cardPath});
  const QJsonObject files = ReadCard(cardPath).value_or(QJsonObject()).value("files").toObject();
  const QString call = QFileInfo(CallBaseOf(started[0])).fileName() + QStringLiteral("-call.mp3");
  EXPECT_EQ(files.value("call").toString(), call);
  const auto whole = DecodeAudioFile(QFileInfo(cardPath).dir().filePath(call).toStdString());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->channels, 2);
  EXPECT_GT(ToneShare(Channel(*whole, 0), 440), 0.8);
  EXPECT_GT(ToneShare(Channel(*whole, 1), 1000), 0.8);
  EXPECT_GT(whole->seconds(), 2.0);
  EXPECT_EQ(harness.LogLinesContaining("The whole call of call 17 is in "), 1);
}

// A link planted during the call where the whole call, or the file it is encoded into, will be: the whole
// call is not made, the log says why, and the link and what it points to stay as they were.
class WholeCallClash : public LibraryFixture, public testing::WithParamInterface<const char*> {};

TEST_P(WholeCallClash, ALinkAtItsNameIsNeverWrittenThrough) {
  settings.setValue(settings::wholeCallFile, true);
  Start({"mp3"});
  QStringList failed;
  QObject::connect(library, &Library::wholeCallFinished, [&](const QString& card, bool ok) {
    if (!ok) failed << card;
  });
  phonesim->send("call 17 INPROGRESS Anna");
  phonesim->send("audio 17 mic tone 440");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 1; }, kGenerous));
  QTemporaryDir outside;
  const QString precious = outside.filePath(QStringLiteral("precious"));
  std::ofstream(precious.toStdString()) << "keep me";
  const QString link = CallBaseOf(started[0]) + QString::fromLatin1(GetParam());
  ASSERT_EQ(::symlink(QFile::encodeName(precious).constData(), QFile::encodeName(link).constData()), 0);
  RunEventLoopFor(1500);
  phonesim->send("status 17 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return !failed.isEmpty(); }, 60000)) << harness.LastLogLine();
  EXPECT_EQ(harness.LogLinesContaining("The whole call of call 17 was not made: "), 1);
  EXPECT_EQ(ReadFileBytes(precious.toStdString()), "keep me");
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_FALSE(ReadCard(CardPathOf(started[0])).value_or(QJsonObject()).value("files").toObject().contains("call"));
}

INSTANTIATE_TEST_SUITE_P(Names, WholeCallClash, testing::Values("-call.mp3", "-call.mp3.part"),
                         [](const auto& info) { return std::string(info.param).ends_with(".part") ? "ItsPartsName" : "TheWholeCallsName"; });

}  // namespace

namespace {

// A decoder that never answers: recordings go on meanwhile, and the recorder's end gives the whole call
// up at once, its processes ended, no part of a file left.
TEST_F(LibraryFixture, AHangingDecoderDelaysNothingAndEndsWithTheRecorder) {
  QTemporaryDir tools;
  const std::string pidFile = tools.path().toStdString() + "/decoder.pid";
  WriteScript(tools.path().toStdString(), "oggdec", "echo $$ > '" + pidFile + "'; exec sleep 600");
  PathPrefix path(tools.path().toStdString());
  settings.setValue(settings::wholeCallFile, true);
  Start({"ogg"});
  phonesim->send("call 17 INPROGRESS Anna");
  phonesim->send("audio 17 mic tone 440");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 1; }, kGenerous));
  RunEventLoopFor(1000);
  phonesim->send("status 17 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return ended.size() == 1 && FileSize(pidFile) > 0; }, kGenerous));

  phonesim->send("call 18 INPROGRESS Bert");
  phonesim->send("audio 18 mic tone 660");
  ASSERT_TRUE(pumpUntil([&] { return started.size() == 2; }, kGenerous));
  ASSERT_TRUE(pumpUntil([&] { return window->FindCallState(18) && window->FindCallState(18)->MicBytes() > 0; }, kGenerous));
  phonesim->send("status 18 FINISHED");
  ASSERT_TRUE(pumpUntil([&] { return ended.size() == 2; }, kGenerous));
  ASSERT_TRUE(AwaitCardWrites(CardPathOf(ended[1]), 2));
  EXPECT_EQ(ReadCard(CardPathOf(ended[1])).value_or(QJsonObject()).value("ended").toString(), QStringLiteral("finished"));

  const pid_t decoder = std::stoi(ReadFileBytes(pidFile));
  const QString folder = QFileInfo(ended[0].micFile).absolutePath();
  QElapsedTimer timer;
  timer.start();
  harness.window.reset();
  std::printf("the recorder ended %lld ms after it was closed, a whole call under way\n", timer.elapsed());
  EXPECT_NE(::kill(decoder, 0), 0) << "the decoder still runs";
  EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.part"), QStringLiteral("*-call.*")}, QDir::Files).isEmpty());
}

}  // namespace
