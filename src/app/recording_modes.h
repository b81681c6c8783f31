#pragma once
// The two recording modes: the files' extension and the encoder's command line. The Ogg encoder is
// the Vorbis tools' oggenc (called oggenc2 in its Windows build), with the same options.

#include <cstdint>

struct TRecordingModeRow {
  const char* Extension;           // without the dot
  const char* EncoderCommandLine;  // the encoder program, named without a directory, and its arguments
};

inline constexpr TRecordingModeRow RecordingModes[2] = {
    {"mp3", "lame -h - -"},
    {"ogg", "oggenc -q10 --ignorelength -o - -"},
};

inline constexpr std::uint8_t DefaultRecordingMode = 1;
