#pragma once
// The options the recorder answers without opening a window: --help, --version and --recordings-folder.

#include <optional>
#include <string>

// The text to print and end with status 0 for these arguments (argv without the program name), or
// nullopt when the recorder is to start. Read before anything else, so that no display is needed.
std::optional<std::string> InformationOnlyAnswer(int argc, const char* const* argv);

// --recordings-folder: the folder this start would record into is to be printed, and the program ends.
bool AsksForRecordingsFolder(int argc, const char* const* argv);
