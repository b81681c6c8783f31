#!/usr/bin/env bash
# Installs what is missing, builds, and starts the recorder.
#   ./run.sh        records as Ogg Vorbis
#   ./run.sh mp3    records as MP3 (the argument is handed to the recorder as its first argument)
# When no call client owns com.Skype.API on the session bus, the simulated client is started beside the
# recorder with the demo calls of demo/demo.scenario, and stopped when the window closes. Without a
# session bus, a private one is started for the two and stopped at the end.
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<'EOF'
run.sh: there is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the recorder's window
cannot open. Start it from a desktop session, or try it without a window:
    QT_QPA_PLATFORM=offscreen ./run.sh
(the demo's call 102 is then recorded all the same; end it with Ctrl+C).
EOF
  exit 1
fi

source tools/ensure-packages.sh
ensure_packages
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

run_dir=build/run
mkdir -p "$run_dir"
touch "$run_dir/started"  # recordings newer than this are this run's
bus_pid=
client_pid=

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
# Ctrl+C or a TERM signal closes the recorder as its window's close does; before it runs, they end run.sh.
recorder_pid=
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

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! bus_answers; then
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    echo "The session bus at $DBUS_SESSION_BUS_ADDRESS does not answer."
  fi
  rm -f "$run_dir/bus-address"
  dbus-daemon --session --nofork --nopidfile --print-address=1 >"$run_dir/bus-address" &
  bus_pid=$!
  for _ in $(seq 100); do
    [ -s "$run_dir/bus-address" ] && break
    kill -0 "$bus_pid" 2>/dev/null || { echo "run.sh: dbus-daemon did not start" >&2; exit 1; }
    sleep 0.1
  done
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$run_dir/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
  echo "Started a private session bus for this run."
fi

if client_on_bus; then
  echo "A call client owns com.Skype.API on the session bus: the recorder attaches to it (no demo)."
else
  trace="$run_dir/phonesim-trace.txt"
  build/bin/talvanne-phonesim demo/demo.scenario </dev/null >"$trace" 2>&1 &
  client_pid=$!
  for _ in $(seq 100); do
    client_on_bus && break
    if ! kill -0 "$client_pid" 2>/dev/null; then
      echo "run.sh: the simulated call client ended at once:" >&2
      cat "$trace" >&2
      exit 1
    fi
    sleep 0.1
  done
  cat <<EOF
No call client on the session bus: started the simulated one with the demo calls (trace: $trace).
  - Call 101 (Alice Lindqvist + Bruno Costa) is already in progress: tick it on the left and press
    "Record Checked".
  - Call 102 (Chen Wei) goes into progress in a few seconds and is recorded by itself.
  Both end by themselves after about a minute. Close the window to end the demo.
EOF
fi

build/bin/talvanne "$@" &
recorder_pid=$!
status=0
wait "$recorder_pid" || status=$?
while kill -0 "$recorder_pid" 2>/dev/null; do  # a signal ended the wait, not the recorder
  status=0
  wait "$recorder_pid" || status=$?
done

recorded=$(find "$PWD/build/bin/files" -maxdepth 1 -type f -newer "$run_dir/started" 2>/dev/null | sort)
if [ -n "$recorded" ]; then
  echo "Recorded in this run (play one with: play <file>, mpv <file> or ogg123 <file>):"
  echo "$recorded" | sed 's/^/  /'
fi
exit "$status"
