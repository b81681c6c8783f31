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
# The bridge is told the recorder's pid through a pipe it inherits (--recorder-pid-fd): that recorder attaches
# without asking. A bridge that ends while the recorder runs is started again (at once, then after a growing
# pause), unless another program has taken com.Skype.API meanwhile. A recorder that crashes (ends by
# SIGSEGV, SIGABRT, SIGBUS, SIGFPE or SIGILL) is started again the same way, with the bridge this script
# started, which knows only the recorder that ended; it is told why (TALVANNE_STARTED_AGAIN) and says so.
# Without a session bus, a private one is started for the run. run.sh and the installed launcher use this.
# The programs are taken from TALVANNE_BIN_DIR (default: this script's folder); the demo calls from
# TALVANNE_DEMO_SCENARIO (default: ../demo/demo.scenario beside it); traces go to TALVANNE_RUN_DIR
# (default: ../run beside it). CMake's install writes its own folders into these defaults.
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
bridge_pid=  # the desktop bridge, while one that this script started runs
pause_pid=   # the pause before the bridge is started again
runs_bridge=false  # this script started the bridge, and starts it again
recorder_pause_pid=  # the pause before a recorder that crashed is started again
ending=false  # a signal asked this script to end: nothing is started again
pid_read=    # the ends of the pipe that hands the recorder's pid to the bridge
pid_write=

stop_started_processes() {
  for pause in "$pause_pid" "$recorder_pause_pid"; do
    if [ -n "$pause" ]; then kill "$pause" 2>/dev/null || true; fi
  done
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
  ending=true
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

# other_client_on_bus PID: another process than PID (a bridge that just ended, whose name the bus may not
# have released yet) owns com.Skype.API.
other_client_on_bus() {
  local owner
  for _ in $(seq 20); do
    owner=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:com.Skype.API 2>/dev/null) || true
    owner=${owner##* }  # "uint32 <pid>"
    [ -n "$owner" ] || return 1
    [ "$owner" = "$1" ] || return 0
    sleep 0.1
  done
  return 0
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

# open_pid_pipe: a new pipe in pid_read and pid_write (a FIFO opened both ways, then unlinked: only this
# script and the processes it hands an end to hold it).
open_pid_pipe() {
  local fifo
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/talvanne-pid.XXXXXXXX")
  mkfifo -m 600 "$fifo"
  exec {pid_write}<>"$fifo" {pid_read}<"$fifo"
  rm -f "$fifo"
}
close_pid_read() { if [ -n "$pid_read" ]; then exec {pid_read}<&-; pid_read=; fi; }
close_pid_write() { if [ -n "$pid_write" ]; then exec {pid_write}>&-; pid_write=; fi; }

# start_client NAME TRACE STDERR PROGRAM [ARGUMENT...]: starts a call client with its trace in TRACE (which
# it keeps below 1 MiB, the older part in TRACE.1) and waits until it owns the name. STDERR "file" puts its
# messages into TRACE's name with -messages, "terminal" leaves them on this one. The client gets the pipe's
# read end (if one is open) and never its write end. The old trace is removed, unless keep_trace=true (a
# bridge started again appends to the trace of the one that ended).
start_client() {
  local name=$1 trace=$2 errors=$3
  shift 3
  local program=$1 messages=${trace%.txt}-messages.txt
  shift
  ${keep_trace:-false} || rm -f "$trace" "$trace.1"
  if [ "$errors" = terminal ]; then
    (close_pid_write; exec "$program" --trace "$trace" "$@" </dev/null >/dev/null) &
  else
    (close_pid_write; exec "$program" --trace "$trace" "$@" </dev/null >/dev/null 2>"$messages") &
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
  # gone and back) to the terminal and into the window's log. The recorder's pid follows on the pipe.
  open_pid_pipe
  if start_client "the desktop bridge" "$run_dir/bridge-trace.txt" terminal "$bin_dir/talvanne-bridge" \
    --recorder-pid-fd "$pid_read"; then
    bridge_pid=$client_pid
    runs_bridge=true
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
# The recorder writes its own pid to the bridge before it runs, so that the bridge knows it before its first
# command; it keeps no end of the pipe. (This script holds the read end until then: a bridge that ended
# meanwhile costs the write no SIGPIPE.)
start_recorder() {
  recorder_started_at=$SECONDS
  (
    if [ -n "$pid_write" ]; then printf '%s\n' "$BASHPID" >&"$pid_write"; fi
    close_pid_write
    close_pid_read
    exec "$bin_dir/talvanne" "${recorder_args[@]}"
  ) &
  recorder_pid=$!
  close_pid_write
  close_pid_read
}
start_recorder

# The pauses before the bridge is started again after it ended, one after the other while it keeps ending
# within a minute of its start: at most five starts in the first minute, then one a minute.
restart_pauses=(0 2 5 15 30 60)
restarts=0
bridge_started_at=$SECONDS

start_bridge_again() {
  [ -n "$recorder_pid" ] || return 0  # a recorder that crashed starts it with its own start
  bridge_started_at=$SECONDS
  open_pid_pipe
  printf '%s\n' "$recorder_pid" >&"$pid_write"
  close_pid_write
  local started=true
  keep_trace=true start_client "the desktop bridge" "$run_dir/bridge-trace.txt" terminal "$bin_dir/talvanne-bridge" \
    --recorder-pid-fd "$pid_read" || started=false
  close_pid_read
  if $started; then
    bridge_pid=$client_pid
    echo "talvanne: the desktop bridge is started again (trace: $run_dir/bridge-trace.txt)." >&2
  else
    bridge_ended ""
  fi
}

# again_after STARTED_AT COUNT PAUSE_PID START WHAT: WHAT happened to a program started at STARTED_AT; the
# function START starts it again at once, or after the next of the pauses (its sleep's pid into the variable
# PAUSE_PID) while it keeps ending within a minute of its start, which the variable COUNT counts.
again_after() {
  local started_at=$1 start=$4 what=$5
  local -n ends_in_a_row=$2 pause_of=$3
  if [ $((SECONDS - started_at)) -ge 60 ]; then ends_in_a_row=0; fi
  local pause=${restart_pauses[ends_in_a_row]:-60}
  ends_in_a_row=$((ends_in_a_row + 1))
  echo "talvanne: $what; it is started again$([ "$pause" = 0 ] && echo " now" || echo " in $pause s")." >&2
  if [ "$pause" = 0 ]; then
    "$start"
  else
    sleep "$pause" &
    pause_of=$!
  fi
}

# bridge_ended PID: the bridge ended (or did not start) while the recorder runs: started again after the next
# pause, unless another program owns com.Skype.API now (the recorder attaches to that one).
bridge_ended() {
  bridge_pid=
  client_pid=
  if other_client_on_bus "$1"; then
    echo "talvanne: another program owns com.Skype.API now, so the desktop bridge is not started again." >&2
    return
  fi
  again_after "$bridge_started_at" restarts pause_pid start_bridge_again "the desktop bridge ended"
}

recorder_restarts=0

# start_recorder_again: a new recorder in place of one that crashed, and a new bridge for it where this
# script runs the bridge (the bridge answers only the recorder whose pid it was handed).
start_recorder_again() {
  if $runs_bridge; then
    if [ -n "$pause_pid" ]; then kill "$pause_pid" 2>/dev/null || true; pause_pid=; fi
    if [ -n "$bridge_pid" ]; then
      kill "$bridge_pid" 2>/dev/null || true
      wait "$bridge_pid" 2>/dev/null || true
      bridge_pid=
      client_pid=
      for _ in $(seq 20); do client_on_bus || break; sleep 0.1; done  # its name released
    fi
    start_recorder
    start_bridge_again
  else
    start_recorder
  fi
  echo "talvanne: the recorder is started again." >&2
}

# recorder_ended STATUS: the recorder ended with this status; true where it crashed and is started again
# (at once, then after the pauses above while it keeps crashing within a minute of its start).
recorder_ended() {
  recorder_pid=
  $ending && return 1
  local by=
  if [ "$1" -gt 128 ]; then by="SIG$(kill -l $(($1 - 128)) 2>/dev/null)"; fi
  case $1 in
    132 | 134 | 135 | 136 | 139) ;;
    *)
      if [ -n "$by" ]; then echo "talvanne: the recorder was ended by $by." >&2; fi
      return 1
      ;;
  esac
  export TALVANNE_STARTED_AGAIN=$by
  again_after "$recorder_started_at" recorder_restarts recorder_pause_pid start_recorder_again \
    "the recorder ended unexpectedly ($by)"
}

status=0
while :; do
  unset ended  # wait -p sets it to the process that ended; a signal leaves it unset
  code=0
  # (Its own report of a process ended by a signal is not a person's: the lines above say it.)
  wait -n -p ended $recorder_pid $recorder_pause_pid $bridge_pid $pause_pid 2>/dev/null || code=$?
  if [ -n "$recorder_pid" ] && [ "${ended:-}" = "$recorder_pid" ]; then
    status=$code
    recorder_ended "$code" || break
  elif [ -n "$recorder_pause_pid" ] && [ "${ended:-}" = "$recorder_pause_pid" ]; then
    recorder_pause_pid=
    start_recorder_again
  elif [ -n "$bridge_pid" ] && [ "${ended:-}" = "$bridge_pid" ]; then
    bridge_ended "$bridge_pid"
  elif [ -n "$pause_pid" ] && [ "${ended:-}" = "$pause_pid" ]; then
    pause_pid=
    start_bridge_again
  fi  # else a signal ended the wait, not a process
done

# The folder the recorder recorded into, with its sub-folders.
folder=$(head -n1 "$TALVANNE_FOLDER_NOTE" 2>/dev/null) || true
[ -n "$folder" ] || folder=$bin_dir/files/
recorded=$(find "$folder" -type f -newer "$run_dir/started" 2>/dev/null | sort) || true  # a folder never made: nothing recorded
if [ -n "$recorded" ]; then
  echo "Recorded in this run (play one with: play <file>, mpv <file> or ogg123 <file>):"
  echo "$recorded" | sed 's/^/  /'
fi
exit "$status"
