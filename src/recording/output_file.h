#pragma once
// The files of a recording: created private and new (an existing file is never replaced), the two sides
// written only by the encoder callback, one write per block, straight to the descriptor. One allocator
// names a call's whole set of files, at its start and when they are renamed at its end.

#include "audio/unique_fd.h"
#include "files/set_names.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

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

// A place to try for a call's files: a folder (ending with '/') and the name below it, its sub-folders
// made where missing ("2025-03/Alice").
struct TRecordingPlace {
  std::string folder;
  std::string name;
};

struct TRecordingSet {
  UniqueFd folder;         // the folder that holds the set, opened without following a link
  std::string folderPath;  // its path, ending with '/'
  std::string base;        // the set's base name in it
  std::unique_ptr<TOutputFile> mic;
  std::unique_ptr<TOutputFile> rec;
  std::size_t place = 0;  // which of the places it is in
};

// Tries the places in order: the first whose sub-folders can be entered (made 0700 where missing, never
// through a link: a link or a file where a folder would be is a clash) and where a free base is found
// gets the set, its mic and rec files created new there, 0600. Each place not taken adds to `refusals` why
// ("Cannot create file <path>: <reason>"); when none works, std::runtime_error with the last one.
TRecordingSet CreateRecordingSet(const std::vector<TRecordingPlace>& places, const std::string& extension,
                                 std::vector<std::string>* refusals);
