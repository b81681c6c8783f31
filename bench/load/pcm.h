#pragma once
// The PCM that the load sends: a few fixed voices (two tones and a little noise, 16 kHz mono 16-bit
// little-endian), each a ten-second loop, so that what reached a file can be checked byte for byte.

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <vector>

class PcmVoices {
 public:
  static constexpr std::size_t kBlockBytes = 640;              // 20 ms
  static constexpr std::size_t kLoopBytes = kBlockBytes * 500;  // 10 s

  explicit PcmVoices(int count);

  int count() const { return static_cast<int>(loops_.size()); }

  // The bytes [offset, offset + length) of a voice as at most two pieces; returns how many.
  int pieces(int voice, std::int64_t offset, std::size_t length, iovec out[2]) const;

  // Whether data equals the voice's bytes from offset on.
  bool matches(int voice, std::int64_t offset, const std::uint8_t* data, std::size_t length) const;

 private:
  std::vector<std::vector<std::uint8_t>> loops_;
};
