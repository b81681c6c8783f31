#include "recording/output_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int MaxNameCounter = 9999;

std::string ErrorText(int error) { return std::strerror(error); }

[[noreturn]] void ThrowCannotCreate(const std::string& path, int error) {
  throw std::runtime_error("Cannot create file " + path + ": " + ErrorText(error));
}

// A new file, or -1 with errno set; never opens an existing one.
int CreateNewFile(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}
}  // namespace

TOutputFile::~TOutputFile() { ::close(FFd); }

std::size_t TOutputFile::Write(const void* data, std::size_t length, int* error) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  // One write normally takes the whole block; a short one is followed by another, which either takes the
  // rest or says why it cannot (a full disk reports itself only on the write after the short one).
  while (written < length) {
    const ssize_t n = ::write(FFd, bytes + written, length - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      *error = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  return written;
}

std::pair<std::unique_ptr<TOutputFile>, std::unique_ptr<TOutputFile>> CreateRecordingFiles(
    const std::string& base, const std::string& extension) {
  for (int counter = 1; counter <= MaxNameCounter; ++counter) {
    const std::string name = counter == 1 ? base : base + "-" + std::to_string(counter);
    const std::string micPath = name + "-mic." + extension;
    const std::string recPath = name + "-rec." + extension;
    const int micFd = CreateNewFile(micPath);
    if (micFd < 0) {
      if (errno == EEXIST) continue;
      ThrowCannotCreate(micPath, errno);
    }
    auto micFile = std::make_unique<TOutputFile>(micFd, micPath);
    const int recFd = CreateNewFile(recPath);
    if (recFd < 0) {
      const int error = errno;
      micFile.reset();
      ::unlink(micPath.c_str());  // ours, just created and empty
      if (error == EEXIST) continue;
      ThrowCannotCreate(recPath, error);
    }
    return {std::move(micFile), std::make_unique<TOutputFile>(recFd, recPath)};
  }
  throw std::runtime_error("Cannot create file " + base + "-mic." + extension +
                           ": every numbered name is taken");
}

bool CreatePrivateDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);  // an existing one stays as it is
    if (slash == std::string::npos) break;
  }
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
