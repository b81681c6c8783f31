#pragma once
// The names a call's files share: one allocator for the recording's start and the end's renaming.

#include <string>
#include <vector>

// The names of one call's files, all from one base: "<base>-mic.<ext>", "<base>-rec.<ext>", the card
// "<base>.json", the whole call "<base>-call.<ext>", the transcript "<base>-transcript.txt" and
// "<base>.vtt".
std::vector<std::string> RecordingSetNames(const std::string& base, const std::string& extension);

// The first base of "<base>", "<base>-2", … "<base>-9999" for which no name of the set is taken in the
// folder (by anything, a link included); "" when each is.
std::string FreeSetBase(int folder, const std::string& base, const std::string& extension);

// A name below a folder ("2025-03/Alice/Alice 0930"): the sub-folders it is in and its base name.
struct SplitName {
  std::string folders;  // "2025-03/Alice"; empty for none
  std::string base;     // "Alice 0930"
};
SplitName SplitOf(const std::string& name);

// How often a free base may turn out taken before its files are made (another writer in the folder)
// before the allocator gives up on the place.
inline constexpr int kMostNameAttempts = 100;
