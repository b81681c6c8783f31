#!/usr/bin/env bash
# The Debian package as a person gets it: built from a copy of the tree, checked by lintian, installed
# with apt-get (which resolves its dependencies), started from its menu entry on an X server of its own
# with a simulated call that is recorded into the person's music folder, its demo started from the
# launcher, and removed with dpkg -r, which leaves no file of the package and keeps the recordings and
# the settings. It installs a package on this machine, so it runs as root and alone (RUN_SERIAL).
#   tests/package/package_test.sh <source folder>
set -uo pipefail
source_dir=$(cd "${1:?usage: package_test.sh <source folder>}" && pwd -P)

work=
fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "${work:-/nonexistent}"/*.log "${work:-/nonexistent}"/*trace.txt; do
    [ -s "$log" ] && { echo "--- $log:"; tail -n 20 "$log"; } >&2
  done
  exit 1
}
for need in dpkg-buildpackage:dpkg-dev dh:debhelper lintian:lintian appstreamcli:appstream \
  desktop-file-validate:desktop-file-utils man:man-db Xvfb:xvfb dbus-daemon:dbus-daemon gio:libglib2.0-bin \
  ogginfo:vorbis-tools apt-get:apt; do
  command -v "${need%%:*}" >/dev/null || fail "${need%%:*} is missing: install the Debian package ${need#*:}"
done
[ "$(id -u)" -eq 0 ] || fail "installing the package needs root: run the tests as root"
if dpkg-query -W -f='${Status}' talvanne 2>/dev/null | grep -q 'ok installed'; then
  fail "a talvanne package is installed on this machine already; this test installs and removes its own (dpkg -r talvanne first)"
fi

work=$(mktemp -d /tmp/talvanne-package-test.XXXXXX)
installed=false
pids=()
cleanup() {
  local pid
  # The recorder that the menu entry started is no child of this script.
  declare -F owner_pid >/dev/null && pid=$(owner_pid org.talvanne.Recorder) && [ -n "$pid" ] && kill "$pid"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  $installed && dpkg -r talvanne >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 5))
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "$what within $seconds s"
    sleep 0.2
  done
}

echo "== build"
started=$SECONDS
"$source_dir/tools/build-package.sh" "$work/debs" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "the package did not build"; }
echo "built in $((SECONDS - started)) s"
deb=$(ls "$work"/debs/talvanne_*.deb)

echo "== lintian"
tags=$(lintian --fail-on error "$deb" 2>&1) || { echo "$tags"; fail "lintian found errors"; }
grep -v 'running with root privileges' <<<"$tags" || true
fields=$(dpkg-deb -f "$deb" Depends Recommends)
for dependency in 'Depends:.*libqt6core6' 'Depends:.*lame' 'Depends:.*vorbis-tools' 'Depends:.*dbus-session-bus' \
  'Recommends:.*pulseaudio-utils' 'Recommends:.*notification-daemon'; do
  grep -q "$dependency" <<<"$fields" || fail "the package does not declare $dependency: $fields"
done

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install $deb failed"; }
installed=true
dpkg -L talvanne | sort >"$work/files"
for path in /usr/bin/talvanne /usr/libexec/talvanne/talvanne /usr/libexec/talvanne/talvanne-bridge \
  /usr/libexec/talvanne/talvanne-phonesim /usr/bin/talvanne-bridge /usr/bin/talvanne-phonesim \
  /usr/share/talvanne/demo.scenario /usr/share/icons/hicolor/scalable/apps/talvanne.svg; do
  grep -qx "$path" "$work/files" || fail "the package has no $path"
done
# A start at log-in for every user of the machine would record them all without asking.
! grep -q '^/etc/xdg/autostart/' "$work/files" || fail "the package starts the recorder at log-in for all users"
[ "$(talvanne --version)" = "talvanne 1.0" ] || fail "talvanne --version said: $(talvanne --version 2>&1)"

echo "== quality gates"
appstreamcli validate --no-net /usr/share/metainfo/org.talvanne.Talvanne.metainfo.xml || fail "appstreamcli validate"
desktop-file-validate /usr/share/applications/org.talvanne.Talvanne.desktop || fail "desktop-file-validate"
for page in talvanne talvanne-bridge talvanne-phonesim; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "/usr/share/man/man1/$page.1.gz" 2>&1 >"$work/$page.txt")
  [ -z "$warnings" ] || fail "man -l $page.1: $warnings"
  grep -q "^NAME" "$work/$page.txt" || fail "man -l $page.1 rendered no NAME section"
done

echo "== a call recorded from the menu entry"
home=$work/home
runtime=$work/runtime
mkdir -p "$home/.config/talvanne" "$runtime"
chmod 0700 "$runtime"
# The desktop names the music folder in the person's language: the recorder must read it, not guess it.
printf 'XDG_MUSIC_DIR="$HOME/Musik"\n' >"$home/.config/user-dirs.dirs"
printf '[desktop]\nnotices=false\n' >"$home/.config/talvanne/talvanne.conf"
calls=$home/Musik/Calls

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 10 "Xvfb did not start" test -s "$work/display"
dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>&1 &
pids+=($!)
wait_for 10 "dbus-daemon did not start" test -s "$work/bus"
session=(env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 DISPLAY=":$(head -n1 "$work/display")"
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")" XDG_RUNTIME_DIR="$runtime")
owner_pid() {  # owner_pid NAME: the pid of the bus name's owner
  "${session[@]}" dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID "string:$1" 2>/dev/null | awk '{print $2}'
}
owned() { [ -n "$(owner_pid "$1")" ]; }  # owned NAME: the bus name has an owner
unowned() { ! owned "$1"; }
recorder_ends() {  # recorder_ends: SIGTERM to the recorder, which closes as its window's close does
  local pid
  pid=$(owner_pid org.talvanne.Recorder)
  [ -n "$pid" ] && kill "$pid"
  wait_for 10 "the recorder did not end at SIGTERM" unowned org.talvanne.Recorder
}

# The call begins once the recorder has attached, so that it is recorded by itself: the client reads it
# from a pipe.
mkfifo "$work/calls"
(exec "${session[@]}" talvanne-phonesim --trace "$work/phonesim-trace.txt") <"$work/calls" 2>"$work/phonesim.log" &
phonesim_pid=$!
pids+=("$phonesim_pid")
exec 4>"$work/calls"
wait_for 10 "the simulated client did not take com.Skype.API" owned com.Skype.API
"${session[@]}" gio launch /usr/share/applications/org.talvanne.Talvanne.desktop >"$work/menu.log" 2>&1 ||
  fail "gio launch of the desktop entry failed"
wait_for 20 "the recorder started from the menu entry did not take its bus name" owned org.talvanne.Recorder
wait_for 20 "the recorder did not attach" grep -q 'SEARCH ACTIVECALLS' "$work/phonesim-trace.txt"
printf '%s\n' 'call 7 RINGING Anna' 'audio 7 mic tone 440' 'audio 7 out tone 660' 'wait 1' \
  'status 7 INPROGRESS' 'wait 3' 'status 7 FINISHED' >&4
call_finished() { grep -qs '"ended": *"finished"' "$calls"/*-7.json; }
wait_for 30 "call 7's card in $calls does not say it finished" call_finished
for side in mic rec; do
  file=$(ls "$calls"/*-7-$side.ogg 2>/dev/null) || fail "no $side file of call 7 in $calls: $(ls -R "$home")"
  ogginfo "$file" >"$work/ogginfo.txt" 2>&1 || { cat "$work/ogginfo.txt"; fail "$file is no whole Ogg file"; }
done
[ "$(stat -c %a "$calls")" = 700 ] || fail "$calls is not for the person alone: $(stat -c %a "$calls")"
recorder_ends
ls -l "$calls"

echo "== the demo from the launcher"
exec 4>&-
kill "$phonesim_pid"
wait_for 10 "the simulated client did not end" unowned com.Skype.API
"${session[@]}" talvanne --demo >"$work/demo.log" 2>&1 &
launcher_pid=$!
pids+=("$launcher_pid")
state=$home/.local/state/talvanne
wait_for 20 "the demo's client was not started from /usr/share/talvanne/demo.scenario" \
  grep -qs 'NAME Talvanne' "$state/phonesim-trace.txt"
wait_for 10 "the demo's recorder did not take its bus name" owned org.talvanne.Recorder
recorder_ends
wait "$launcher_pid" 2>/dev/null
wait_for 10 "the launcher left the demo's client running" unowned com.Skype.API

echo "== remove"
find "$calls" "$home/.config/talvanne" -type f | sort >"$work/kept"
dpkg -r talvanne >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r talvanne failed"; }
installed=false
left=()
while IFS= read -r path; do
  [ "$path" = /. ] && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    dpkg -S "$path" >/dev/null 2>&1 || left+=("$path")  # a folder only this package had
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "dpkg -r left files of the package behind: ${left[*]}"
[ "$(find "$calls" "$home/.config/talvanne" -type f | sort)" = "$(cat "$work/kept")" ] ||
  fail "the recordings or the settings did not stay"
grep -q -- '-7-mic.ogg' "$work/kept" && grep -q talvanne.conf "$work/kept" || fail "nothing kept to check: $(cat "$work/kept")"
echo "The package built, installed, recorded a call from its menu entry and was removed cleanly."
