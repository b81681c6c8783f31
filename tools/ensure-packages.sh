#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the recorder need, only those that are
# missing, with one apt-get update first when something is missing. Sourced by run.sh and test.sh.

talvanne_packages=(
  # build
  cmake g++ make pkg-config qt6-base-dev libgl-dev libgtest-dev libgmock-dev
  # run: the encoders, the session bus, the designed fonts, the X platform and the icon's SVG renderer
  lame vorbis-tools dbus-daemon dbus-bin fonts-liberation2 qt6-qpa-plugins libqt6svg6
  # tests and benchmarks: decoding and measuring audio, a plain pipeline to compare with, fuzzing,
  # profiling
  sox socat procps clang libclang-rt-14-dev valgrind
  # tests of the window as a person uses it: an X server, its pointer and keys driven from outside, and
  # the properties of its windows
  xvfb xdotool x11-utils
)

ensure_packages() {
  local missing=() p
  for p in "${talvanne_packages[@]}"; do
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
