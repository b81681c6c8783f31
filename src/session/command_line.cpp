#include "session/command_line.h"

#include <string_view>

namespace {
constexpr char kUsage[] =
    "usage: talvanne [mp3|ogg]\n"
    "Records every call of the call client on this session bus into two files per call, what you said\n"
    "(-mic.) and what you heard (-rec.), as Ogg Vorbis (ogg, the default) or MP3 (mp3), into the folder\n"
    "files/ beside the program.\n"
    "  --help     print this text and end\n"
    "  --version  print the version and end\n"
    "Started as talvanne from the install (the launcher, the desktop entry) or by ./run.sh, it has a call\n"
    "client started beside it: the desktop bridge, which records the calls of every application through\n"
    "the sound server, or with --demo the simulated demo calls.\n";
}  // namespace

std::optional<std::string> InformationOnlyAnswer(int argc, const char* const* argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help" || argument == "-h") return kUsage;
    if (argument == "--version") return std::string("talvanne ") + TALVANNE_VERSION + "\n";
  }
  return std::nullopt;
}
