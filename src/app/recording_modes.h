#pragma once
// The two recording modes: the files' extension and the encoder's command line. Where "oggenc2" is not
// on PATH, the engine runs the same encoder under its usual name here, "oggenc".

#include <cstdint>

struct TRecordingModeRow {
  const char* Extension;           // without the dot
  const char* EncoderCommandLine;  // the encoder program, named without a directory, and its arguments
};

inline constexpr TRecordingModeRow RecordingModes[2] = {
    {"mp3", "lame -h - -"},
    {"ogg", "oggenc2 -q10 --ignorelength -o - -"},
};

inline constexpr std::uint8_t DefaultRecordingMode = 1;
