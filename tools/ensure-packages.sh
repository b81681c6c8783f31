#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the recorder need, only those that are
# missing, with one apt-get update first when something is missing. Sourced by run.sh and test.sh.

talvanne_packages=(
  # build
  cmake g++ make pkg-config qt6-base-dev qt6-multimedia-dev libgl-dev libgtest-dev libgmock-dev libpulse-dev
  # run: the encoders, the session bus, the designed fonts, the X and Wayland platforms and the icon's SVG
  # renderer, the sound server's client library on GLib's event loop (the desktop bridge)
  lame vorbis-tools dbus-daemon dbus-bin fonts-liberation2 qt6-qpa-plugins qt6-wayland libqt6svg6
  libpulse-mainloop-glib0
  # the recordings window plays calls: Qt Multimedia on GStreamer, which decodes Ogg and MP3 and plays
  # through the desktop's sound server
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio
  # tests and benchmarks: decoding and measuring audio, a plain pipeline to compare with, fuzzing,
  # profiling
  sox socat procps clang libclang-rt-14-dev valgrind
  # tests of the window as a person uses it: an X server, its pointer and keys driven from outside, and
  # the properties of its windows
  xvfb xdotool x11-utils
  # the sound server's command line tools (the start script asks whether a server answers)
  pulseaudio-utils
)
# Only for the tests and benchmarks of the desktop bridge, which run both sound servers headless: never
# installed by run.sh or the install, since on a desktop a second sound server would compete with the
# user's own. The same holds for the notification daemons and the panels that the desktop tests run, and
# the real browser and SIP softphone (baresip, through ALSA's pulse plugin) that make calls on them in the
# bridge's tests.
# The transcriber's tests install its engine into a venv (python3-venv) and speak known sentences (espeak-ng).
talvanne_test_packages=(pulseaudio pipewire pipewire-pulse wireplumber libsox-fmt-pulse chromium baresip-core
  libasound2-plugins dunst notification-daemon trayer xfce4-panel libglib2.0-bin python3-venv espeak-ng
  # the Debian package's build and its checks (tools/build-package.sh, tests/package)
  build-essential dpkg-dev debhelper lintian appstream desktop-file-utils man-db)

# ensure_packages [--tests]: with --tests, the packages of the tests and benchmarks too.
ensure_packages() {
  local missing=() p wanted=("${talvanne_packages[@]}")
  [ "${1:-}" = --tests ] && wanted+=("${talvanne_test_packages[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These Debian packages are missing: ${missing[*]}" >&2
      echo "Installing them needs root, and sudo is not installed. As root, run:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "Installing missing packages: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
