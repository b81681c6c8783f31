#pragma once
// The two output files of a recording: created private and new (an existing file is never replaced),
// written only by the encoder callback, one write per block, straight to the descriptor.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

class TOutputFile {
 public:
  TOutputFile(int fd, std::string path) : FFd(fd), FPath(std::move(path)) {}
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  const std::string& Path() const { return FPath; }
  // Writes the whole block unless the system refuses; returns the bytes written and sets *error to the
  // system's error number when not all of them were.
  std::size_t Write(const void* data, std::size_t length, int* error);

 private:
  int FFd;
  std::string FPath;
};

// Creates "<base>-mic.<ext>" and "<base>-rec.<ext>", both new, with permissions 0600. When either name is
// taken, the base gets a counter ("-2", "-3", ...) until both are free, the same for both files. Throws
// std::runtime_error "Cannot create file <path>: <reason>".
std::pair<std::unique_ptr<TOutputFile>, std::unique_ptr<TOutputFile>> CreateRecordingFiles(
    const std::string& base, const std::string& extension);

// Creates the directory and every missing parent, each with permissions 0700. Returns whether the
// directory exists afterwards.
bool CreatePrivateDirectories(const std::string& path);
