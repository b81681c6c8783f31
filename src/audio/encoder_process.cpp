#include "audio/encoder_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// Where the encoder program is looked for when the environment has no PATH (as execvp does).
constexpr const char* kDefaultPath = "/bin:/usr/bin";
// The Ogg encoder's name elsewhere, and its name on this platform, which takes the same arguments.
constexpr std::string_view kOggEncoderElsewhere = "oggenc2";
constexpr const char* kOggEncoderHere = "oggenc";
// Run ahead of the encoder where it is installed, so that the encoder's C library writes each block of
// output as it is made instead of holding up to 4 KiB of it (seconds of audio) back in its buffer, which a
// crash of the recorder would lose. The encoder's own arguments stay as they are.
constexpr const char* kUnbufferedRunner = "stdbuf";
constexpr const char* kUnbufferedOutput = "-o0";

constexpr std::size_t kErrorTailBytes = 4096;
constexpr std::size_t kErrorLineMaxLength = 300;

struct ProgramLookup {
  std::string path;  // empty when not found
  int error = 0;     // ENOENT or EACCES when not found
};

bool IsExecutableFile(const std::string& path, int& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    error = EACCES;
    return false;
  }
  return true;
}

// Finds a program the way execvp would: a name with a slash is taken as it stands, any other is looked
// for in each directory of PATH in turn; a file found but not executable reports EACCES.
ProgramLookup FindProgram(const std::string& name) {
  int error = ENOENT;
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name, error)) return {name, 0};
    return {{}, error};
  }
  const char* pathVariable = std::getenv("PATH");
  std::string_view directories = pathVariable ? pathVariable : kDefaultPath;
  bool sawUnexecutable = false;
  while (true) {
    const std::size_t colon = directories.find(':');
    std::string directory(directories.substr(0, colon));
    if (directory.empty()) directory = ".";
    const std::string candidate = directory + "/" + name;
    int candidateError = 0;
    if (IsExecutableFile(candidate, candidateError)) return {candidate, 0};
    if (candidateError == EACCES) sawUnexecutable = true;
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  return {{}, sawUnexecutable ? EACCES : ENOENT};
}

std::string Reason(const std::string& program, int error) { return program + ": " + std::strerror(error); }

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

struct Pipe {
  UniqueFd readEnd, writeEnd;
};

// Both ends close-on-exec, so that no other child ever holds them; the child gets its end through dup2,
// which clears the flag on the copy.
std::optional<Pipe> MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Called directly: glibc 2.36 declares pidfd_open without C linkage for C++.
int OpenProcessDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void PutLittleEndian(char* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> words;
  std::size_t position = 0;
  while (true) {
    position = commandLine.find_first_not_of(" \t", position);
    if (position == std::string_view::npos) break;
    const std::size_t end = commandLine.find_first_of(" \t", position);
    words.emplace_back(commandLine.substr(position, end - position));
    if (end == std::string_view::npos) break;
    position = end;
  }
  return words;
}

void IgnorePipeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

std::optional<EncoderProcess> StartEncoderProcess(const std::vector<std::string>& words, std::string& error) {
  if (words.empty()) {
    error = "empty command line";
    return std::nullopt;
  }
  std::vector<std::string> arguments = words;
  ProgramLookup program = FindProgram(arguments[0]);
  if (program.path.empty() && program.error == ENOENT && arguments[0] == kOggEncoderElsewhere) {
    ProgramLookup here = FindProgram(kOggEncoderHere);
    if (!here.path.empty()) {
      program = here;
      arguments[0] = kOggEncoderHere;
    }
  }
  if (program.path.empty()) {
    error = Reason(words[0], program.error);
    return std::nullopt;
  }

  std::optional<Pipe> input = MakePipe(), output = MakePipe(), errors = MakePipe();
  if (!input || !output || !errors) {
    error = Reason(arguments[0], errno);
    return std::nullopt;
  }

  SpawnFileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, input->readEnd.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, output->writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, errors->writeEnd.get(), STDERR_FILENO);
  // Whatever else this program has open, and whether or not it is close-on-exec, stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);

  SpawnAttributes attributes;
  // Its own process group, so that an encoder that has to be killed goes with any helpers it started.
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &signals);
  // The engine ignores SIGPIPE for itself; the encoder gets the usual default back.
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes.attributes, &signals);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string encoderName = arguments[0];
  const ProgramLookup runner = FindProgram(kUnbufferedRunner);
  if (!runner.path.empty()) {
    arguments.insert(arguments.begin(), {kUnbufferedRunner, kUnbufferedOutput});
    program = runner;
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  EncoderProcess process;
  const int spawnError =
      posix_spawn(&process.pid, program.path.c_str(), &files.actions, &attributes.attributes, argv.data(), environ);
  if (spawnError != 0) {
    error = Reason(encoderName, spawnError);
    return std::nullopt;
  }
  process.exited = UniqueFd(OpenProcessDescriptor(process.pid));
  if (!process.exited || !MakeNonBlocking(input->writeEnd.get()) || !MakeNonBlocking(output->readEnd.get()) ||
      !MakeNonBlocking(errors->readEnd.get())) {
    error = Reason(encoderName, errno);
    ::kill(-process.pid, SIGKILL);
    ::waitpid(process.pid, nullptr, 0);
    return std::nullopt;
  }
  process.input = std::move(input->writeEnd);
  process.output = std::move(output->readEnd);
  process.errors = std::move(errors->readEnd);
  error.clear();
  return process;
}

std::array<char, 44> StreamingWaveHeader(std::uint32_t sampleRate, std::uint32_t channels) {
  // The stream has no known end, so both lengths are all ones, which lame and oggenc --ignorelength
  // read as "until the input ends".
  constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;
  constexpr std::uint32_t kBytesPerSample = 2;
  std::array<char, 44> header{};
  char* at = header.data();
  std::memcpy(at, "RIFF", 4);
  PutLittleEndian(at + 4, kUnknownLength, 4);
  std::memcpy(at + 8, "WAVEfmt ", 8);
  PutLittleEndian(at + 16, 16, 4);  // size of the format chunk
  PutLittleEndian(at + 20, 1, 2);   // integer PCM
  PutLittleEndian(at + 22, channels, 2);
  PutLittleEndian(at + 24, sampleRate, 4);
  PutLittleEndian(at + 28, sampleRate * channels * kBytesPerSample, 4);
  PutLittleEndian(at + 32, channels * kBytesPerSample, 2);
  PutLittleEndian(at + 34, kBytesPerSample * 8, 2);
  std::memcpy(at + 36, "data", 4);
  PutLittleEndian(at + 40, kUnknownLength, 4);
  return header;
}

void ErrorTail::Append(const char* data, std::size_t length) {
  tail_.append(data, length);
  // Trimmed only once it holds twice the bound, so that appending stays cheap.
  if (tail_.size() > 2 * kErrorTailBytes) tail_.erase(0, tail_.size() - kErrorTailBytes);
}

std::vector<std::string> ErrorTail::LastLines(std::size_t count) const {
  std::vector<std::string> lines;
  std::size_t end = tail_.size();
  while (lines.size() < count && end > 0) {
    // Progress displays end their lines with a carriage return alone.
    const std::size_t breakAt = tail_.find_last_of("\r\n", end - 1);
    const std::size_t begin = breakAt == std::string::npos ? 0 : breakAt + 1;
    std::string line = tail_.substr(begin, end - begin);
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    const std::size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos) {
      line = line.substr(first, line.find_last_not_of(' ') - first + 1);
      if (line.size() > kErrorLineMaxLength) line.resize(kErrorLineMaxLength);
      lines.insert(lines.begin(), std::move(line));
    }
    if (breakAt == std::string::npos) break;
    end = breakAt;
  }
  return lines;
}

std::string DescribeEnding(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    const char* name = sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "ended with wait status " + std::to_string(waitStatus);
}
