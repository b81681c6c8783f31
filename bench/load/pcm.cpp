/*
 * Builds the loops once, in the constructor, and afterwards just reads them. A stretch of a voice
 * is handed out as pointers into its loop, without copying. The byte check uses the same lookup,
 * so sending and checking agree on where a loop wraps.
 */
#include "pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

PcmVoices::PcmVoices(int count) {
  for (int v = 0; v < count; ++v) {
    std::vector<std::uint8_t> loop(kLoopBytes);
    const double low = 180.0 + 23.0 * v, high = 1100.0 + 97.0 * v;
    std::uint32_t noise = 12345u + static_cast<std::uint32_t>(v);
    for (std::size_t i = 0; i < kLoopBytes / 2; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      noise = noise * 1664525u + 1013904223u;
      // The peak is at most 9000 + 4000 + 2048 = 15048, so the rounded sample fits 16 bits.
      const double sample = 9000.0 * std::sin(2 * std::numbers::pi * low * t) +
                            4000.0 * std::sin(2 * std::numbers::pi * high * t) +
                            static_cast<double>(static_cast<int>(noise >> 20) - 2048);
      const auto value = static_cast<std::int16_t>(std::lround(sample));
      loop[2 * i] = static_cast<std::uint8_t>(value & 0xff);
      loop[2 * i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xff);
    }
    loops_.push_back(std::move(loop));
  }
}

int PcmVoices::pieces(int voice, std::int64_t offset, std::size_t length, iovec out[2]) const {
  const auto& loop = loops_[static_cast<std::size_t>(voice) % loops_.size()];
  const std::size_t start = static_cast<std::size_t>(offset % static_cast<std::int64_t>(kLoopBytes));
  length = std::min(length, kLoopBytes);
  // A stretch across the loop's end is split: offset 319680 with 640 bytes gives the last 320
  // bytes of the 320000-byte loop and then 320 from its start.
  const std::size_t first = std::min(length, kLoopBytes - start);
  out[0] = {const_cast<std::uint8_t*>(loop.data() + start), first};
  if (first == length) return 1;
  out[1] = {const_cast<std::uint8_t*>(loop.data()), length - first};
  return 2;
}

bool PcmVoices::matches(int voice, std::int64_t offset, const std::uint8_t* data, std::size_t length) const {
  // pieces() cuts a longer request to one loop, so this goes round until all of it is compared.
  while (length > 0) {
    iovec piece[2];
    const int n = pieces(voice, offset, length, piece);
    for (int i = 0; i < n; ++i) {
      if (std::memcmp(piece[i].iov_base, data, piece[i].iov_len) != 0) return false;
      data += piece[i].iov_len;
      offset += static_cast<std::int64_t>(piece[i].iov_len);
      length -= piece[i].iov_len;
    }
  }
  return true;
}
