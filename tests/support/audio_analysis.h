#pragma once
// Decoding recordings with the standard tools (lame --decode, oggdec) and measuring what they hold.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

struct DecodedAudio {
  int sampleRate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
  double seconds() const {
    return sampleRate && channels ? double(samples.size()) / channels / sampleRate : 0.0;
  }
};

// Reads a WAVE file of 16-bit PCM; nullopt if it is not one.
std::optional<DecodedAudio> ReadWave(const std::string& path);
// Decodes an .mp3, .ogg or .wav file; nullopt when the decoder fails. `error` says why.
std::optional<DecodedAudio> DecodeAudioFile(const std::string& path, std::string* error = nullptr);
// The frequency whose energy dominates the first channel, searched between 50 and 4,000 Hz in 5 Hz steps.
double DominantFrequency(const DecodedAudio& audio);
// The share (0..1) of the first channel's energy that a tone of this frequency carries, measured in 0.1 s
// blocks so that a gap or a jump of phase between blocks does not count against it. A file that holds two
// tones of one level gives about 0.5 for each; silence gives 0. Shares, unlike levels, compare across sound
// servers that mix at different gains.
double ToneShare(const DecodedAudio& audio, double hz);
// How many seconds of the first channel, in 0.1 s blocks, are audible (above -60 dBFS) and mostly this tone.
double ToneSeconds(const DecodedAudio& audio, double hz);
// Peak absolute sample value of the first channel.
int PeakLevel(const DecodedAudio& audio);
// What a file holds, 0.1 s a character, for failure messages: the letter of the tone that carries most of
// a block, '.' for silence, '?' for anything else.
std::string ToneTimeline(const DecodedAudio& audio, std::span<const std::pair<char, double>> tones);
// Raw PCM of a sine tone: 16 kHz mono signed 16-bit little-endian.
std::vector<std::int16_t> SineTone(double hz, double seconds, double level, int sampleRate = 16000);
// A whole file as bytes.
std::string ReadFileBytes(const std::string& path);
