/*
 * Turns recordings into 16-bit samples and measures the tones in their first channel. Compressed
 * files go through an external decoder into a temporary WAVE file, which the same chunk reader
 * then loads. The measurements rest on the Goertzel recurrence, which gives the power at one
 * frequency without a full Fourier transform. Share, seconds and timeline work on blocks of a
 * tenth of a second, and an incomplete block at the end is left out.
 */
#include "audio_analysis.h"

#include "installed_program.h"

#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {
// Each byte goes through an unsigned type first, since a plain char may be negative and would
// spread its sign over the higher bits. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
std::uint32_t le32(const char* p) {
  return std::uint8_t(p[0]) | std::uint8_t(p[1]) << 8 | std::uint8_t(p[2]) << 16 |
         std::uint32_t(std::uint8_t(p[3])) << 24;
}
std::uint16_t le16(const char* p) { return std::uint16_t(std::uint8_t(p[0]) | std::uint8_t(p[1]) << 8); }
}  // namespace

// A file that cannot be opened gives an empty string, which ReadWave then refuses as too short.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<DecodedAudio> ReadWave(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  DecodedAudio audio;
  std::size_t pos = 12;
  bool haveFormat = false;
  // Walks the chunks after the 12-byte RIFF header, each with a 4-byte name and a 4-byte size
  // before its body. Unknown chunks are skipped, and so is a data chunk that comes before the
  // format, as its samples could not be interpreted yet.
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    std::size_t size = le32(bytes.data() + pos + 4);
    const std::size_t body = pos + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      // Format tag 1 is plain PCM, and the field at offset 14 holds the bits per sample.
      if (le16(bytes.data() + body) != 1 || le16(bytes.data() + body + 14) != 16) return std::nullopt;
      audio.channels = le16(bytes.data() + body + 2);
      audio.sampleRate = static_cast<int>(le32(bytes.data() + body + 4));
      haveFormat = true;
    } else if (id == "data" && haveFormat) {
      // Streamed files may state an unknown or wrong length: take what is there.
      size = std::min(size, bytes.size() - body);
      // Halving the byte count drops an odd last byte, which is no whole sample.
      audio.samples.resize(size / 2);
      if (!audio.samples.empty()) std::memcpy(audio.samples.data(), bytes.data() + body, audio.samples.size() * 2);
      return audio;
    }
    // RIFF pads chunks to an even length without counting the pad byte: a size of 5 advances by 6.
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

std::optional<DecodedAudio> DecodeAudioFile(const std::string& path, std::string* error) {
  auto endsWith = [&](const char* ext) {
    const std::size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (endsWith(".wav")) return ReadWave(path);
  RequireProgram(endsWith(".mp3") ? "lame" : "oggdec");
  // The directory and the decoded file vanish on return, so the samples must be in memory by then.
  QTemporaryDir dir;
  const QString out = dir.filePath("decoded.wav");
  QProcess decoder;
  if (endsWith(".mp3"))
    decoder.start("lame", {"--quiet", "--decode", QString::fromStdString(path), out});
  else if (endsWith(".ogg"))
    decoder.start("oggdec", {"--quiet", "-o", out, QString::fromStdString(path)});
  else {
    if (error) *error = "unknown file type: " + path;
    return std::nullopt;
  }
  decoder.waitForFinished(60000);
  if (decoder.exitStatus() != QProcess::NormalExit || decoder.exitCode() != 0) {
    if (error) *error = "decoder failed: " + decoder.readAllStandardError().toStdString();
    return std::nullopt;
  }
  auto audio = ReadWave(out.toStdString());
  if (!audio && error) *error = "decoder output is not a WAVE file";
  return audio;
}

// Tries each frequency step in turn and keeps the strongest; on equal power the lower one stays.
// Audio without samples gives 0, but samples that are all zero give 50, because a power of 0
// already beats the starting value of -1.
double DominantFrequency(const DecodedAudio& audio) {
  if (audio.samples.empty() || audio.channels <= 0) return 0;
  // Goertzel over at most 2 s from the middle of the audio, first channel.
  const std::size_t frames = audio.samples.size() / audio.channels;
  const std::size_t length = std::min<std::size_t>(frames, audio.sampleRate * 2);
  // Centres the window: 3 s at 48000 Hz are 144000 frames, of which 96000 are measured from frame
  // 24000 on.
  const std::size_t start = (frames - length) / 2;
  double best = 0, bestPower = -1;
  for (double hz = 50; hz <= 4000; hz += 5) {
    const double coeff = 2 * std::cos(2 * M_PI * hz / audio.sampleRate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const double s = audio.samples[(start + i) * audio.channels] + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    // The squared magnitude at this frequency, taken from the last two states of the recurrence.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > bestPower) bestPower = power, best = hz;
  }
  return best;
}

namespace {

struct BlockEnergy {
  double tone = 0;   // the energy of the tone alone
  double total = 0;  // the energy of everything
};

// Goertzel at one frequency over one block of the first channel: for a pure tone at that frequency,
// 2 * power / length equals the block's energy.
BlockEnergy Block(const DecodedAudio& audio, std::size_t start, std::size_t length, double hz) {
  const double coeff = 2 * std::cos(2 * M_PI * hz / audio.sampleRate);
  double s1 = 0, s2 = 0;
  BlockEnergy block;
  for (std::size_t i = start; i < start + length; ++i) {
    const double x = audio.samples[i * audio.channels];
    block.total += x * x;
    const double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // For a sine of amplitude 1000 over 1600 frames in whole cycles the power is 800000 squared, so
  // this gives 8e8, the same as the sum of its squared samples.
  block.tone = 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / double(length);
  return block;
}

template <typename PerBlock>
void ForEachBlock(const DecodedAudio& audio, double hz, PerBlock perBlock) {
  if (audio.samples.empty() || audio.channels <= 0 || audio.sampleRate <= 0) return;
  const std::size_t frames = audio.samples.size() / audio.channels;
  // At 16000 Hz a block has 1600 frames, so 4000 frames make two blocks and the last 800 are not
  // measured.
  const std::size_t length = std::size_t(audio.sampleRate) / 10;
  for (std::size_t start = 0; start + length <= frames; start += length)
    perBlock(Block(audio, start, length, hz), length);
}

}  // namespace

double ToneShare(const DecodedAudio& audio, double hz) {
  double tone = 0, total = 0;
  ForEachBlock(audio, hz, [&](const BlockEnergy& block, std::size_t) {
    tone += block.tone;
    total += block.total;
  });
  // Energies are summed before dividing, so loud blocks weigh more than quiet ones. A block that
  // cuts a cycle short can measure slightly more tone than total, hence the limit of 1.
  return total > 0 ? std::min(1.0, tone / total) : 0.0;
}

double ToneSeconds(const DecodedAudio& audio, double hz) {
  constexpr double kAudibleRms = 32768 * 0.001;  // -60 dBFS
  double seconds = 0;
  ForEachBlock(audio, hz, [&](const BlockEnergy& block, std::size_t length) {
    // Compares energies rather than levels, which saves a root: for 1600 frames the limit is
    // 32.768 squared times 1600, about 1.72 million.
    const bool audible = block.total > kAudibleRms * kAudibleRms * double(length);
    if (audible && block.tone > 0.5 * block.total) seconds += 0.1;
  });
  return seconds;
}

int PeakLevel(const DecodedAudio& audio) {
  int peak = 0;
  // Steps over the other channels; the minimum of 1 keeps the loop moving when the channel count
  // is 0. Widening to int lets -32768 become 32768 without overflow.
  for (std::size_t i = 0; i < audio.samples.size(); i += std::max(1, audio.channels))
    peak = std::max(peak, std::abs(int(audio.samples[i])));
  return peak;
}

std::string ToneTimeline(const DecodedAudio& audio, std::span<const std::pair<char, double>> tones) {
  std::string timeline;
  // Counted in samples, not frames: 16000 Hz stereo gives 3200. A rate of 0 gives 0, which the
  // loop condition turns into an empty timeline.
  const std::size_t block = std::size_t(audio.sampleRate) / 10 * std::max(1, audio.channels);
  for (std::size_t start = 0; block && start + block <= audio.samples.size(); start += block) {
    // The copy carries the rate and channel count along, so PeakLevel and ToneShare see the block
    // as a recording of its own.
    DecodedAudio part = audio;
    part.samples.assign(audio.samples.begin() + std::ptrdiff_t(start),
                        audio.samples.begin() + std::ptrdiff_t(start + block));
    // A block peaking below 33, about -60 dBFS, stays '.' whatever its tones, since letters
    // replace only '?'. The first tone in the list with more than half the energy wins.
    char c = PeakLevel(part) < 33 ? '.' : '?';
    for (const auto& [letter, hz] : tones)
      if (c == '?' && ToneShare(part, hz) > 0.5) c = letter;
    timeline += c;
  }
  return timeline;
}

// The level is a fraction of full scale and must stay within 1, or the values leave the 16-bit
// range. Half a second at 16000 Hz gives 8000 samples.
std::vector<std::int16_t> SineTone(double hz, double seconds, double level, int sampleRate) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * sampleRate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::lround(level * 32767 * std::sin(2 * M_PI * hz * i / sampleRate)));
  return out;
}
