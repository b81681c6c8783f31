#pragma once
// Starting an encoder program as a child process, and what the engine tells about it.

#include "audio/unique_fd.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A running encoder: its process and the engine's ends of its three standard streams.
struct EncoderProcess {
  pid_t pid = -1;    // also the id of the process group it leads
  UniqueFd input;    // write end of its standard input, non-blocking
  UniqueFd output;   // read end of its standard output, non-blocking
  UniqueFd errors;   // read end of its standard error, non-blocking
  UniqueFd exited;   // process descriptor: readable once the process has ended
};

// The words of a command line, split on blanks; no word is interpreted in any way.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Starts the program named by the first word (looked up on PATH unless it holds a slash) with all the
// words as its arguments. On failure returns nothing and sets `error` to e.g.
// "lame: No such file or directory".
std::optional<EncoderProcess> StartEncoderProcess(const std::vector<std::string>& words, std::string& error);

// A write into the pipe of a child that has died comes back as EPIPE, for its writer to handle, instead
// of the default SIGPIPE that would end the whole program. For the whole process; the children started
// above get the default back.
void IgnorePipeSignal();

// The 44-byte WAVE header sent ahead of the PCM: 16-bit samples, lengths stated as unknown.
std::array<char, 44> StreamingWaveHeader(std::uint32_t sampleRate, std::uint32_t channels);

// The last lines a process wrote to its standard error, from a bounded tail of its bytes.
class ErrorTail {
 public:
  void Append(const char* data, std::size_t length);
  // At most `count` of the last non-empty lines, oldest first, control characters made blanks.
  std::vector<std::string> LastLines(std::size_t count) const;

 private:
  std::string tail_;
};

// "exited with status 1" or "killed by signal 9 (SIGKILL)", from a wait status.
std::string DescribeEnding(int waitStatus);
