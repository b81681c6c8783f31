#include "session/command_line.h"

#include <string_view>

namespace {
constexpr char kUsage[] =
    "usage: talvanne [--demo] [--hidden] [mp3|ogg]\n"
    "Records every call of the call client on this session bus into two files per call, what you said\n"
    "(-mic.) and what you heard (-rec.), as Ogg Vorbis (ogg) or MP3 (mp3); without either, in the mode of\n"
    "the settings (Ogg unless you chose MP3). The files go into the recordings folder of the settings\n"
    "($XDG_CONFIG_HOME/talvanne/talvanne.conf, ~/.config/... where that is not set), or into the folder\n"
    "files/ beside the program where none is chosen or it cannot be written.\n"
    "  --demo     the calls of the simulated demo client instead of this desktop's (the launcher starts\n"
    "             it); they are recorded into a folder of their own, ~/.local/share/talvanne/demo/\n"
    "  --hidden   no window, only the status icon (the start at log-in); closing the window, once shown,\n"
    "             hides it, and \"Quit\" in the icon's menu ends the recorder\n"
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
