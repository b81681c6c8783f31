#!/usr/bin/env bash
# Installs what is missing, builds, and starts the recorder.
#   ./run.sh          records as Ogg Vorbis
#   ./run.sh mp3      records as MP3 (the argument is handed to the recorder as its first argument)
#   ./run.sh --demo   plays the demo even where calls on this desktop could be recorded
# When no call client owns com.Skype.API on the session bus, a call client is started beside the recorder
# and stopped when the window closes: the desktop bridge (calls in any application are recorded; it waits
# for a sound server that is not there yet), or, where this machine has no sound server at all, the
# simulated client with the demo calls of demo/demo.scenario (the window says it is the demo). Without
# a session bus, a private one is started for them and stopped at the end (tools/talvanne-start.sh).
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<'EOF'
run.sh: there is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the recorder's window
cannot open. Start it from a desktop session, or try it without a window:
    QT_QPA_PLATFORM=offscreen ./run.sh
(calls, or the demo's call 102, are then recorded all the same; end it with Ctrl+C).
EOF
  exit 1
fi

source tools/ensure-packages.sh
ensure_packages
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

TALVANNE_LAUNCHER= TALVANNE_DEMO_FALLBACK=1 TALVANNE_BIN_DIR=$PWD/build/bin TALVANNE_DEMO_SCENARIO=$PWD/demo/demo.scenario TALVANNE_RUN_DIR=$PWD/build/run \
  exec tools/talvanne-start.sh "$@"
