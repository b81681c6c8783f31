#pragma once
// The options the recorder answers without opening a window: --help and --version.

#include <optional>
#include <string>

// The text to print and end with status 0 for these arguments (argv without the program name), or
// nullopt when the recorder is to start. Read before anything else, so that no display is needed.
std::optional<std::string> InformationOnlyAnswer(int argc, const char* const* argv);
