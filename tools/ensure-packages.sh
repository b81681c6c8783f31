#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the recorder need, only those that are
# missing, with one apt-get update first when something is missing. Sourced by run.sh and test.sh.

talvanne_packages=(
  # build
  cmake g++ make pkg-config qt6-base-dev libgl-dev libgtest-dev libgmock-dev
  # run: the encoders, the session bus, the designed fonts
  lame vorbis-tools dbus-daemon dbus-bin fonts-liberation2
  # tests and benchmarks: decoding and measuring audio, a plain pipeline to compare with, fuzzing
  sox socat procps clang libclang-rt-14-dev
)

ensure_packages() {
  local missing=() p
  for p in "${talvanne_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing missing packages: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
