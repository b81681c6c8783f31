#!/usr/bin/env bash
# Starts the recorder with a call client beside it, and stops what it started when the window closes:
#   talvanne-start [--demo] [--hidden] [mp3|ogg]
# - A recorder already runs in this session: it shows its window, and this start ends.
# - A call client already owns com.Skype.API on the session bus: the recorder attaches to it.
# - With --demo: the simulated call client with the demo calls.
# - Otherwise the desktop bridge (talvanne-bridge), so that calls in any application on this desktop are
#   recorded; with no sound server yet (one still starting at log-in) it waits for it, and so does the
#   window's log. Only with TALVANNE_DEMO_FALLBACK=1 (run.sh from the source tree), and only where no
#   sound server runs or is starting in this session at all, the demo plays instead.
# Whenever the demo plays, the recorder is told so (TALVANNE_DEMO=1): its title and log say it, and it
# records into the demo's own folder. --hidden (the start at log-in) is the recorder's: no window, only
# its status icon. At the end, the files this run recorded are listed.
# Without a session bus, a private one is started for the run. run.sh and the installed launcher use this.
# The programs are taken from TALVANNE_BIN_DIR (default: this script's folder); the demo calls from
# TALVANNE_DEMO_SCENARIO (default: ../demo/demo.scenario beside it); traces go to TALVANNE_RUN_DIR
# (default: ../run beside it).
set -euo pipefail
here=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd -P)
bin_dir=${TALVANNE_BIN_DIR:-$here}
demo_scenario=${TALVANNE_DEMO_SCENARIO:-$bin_dir/../demo/demo.scenario}
run_dir=${TALVANNE_RUN_DIR:-$bin_dir/../run}
# The recorder's log-in entry starts this launcher, wherever it is installed; run.sh gives none (empty),
# since it starts the recorder of a build with folders of its own.
export TALVANNE_LAUNCHER=${TALVANNE_LAUNCHER-$(readlink -f "${BASH_SOURCE[0]}")}

demo=false
hidden=false
unset TALVANNE_DEMO  # said to the recorder only when this start plays the demo
recorder_args=()
for argument in "$@"; do
  case $argument in
    --demo) demo=true ;;
    --hidden) hidden=true; recorder_args+=("$argument") ;;
    --help | -h | --version) exec "$bin_dir/talvanne" "$argument" ;;  # answered at once: nothing is started
    *) recorder_args+=("$argument") ;;
  esac
done

mkdir -p "$run_dir"
bus_pid=
client_pid=
recorder_pid=

stop_started_processes() {
  if [ -n "$client_pid" ]; then
    kill "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  if [ -n "$bus_pid" ]; then
    kill "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
  fi
}
# Ctrl+C or a TERM signal closes the recorder as its window's close does; before it runs, they end this.
on_signal() {
  if [ -n "$recorder_pid" ]; then kill -TERM "$recorder_pid" 2>/dev/null || true; else exit 130; fi
}
trap stop_started_processes EXIT
trap on_signal INT TERM

bus_answers() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1
}

client_on_bus() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:com.Skype.API 2>/dev/null | grep -qw true
}

sound_server_answers() {
  command -v pactl >/dev/null 2>&1 && timeout 5 pactl info >/dev/null 2>&1
}

# Nothing here is or becomes a sound server: none answers, none is named (PULSE_SERVER), this user runs
# none, and the session has no socket for one (a server started or socket-activated at log-in has one).
no_sound_server_at_all() {
  local runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
  [ -z "${PULSE_SERVER:-}" ] && [ ! -e "$runtime/pulse/native" ] && [ ! -e "$runtime/pipewire-0" ] &&
    ! pgrep -u "$(id -u)" -x 'pulseaudio|pipewire|pipewire-pulse' >/dev/null 2>&1 && ! sound_server_answers
}

# start_client NAME TRACE STDERR PROGRAM [ARGUMENT...]: starts a call client with its trace in TRACE (which
# it keeps below 1 MiB, the older part in TRACE.1) and waits until it owns the name. STDERR "file" puts its
# messages into TRACE's name with -messages, "terminal" leaves them on this one.
start_client() {
  local name=$1 trace=$2 errors=$3
  shift 3
  local program=$1 messages=${trace%.txt}-messages.txt
  shift
  rm -f "$trace" "$trace.1"
  if [ "$errors" = terminal ]; then
    "$program" --trace "$trace" "$@" </dev/null >/dev/null &
  else
    "$program" --trace "$trace" "$@" </dev/null >/dev/null 2>"$messages" &
  fi
  client_pid=$!
  for _ in $(seq 100); do
    client_on_bus && return 0
    if ! kill -0 "$client_pid" 2>/dev/null; then
      wait "$client_pid" 2>/dev/null || true
      client_pid=
      echo "talvanne: $name ended at once:" >&2
      cat "$trace" >&2 2>/dev/null || true
      [ "$errors" = terminal ] || cat "$messages" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "talvanne: $name did not take the bus name com.Skype.API within 10 s (trace: $trace)" >&2
  # Ended here: whatever is started instead takes its place in client_pid, which the exit stops.
  kill "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  client_pid=
  return 1
}

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! bus_answers; then
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    echo "The session bus at $DBUS_SESSION_BUS_ADDRESS does not answer."
  fi
  rm -f "$run_dir/bus-address"
  dbus-daemon --session --nofork --nopidfile --print-address=1 >"$run_dir/bus-address" &
  bus_pid=$!
  for _ in $(seq 100); do
    [ -s "$run_dir/bus-address" ] && break
    kill -0 "$bus_pid" 2>/dev/null || { echo "talvanne: dbus-daemon did not start" >&2; exit 1; }
    sleep 0.1
  done
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$run_dir/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
  echo "Started a private session bus for this run."
fi

start_demo() {
  start_client "the simulated call client" "$run_dir/phonesim-trace.txt" file \
    "$bin_dir/talvanne-phonesim" "$demo_scenario" || exit 1
  export TALVANNE_DEMO=1
  cat <<EOT
Started the simulated call client with the demo calls (trace: $run_dir/phonesim-trace.txt).
  - Call 101 (Alice Lindqvist + Bruno Costa) is already in progress: tick it on the left and press
    "Record Checked".
  - Call 102 (Chen Wei) goes into progress in a few seconds and is recorded by itself.
  Both end by themselves after about a minute. Close the window to end the demo. Its recordings go to a
  folder of their own, listed at the end.
EOT
}

# A recorder of this session answers: it shows its window, and the recorder started here says so and ends
# (a start --hidden leaves its window alone: the recorder started here finds it and ends). A program that
# holds the name and answers nothing is no recorder: the start goes on (the recorder says so).
recorder_answers() {
  dbus-send --session --print-reply --reply-timeout=2000 --dest=org.talvanne.Recorder /org/talvanne/Recorder \
    org.talvanne.Recorder.Raise >/dev/null 2>&1
}

if ! $hidden && recorder_answers; then
  exec "$bin_dir/talvanne" "${recorder_args[@]}"
elif client_on_bus; then
  echo "A call client owns com.Skype.API on the session bus: the recorder attaches to it."
elif $demo; then
  start_demo
elif [ "${TALVANNE_DEMO_FALLBACK:-}" = 1 ] && no_sound_server_at_all; then
  echo "No sound server runs or is starting here, so calls on this desktop cannot be recorded: playing the demo."
  start_demo
else
  # The bridge's trace goes to a file; what it says to a person (waiting for the sound server, a server
  # gone and back) to the terminal and into the window's log.
  if start_client "the desktop bridge" "$run_dir/bridge-trace.txt" terminal "$bin_dir/talvanne-bridge"; then
    cat <<EOT
Started the desktop bridge (trace: $run_dir/bridge-trace.txt): every call you make in an application
on this desktop (it uses the microphone and plays sound) is recorded by itself, into two files: what you
said and what you heard. "Quit" in the status icon's menu ends it (so does closing the window, unless it
keeps running with the window closed).
EOT
  else
    echo "talvanne: the desktop bridge could not start, so nothing can be recorded; the demo plays only with --demo." >&2
    exit 1
  fi
fi

touch "$run_dir/started"  # recordings newer than this are this run's (a second start ends before this)
# The recorder writes the folder its recordings go to (the settings', the demo's) into this file.
export TALVANNE_FOLDER_NOTE=$run_dir/recordings-folder
rm -f "$TALVANNE_FOLDER_NOTE"
"$bin_dir/talvanne" "${recorder_args[@]}" &
recorder_pid=$!
status=0
wait "$recorder_pid" || status=$?
while kill -0 "$recorder_pid" 2>/dev/null; do  # a signal ended the wait, not the recorder
  status=0
  wait "$recorder_pid" || status=$?
done

# The folder the recorder recorded into, with its sub-folders.
folder=$(head -n1 "$TALVANNE_FOLDER_NOTE" 2>/dev/null) || true
[ -n "$folder" ] || folder=$bin_dir/files/
recorded=$(find "$folder" -type f -newer "$run_dir/started" 2>/dev/null | sort)
if [ -n "$recorded" ]; then
  echo "Recorded in this run (play one with: play <file>, mpv <file> or ogg123 <file>):"
  echo "$recorded" | sed 's/^/  /'
fi
exit "$status"
