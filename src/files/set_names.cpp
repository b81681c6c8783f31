/*
 * Builds the file names one call uses from a base, and looks in a folder for a base whose names
 * are all free.
 */
#include "files/set_names.h"

#include "files/private_files.h"

namespace {
constexpr int kMostNameCounter = 9999;
}  // namespace

std::vector<std::string> RecordingSetNames(const std::string& base, const std::string& extension) {
  return {base + "-mic." + extension,  base + "-rec." + extension,       base + ".json",
          base + "-call." + extension, base + "-transcript.txt", base + ".vtt"};
}

// Nothing is created or reserved here, so the base returned can be taken before its files are
// made. The bare base counts as 1, so the first suffix tried is "-2".
std::string FreeSetBase(int folder, const std::string& base, const std::string& extension) {
  for (int counter = 1; counter <= kMostNameCounter; ++counter) {
    const std::string name = counter == 1 ? base : base + "-" + std::to_string(counter);
    bool taken = false;
    for (const std::string& file : RecordingSetNames(name, extension)) taken = taken || files::Exists(folder, file);
    if (!taken) return name;
  }
  return std::string();
}

// Cuts at the last slash, so "2025-03/Alice/" gives an empty base.
SplitName SplitOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {std::string(), name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}
