#pragma once
// What one side of a call sounds like: 16 kHz mono signed 16-bit samples, produced block by block.

#include <QString>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

inline constexpr int kSampleRate = 16000;

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills the block with the next samples of the source.
  virtual void fill(std::span<std::int16_t> block) = 0;
};

class SilenceSource final : public AudioSource {
 public:
  void fill(std::span<std::int16_t> block) override;
};

// A sine tone; its phase runs on across blocks, so the stream has no clicks at block edges. The sine is
// a point turned by a fixed angle per sample (cheaper than a sine per sample, with hundreds of calls).
class ToneSource final : public AudioSource {
 public:
  ToneSource(double hz, double level);  // level: 0..1 of full scale
  void fill(std::span<std::int16_t> block) override;

 private:
  double stepCos_;
  double stepSin_;
  double amplitude_;
  double cos_ = 1.0;  // the point on the unit circle at the current phase
  double sin_ = 0.0;
};

using WavSamples = std::vector<std::int16_t>;

// The samples of a WAV file, played from the start and again from the start at its end.
class WavSource final : public AudioSource {
 public:
  explicit WavSource(std::shared_ptr<const WavSamples> samples);
  void fill(std::span<std::int16_t> block) override;

 private:
  std::shared_ptr<const WavSamples> samples_;  // never empty
  std::size_t position_ = 0;
};

// Loads a 16,000 Hz mono 16-bit PCM WAV file. Returns null with `error` set when the file cannot be read,
// is not such a file, or holds no samples. The samples of a file that is unchanged since it was last
// loaded are shared, so that many calls playing one file hold it once.
std::shared_ptr<const WavSamples> LoadWav(const QString& path, QString* error);
