/*
 * Produces call audio block by block as silence, a sine tone or a looping WAV file. LoadWav reads
 * a whole file, has ParseWav check and decode it, and shares the samples with every WavSource
 * playing them. Each source keeps its own position or phase between fill calls, so one object
 * serves one stream. The cache in LoadWav is shared without a lock, so calls to it must not
 * overlap.
 */
#include "audio_source.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

void SilenceSource::fill(std::span<std::int16_t> block) { std::fill(block.begin(), block.end(), 0); }

// The fixed turn per sample is hz / 16000 of a circle: 1000 Hz gives 22.5 degrees, or 16 samples a
// cycle.
ToneSource::ToneSource(double hz, double level)
    : stepCos_(std::cos(2.0 * std::numbers::pi * hz / kSampleRate)),
      stepSin_(std::sin(2.0 * std::numbers::pi * hz / kSampleRate)),
      amplitude_(level * 32767.0) {}

void ToneSource::fill(std::span<std::int16_t> block) {
  // At level 1 the peaks are 65535.5 and 1.5 before truncation, which become 32767 and -32767, so
  // the range holds.
  for (auto& sample : block) {
    // Rounded to the nearest by truncating a positive value: far cheaper than a call to lround.
    sample = static_cast<std::int16_t>(static_cast<int>(amplitude_ * sin_ + 32768.5) - 32768);
    // Held aside because the next line still needs the old cos_. At 4000 Hz the point (1, 0) turns
    // to (0, 1).
    const double nextCos = cos_ * stepCos_ - sin_ * stepSin_;
    sin_ = sin_ * stepCos_ + cos_ * stepSin_;
    cos_ = nextCos;
  }
  // Rounding errors would slowly change the level; back onto the unit circle once a block.
  const double radius = std::hypot(cos_, sin_);
  cos_ /= radius;
  sin_ /= radius;
}

// The samples must not be empty, since fill takes a remainder by their count.
WavSource::WavSource(std::shared_ptr<const WavSamples> samples) : samples_(std::move(samples)) {}

// Copies up to the end of the samples, then wraps. With 5 samples, position 3 and a block of 8, it
// copies 2, 5 and 1 and leaves position 1.
void WavSource::fill(std::span<std::int16_t> block) {
  std::size_t done = 0;
  while (done < block.size()) {
    const std::size_t n = std::min(block.size() - done, samples_->size() - position_);
    std::copy_n(samples_->begin() + static_cast<std::ptrdiff_t>(position_), n, block.begin() + done);
    done += n;
    position_ = (position_ + n) % samples_->size();
  }
}

namespace {

constexpr qint64 kMaxWavBytes = qint64(512) * 1024 * 1024;

// Low byte first; the quint8 casts stop bytes above 127 from being sign-extended. The caller
// checks the bounds.
quint16 U16(const QByteArray& b, qsizetype at) {
  return quint16(quint8(b[at]) | quint8(b[at + 1]) << 8);
}
quint32 U32(const QByteArray& b, qsizetype at) { return quint32(U16(b, at)) | quint32(U16(b, at + 2)) << 16; }

// Parses the RIFF chunks of a WAV file held in memory.
std::shared_ptr<const WavSamples> ParseWav(const QByteArray& file, QString* error) {
  if (file.size() < 12 || file.left(4) != "RIFF" || file.mid(8, 4) != "WAVE") {
    *error = QStringLiteral("it is not a WAV file");
    return nullptr;
  }
  bool haveFormat = false;
  // The first chunk follows the 12-byte file header; a 16-byte format chunk there puts the next
  // one at 36.
  qsizetype at = 12;
  while (at + 8 <= file.size()) {
    const QByteArray id = file.mid(at, 4);
    // Held in 64 bits so that a size above 2 GiB does not turn negative.
    const qint64 size = U32(file, at + 4);
    const qsizetype body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > file.size()) {
        *error = QStringLiteral("its format chunk is too short");
        return nullptr;
      }
      quint16 tag = U16(file, body);
      const quint16 channels = U16(file, body + 2);
      const quint32 rate = U32(file, body + 4);
      const quint16 bits = U16(file, body + 14);
      // WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes of its sub-format.
      if (tag == 0xFFFE && size >= 40 && body + 26 <= file.size()) tag = U16(file, body + 24);
      if (tag != 1 || channels != 1 || rate != quint32(kSampleRate) || bits != 16) {
        *error = QStringLiteral("it is %1, %2 channel(s), %3 Hz, %4 bits; only 16,000 Hz mono 16-bit PCM is "
                                "played")
                     .arg(tag == 1 ? QStringLiteral("PCM") : QStringLiteral("format %1").arg(tag))
                     .arg(channels)
                     .arg(rate)
                     .arg(bits);
        return nullptr;
      }
      haveFormat = true;
    } else if (id == "data") {
      if (!haveFormat) {
        *error = QStringLiteral("its data comes before its format");
        return nullptr;
      }
      // A writer that streamed the file may leave the size open; what is there is taken.
      const qint64 bytes = std::min<qint64>(size, file.size() - body) / 2 * 2;
      if (bytes == 0) {
        *error = QStringLiteral("it holds no samples");
        return nullptr;
      }
      // An odd last byte was rounded away above, so 7 bytes give 3 samples.
      auto samples = std::make_shared<WavSamples>(static_cast<std::size_t>(bytes / 2));
      for (std::size_t i = 0; i < samples->size(); ++i)
        (*samples)[i] = static_cast<std::int16_t>(U16(file, body + qsizetype(2 * i)));
      return samples;
    }
    at = body + size + (size & 1);  // chunks are padded to an even size
  }
  *error = haveFormat ? QStringLiteral("it has no data chunk") : QStringLiteral("it has no format chunk");
  return nullptr;
}

// The weak pointer lets the samples go once no source plays them; size and time tell whether the
// file has changed.
struct CachedWav {
  qint64 size;
  QDateTime modified;
  std::weak_ptr<const WavSamples> samples;
};

}  // namespace

std::shared_ptr<const WavSamples> LoadWav(const QString& path, QString* error) {
  static std::map<QString, CachedWav> cache;
  const QFileInfo info(path);
  const QString key = info.absoluteFilePath();
  if (auto found = cache.find(key); found != cache.end()) {
    if (auto samples = found->second.samples.lock();
        samples && found->second.size == info.size() && found->second.modified == info.lastModified())
      return samples;
  }
  if (info.exists() && !info.isFile()) {  // a device or a pipe could block or never end
    *error = QStringLiteral("%1 is not a regular file").arg(path);
    return nullptr;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    return nullptr;
  }
  // The one extra byte tells a file over the limit from one exactly at it.
  const QByteArray bytes = file.read(kMaxWavBytes + 1);
  if (bytes.size() > kMaxWavBytes) {
    *error = QStringLiteral("%1 is larger than 512 MiB").arg(path);
    return nullptr;
  }
  QString why;
  auto samples = ParseWav(bytes, &why);
  if (!samples) {
    *error = QStringLiteral("%1 cannot be played: %2").arg(path, why);
    return nullptr;
  }
  // Replaces an expired or outdated entry; failed loads returned earlier and are not remembered.
  cache[key] = CachedWav{info.size(), info.lastModified(), samples};
  return samples;
}
