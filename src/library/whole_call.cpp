#include "library/whole_call.h"

#include "app/recording_modes.h"
#include "audio/encoder_process.h"
#include "files/private_files.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kPollMs = 200;                     // how often a wait looks at `cancel`
constexpr qint64 kMostPendingInput = 1 << 18;    // bytes queued for the encoder before we wait for it
constexpr char kOggEncoderElsewhere[] = "oggenc2";  // as the recording's encoder: "oggenc" where that is missing
constexpr char kOggEncoderHere[] = "oggenc";

// The file below the recordings folder, reached without following a link.
files::Place PlaceOf(const QString& root, const QString& file) {
  return files::PlaceOf(QFile::encodeName(root).toStdString(), QFile::encodeName(file).toStdString());
}

// The child's standard input (or output) becomes the descriptor, dup2'd between fork and exec.
void ReadFrom(QProcess& process, int fd) {
  process.setChildProcessModifier([fd] { ::dup2(fd, STDIN_FILENO); });
}
void WriteTo(QProcess& process, int fd) {
  process.setChildProcessModifier([fd] { ::dup2(fd, STDOUT_FILENO); });
}

std::uint32_t LittleEndian(const char* at, int bytes) {
  std::uint32_t value = 0;
  for (int k = bytes - 1; k >= 0; --k) value = (value << 8) | static_cast<unsigned char>(at[k]);
  return value;
}

// One side's decoder, read as 16-bit PCM frames of its WAVE output.
class DecodedSide {
 public:
  DecodedSide(const QString& root, const QString& file, const QString& extension, std::int64_t firstBytesMs)
      : file_(file) {
    firstBytesMs_ = std::max<std::int64_t>(0, firstBytesMs);
    silent_ = firstBytesMs < 0;
    if (silent_) return;
    const files::Place place = PlaceOf(root, file);
    if (place.folder) input_ = UniqueFd(::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    silent_ = !input_ || ::fstat(input_.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0;
    if (silent_) return;
    process_.setStandardErrorFile(QProcess::nullDevice());
    ReadFrom(process_, input_.get());
    // Each decoder reads the side from its standard input: the file the recorder opened.
    if (extension == QLatin1String("mp3"))
      process_.start(QStringLiteral("lame"), {QStringLiteral("--decode"), QStringLiteral("--mp3input"),
                                              QStringLiteral("--quiet"), QStringLiteral("-"), QStringLiteral("-")});
    else
      process_.start(QStringLiteral("oggdec"), {QStringLiteral("--quiet"), QStringLiteral("--output=-"), QStringLiteral("-")});
  }
  ~DecodedSide() { End(); }

  bool silent() const { return silent_; }
  std::int64_t firstBytesMs() const { return firstBytesMs_; }
  int sampleRate() const { return sampleRate_; }

  // Reads up to the format; returns "" or why the side cannot be read.
  QString ReadFormat(const std::atomic<bool>& cancel) {
    if (!process_.waitForStarted(-1)) return QStringLiteral("the decoder %1 did not start: %2").arg(process_.program(), process_.errorString());
    qsizetype at = 12;
    while (!cancel) {
      if (buffer_.size() >= 12 && (std::memcmp(buffer_.constData(), "RIFF", 4) != 0 || std::memcmp(buffer_.constData() + 8, "WAVE", 4) != 0))
        break;
      if (buffer_.size() >= at + 8) {
        const char* chunk = buffer_.constData() + at;
        const qsizetype size = LittleEndian(chunk + 4, 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
          buffer_.remove(0, at + 8);
          if (sampleRate_ <= 0 || channels_ <= 0 || bits_ != 16) break;
          return QString();
        }
        if (buffer_.size() >= at + 8 + size) {
          if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            channels_ = int(LittleEndian(chunk + 10, 2));
            sampleRate_ = int(LittleEndian(chunk + 12, 4));
            bits_ = int(LittleEndian(chunk + 22, 2));
          }
          at += 8 + size + (size & 1);
          continue;
        }
      }
      if (!ReadMore(cancel)) break;
    }
    return QStringLiteral("the decoder %1 gave no 16-bit sound for %2").arg(process_.program(), file_);
  }

  // Fills out[0..frames) for the output frames from `position` on: silence before the side's first
  // bytes, then its samples. Returns how many frames the side fills (0 once it has ended).
  qsizetype Fill(std::int16_t* out, qsizetype frames, std::int64_t position, std::int64_t offsetFrames,
                 const std::atomic<bool>& cancel) {
    std::fill(out, out + frames, std::int16_t(0));
    if (silent_) return 0;
    const qsizetype lead = std::clamp<std::int64_t>(offsetFrames - position, 0, frames);
    const qsizetype frameBytes = 2 * channels_;
    qsizetype n = lead;
    while (n < frames && !cancel) {
      const qsizetype available = buffer_.size() / frameBytes;
      if (available == 0) {
        if (!ReadMore(cancel)) break;
        continue;
      }
      const qsizetype take = std::min(available, frames - n);
      for (qsizetype k = 0; k < take; ++k)  // the first channel of each frame
        std::memcpy(out + n + k, buffer_.constData() + k * frameBytes, 2);
      buffer_.remove(0, take * frameBytes);
      n += take;
    }
    return n == lead && ended_ ? 0 : n;  // silence before nothing is not the side's
  }

  void End() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(-1);
  }

 private:
  // Returns false once the decoder's output has ended.
  bool ReadMore(const std::atomic<bool>& cancel) {
    while (!cancel) {
      const QByteArray more = process_.readAllStandardOutput();
      if (!more.isEmpty()) {
        buffer_ += more;
        return true;
      }
      if (process_.state() == QProcess::NotRunning) {
        ended_ = true;
        return false;
      }
      process_.waitForReadyRead(kPollMs);
    }
    return false;
  }

  QString file_;
  UniqueFd input_;
  QProcess process_;
  QByteArray buffer_;
  bool silent_ = false;
  bool ended_ = false;
  std::int64_t firstBytesMs_ = 0;
  int sampleRate_ = 0;
  int channels_ = 0;
  int bits_ = 0;
};

// The mode's own encoder command line, its output to standard output.
QStringList EncoderCommand(const QString& extension) {
  for (const TRecordingModeRow& mode : RecordingModes)
    if (extension == QLatin1String(mode.Extension)) {
      QStringList command = QProcess::splitCommand(QString::fromLatin1(mode.EncoderCommandLine));
      if (command.first() == QLatin1String(kOggEncoderElsewhere) &&
          QStandardPaths::findExecutable(command.first()).isEmpty())
        command.first() = QLatin1String(kOggEncoderHere);
      return command;
    }
  return {};
}

bool WaitUntilWritten(QProcess& encoder, qint64 mostPending, const std::atomic<bool>& cancel) {
  while (encoder.bytesToWrite() > mostPending && !cancel) {
    if (encoder.state() == QProcess::NotRunning) return false;
    encoder.waitForBytesWritten(kPollMs);
  }
  return !cancel && encoder.state() != QProcess::NotRunning;
}
}  // namespace

QString MakeWholeCall(const WholeCallJob& job, const std::function<void(double)>& progress,
                      const std::atomic<bool>& cancel) {
  const QStringList encoderCommand = EncoderCommand(job.extension);
  if (encoderCommand.isEmpty()) return QStringLiteral("no encoder for the mode \"%1\"").arg(job.extension);
  DecodedSide mic(job.folder, job.micFile, job.extension, job.micFirstBytesMs);
  DecodedSide rec(job.folder, job.recFile, job.extension, job.recFirstBytesMs);
  if (mic.silent() && rec.silent()) return QStringLiteral("neither side holds any sound");
  int sampleRate = 0;
  std::int64_t earliestMs = INT64_MAX;
  for (DecodedSide* side : {&mic, &rec}) {
    if (side->silent()) continue;
    if (QString error = side->ReadFormat(cancel); !error.isEmpty()) return cancel ? QStringLiteral("cancelled") : error;
    if (sampleRate && side->sampleRate() != sampleRate) return QStringLiteral("the two sides have different sample rates");
    sampleRate = side->sampleRate();
    earliestMs = std::min(earliestMs, side->firstBytesMs());
  }
  auto offsetFrames = [&](const DecodedSide& side) { return (side.firstBytesMs() - earliestMs) * sampleRate / 1000; };
  const std::int64_t micOffset = offsetFrames(mic);
  const std::int64_t recOffset = offsetFrames(rec);

  // The encoder writes into a new private file beside the call, named once complete.
  const files::Place place = PlaceOf(job.folder, job.outputFile);
  const QString partFile = job.outputFile + QStringLiteral(".part");
  const std::string partName = place.name + ".part";
  const auto cannotCreate = [&](int error) {
    return QStringLiteral("cannot create %1: %2").arg(partFile, QString::fromLocal8Bit(std::strerror(error)));
  };
  if (!place.folder) return cannotCreate(place.error);
  const int partFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const UniqueFd part(::openat(place.folder.get(), partName.c_str(), partFlags, 0600));
  if (!part) return cannotCreate(errno);
  auto removePart = [&](const QString& why) {
    ::unlinkat(place.folder.get(), partName.c_str(), 0);
    return why;
  };

  QProcess encoder;
  encoder.setStandardOutputFile(QProcess::nullDevice());
  encoder.setStandardErrorFile(QProcess::nullDevice());
  WriteTo(encoder, part.get());
  encoder.start(encoderCommand.first(), encoderCommand.mid(1));
  if (!encoder.waitForStarted(-1))
    return removePart(QStringLiteral("the encoder %1 did not start: %2").arg(encoderCommand.first(), encoder.errorString()));
  const auto header = StreamingWaveHeader(std::uint32_t(sampleRate), 2);
  encoder.write(header.data(), qint64(header.size()));

  const qsizetype chunkFrames = sampleRate;  // a second at a time
  std::vector<std::int16_t> left(chunkFrames), right(chunkFrames);
  QByteArray stereo(chunkFrames * 4, Qt::Uninitialized);
  const double expectedFrames = std::max<double>(1.0, double(job.lengthMs) * sampleRate / 1000.0);
  for (std::int64_t position = 0; !cancel;) {
    const qsizetype leftFrames = mic.Fill(left.data(), chunkFrames, position, micOffset, cancel);
    const qsizetype rightFrames = rec.Fill(right.data(), chunkFrames, position, recOffset, cancel);
    const qsizetype frames = std::max(leftFrames, rightFrames);
    if (frames == 0) break;
    auto* out = reinterpret_cast<std::int16_t*>(stereo.data());
    for (qsizetype k = 0; k < frames; ++k) {
      out[2 * k] = left[k];
      out[2 * k + 1] = right[k];
    }
    encoder.write(stereo.constData(), frames * 4);
    if (!WaitUntilWritten(encoder, kMostPendingInput, cancel)) break;
    position += frames;
    if (progress) progress(std::min(0.99, double(position) / expectedFrames));
  }
  if (!cancel && WaitUntilWritten(encoder, 0, cancel)) encoder.closeWriteChannel();
  while (!cancel && encoder.state() != QProcess::NotRunning) encoder.waitForFinished(kPollMs);
  if (cancel) {
    encoder.kill();
    encoder.waitForFinished(-1);
    return removePart(QStringLiteral("cancelled"));
  }
  if (encoder.exitStatus() != QProcess::NormalExit || encoder.exitCode() != 0)
    return removePart(QStringLiteral("the encoder %1 failed (exit status %2)").arg(encoderCommand.first()).arg(encoder.exitCode()));
  // A name that never replaces: the file is named only where the name is free, a clash left as it is.
  if (::linkat(place.folder.get(), partName.c_str(), place.folder.get(), place.name.c_str(), 0) != 0)
    return removePart(QStringLiteral("cannot name the file %1: %2").arg(job.outputFile, QString::fromLocal8Bit(std::strerror(errno))));
  removePart(QString());
  return QString();
}
