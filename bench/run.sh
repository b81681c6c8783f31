#!/usr/bin/env bash
# Measures the recorder's cost, scale and latency, side by side with a plain socat + encoder pipeline.
# Builds in release mode (build-release/), runs every row against the real program (offscreen) with
# bench/load as the call client on a private session bus, prints one table and writes BENCHMARKS.md.
# Loopback only; every row has its own time budget, so the run ends by itself (about 10 minutes).
#   ./bench/run.sh           the full run
#   ./bench/run.sh --quick   short rows, to try the harness (a minute or two; figures are rougher)
#   ./bench/run.sh [--quick] --rows real,pinned
#                            only these groups of rows (passthrough, pinned, real, speed, programs, bridge);
#                            the report goes to build-release/bench-report.md, BENCHMARKS.md stays as it is
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/ensure-packages.sh
ensure_packages --tests

quick=false
groups=passthrough,pinned,real,speed,programs,bridge
report=BENCHMARKS.md
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=true ;;
    --rows) groups=$2; report=build-release/bench-report.md; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
selected() { [[ ",$groups," == *",$1,"* ]]; }
if $quick; then
  passthrough_calls=(1 10 100) pinned_calls=(100) real_calls=(1 10) seconds=6 real_seconds=6 warmup=2
else
  passthrough_calls=(1 10 100 250 500) pinned_calls=(250 500) real_calls=(1 10 50) seconds=20 real_seconds=15 warmup=3
fi
full_speed_seconds=4

build=build-release
# tools/install.sh configures the same directory without the tests; the tick and list benchmarks need them.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
targets=(talvanne talvanne-load)
available=$(cmake --build "$build" --target help)
for t in bench_tick bench_list bench_handoff bench_wholecall bench_bridge bench_idle bench_library; do grep -q "^\.\.\. $t\$" <<<"$available" && targets+=("$t"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

work=$(mktemp -d /tmp/talvanne-bench.XXXXXX)
bus_pid=
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The recorder and its encoders get cores 0 and 1 in the pinned rows; the client side (the load driver and
# the bus daemon) stays on the other cores in every row, so that it never competes with what is measured.
cores=$(nproc)
if [ "$cores" -ge 4 ]; then client_cpus="2-$((cores - 1))"; else client_cpus="0-$((cores - 1))"; pinned_calls=(); fi

# Encoders on PATH: a passthrough `lame` that only copies, and `oggenc2` as Debian's oggenc.
mkdir -p "$work/passthrough" "$work/real"
printf '#!/bin/sh\nexec cat\n' >"$work/passthrough/lame"
chmod +x "$work/passthrough/lame"
ln -s "$(command -v oggenc)" "$work/real/oggenc2"

taskset -c "$client_cpus" dbus-daemon --session --print-address --nofork >"$work/bus.address" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")
[ -n "$DBUS_SESSION_BUS_ADDRESS" ] || { echo "the private bus did not start" >&2; exit 1; }

results="$build/bench-results.tsv"  # the raw figures of the last run, one line per row
: >"$results"
# row SYSTEM ENCODER PACE CALLS CPUS SECONDS: one measured row; a driver that fails still leaves a line.
row() {
  local system=$1 encoder=$2 pace=$3 calls=$4 cpus=$5 secs=$6 args=()
  local budget=$((secs * 2 + 40 + calls / 5))
  [ "$pace" = max ] && args+=(--full-speed)
  if [ "$system" = recorder ]; then
    args+=(--program "$build/bin/talvanne" --encoder-path "$work/$([ "$encoder" = passthrough ] && echo passthrough || echo real)")
  fi
  printf '%-9s %-12s %-8s N=%-4s cpus=%-4s ...' "$system" "$encoder" "$pace" "$calls" "$cpus" >&2
  local line
  line=$(timeout --kill-after=10 $((budget + 20)) taskset -c "$client_cpus" "$build/bin/talvanne-load" row \
    --system "$system" --encoder "$encoder" --calls "$calls" --cpus "$cpus" --seconds "$secs" \
    --warmup "$([ "$pace" = max ] && echo 1 || echo "$warmup")" --workdir "$work/row" --bus-pid "$bus_pid" \
    --budget "$budget" "${args[@]}" 2>>"$work/load.log" | grep '^row' || true)
  [ -n "$line" ] || line=$(printf 'row\tsystem=%s\tencoder=%s\tpace=%s\tcalls=%s\tcpus=%s\tstatus=the load driver ended without figures' \
    "$system" "$encoder" "$pace" "$calls" "$cpus")
  echo "$line" >>"$results"
  echo " $(grep -o 'status=[^	]*' <<<"$line")" >&2
  rm -rf "$work/row"
}

if selected passthrough; then
  for n in "${passthrough_calls[@]}"; do row recorder passthrough realtime "$n" all "$seconds"; done
fi
if selected pinned; then
  for n in "${pinned_calls[@]}"; do row recorder passthrough realtime "$n" 0,1 "$seconds"; done
fi
if selected real; then
  for encoder in lame oggenc; do
    for n in "${real_calls[@]}"; do
      row recorder "$encoder" realtime "$n" all "$real_seconds"
      row pipeline "$encoder" realtime "$n" all "$real_seconds"
    done
  done
fi
if selected speed; then
  row recorder passthrough max 1 all "$full_speed_seconds"
  row pipeline file max 1 all "$full_speed_seconds"
fi

# A benchmark program of its own (the tick's, the hand-off's), where it is built. Each runs under timeout in
# a process group of its own; whatever it leaves behind (its bus, its simulated client) is ended with that
# group.
run_program() {
  local t=$1 out="$work/$1.out" status=0
  QT_QPA_PLATFORM=offscreen timeout --kill-after=5 120 "$build/bin/$t" "${@:2}" >"$out" 2>&1 &
  local group=$!
  wait "$group" || status=$?
  kill -KILL -- "-$group" 2>/dev/null || true
  grep -v -e XDG_RUNTIME_DIR -e 'fd limit' -e propagateSizeHints "$out" | tail -n 20
  case $status in
    0) ;;
    124 | 137) echo "($t did not complete within 120 s)" ;;
    *) echo "($t ended with status $status)" ;;
  esac
}
extra="$work/tick.md"
: >"$extra"
selected programs && {
  echo "## The 100 ms tick (picker rebuild and list repaint, their own benchmark programs)"
  echo
  ran=false
  for t in bench_tick bench_list; do
    [ -x "$build/bin/$t" ] || continue
    ran=true
    printf '%-9s %-30s ...' "$t" "" >&2
    echo "\`$t\`:"
    echo
    echo '```'
    run_program "$t"
    echo '```'
    echo
    echo " done" >&2
  done
  $ran || echo "Not measured: neither bench/tick nor bench/list is built in this tree."
  if [ -x "$build/bin/bench_idle" ]; then
    printf '%-9s %-30s ...' bench_idle "" >&2
    echo "## Idle: nothing at all when nothing happens (bench_idle)"
    echo
    echo "The real program at its real cadence, 30 s a row: with no client, with the simulated client and with"
    echo "the bridge (headless PulseAudio) and no call; then one recording, whose 100 ms tick runs with the bus"
    echo "included: of a call on hold (nothing sent: the tick alone) and of a call that sends silence. Wake-ups"
    echo "are the context switches of all threads of a process. The recorder asks for the list of calls only"
    echo "as its re-check every 5 s while attached (one command and its answer); nothing else is sent."
    echo
    QT_QPA_PLATFORM=offscreen timeout --kill-after=5 600 "$build/bin/bench_idle" >"$work/idle.out" 2>&1 &
    idle_group=$!
    wait "$idle_group" || echo "(bench_idle failed)"
    kill -KILL -- "-$idle_group" 2>/dev/null || true
    grep -e '^|' -e '^Over' "$work/idle.out"
    echo
    echo " done" >&2
  fi
  if [ -x "$build/bin/bench_handoff" ]; then
    printf '%-9s %-30s ...' bench_handoff "" >&2
    echo "## The hand-off of audio blocks to the engine (bench_handoff)"
    echo
    echo "One 640-byte block every 20 ms into each of N push streams with a real encoder process: the time"
    echo "the push takes on the pushing thread (the window's, in the recorder), and the engine thread's run"
    echo "time and wake-ups per block. A push with nothing of its stream queued writes the block into the"
    echo "encoder's input itself; only what a pipe does not take is handed to the engine's thread (an eventfd"
    echo "write wakes it), which is otherwise woken by the encoders' output alone."
    echo
    echo '```'
    run_program bench_handoff
    echo '```'
    echo
    echo " done" >&2
  fi
  if [ -x "$build/bin/bench_wholecall" ]; then
    printf '%-9s %-30s ...' bench_wholecall "" >&2
    echo "## The whole call in one file, per hour of call (bench_wholecall)"
    echo
    echo "Two sides of a call (a tone under noise each, made with the mode's encoder), then the stereo file of"
    echo "the whole call as the library makes it after a stop: both decoders, the mixing and the mode's"
    echo "encoder, all on one core. CPU time per hour of call and as a share of the call's length."
    echo
    echo '```'
    run_program bench_wholecall $($quick && echo --quick)
    echo '```'
    echo
    echo " done" >&2
  fi
  if [ -x "$build/bin/bench_library" ]; then
    printf '%-9s %-30s ...' bench_library "" >&2
    echo "## The recordings window with 10,000 calls (bench_library)"
    echo
    echo "The folder read on the window's reading thread while its event loop runs on: the first rows, all"
    echo "rows listed and sorted newest first, the longest the loop went without a turn meanwhile, a second"
    echo "reading of the unchanged folder, and one search over all rows."
    echo
    echo '```'
    run_program bench_library
    echo '```'
    echo
    echo " done" >&2
  fi
} >"$extra"

# The desktop bridge on a headless PulseAudio and PipeWire of its own (bench/bridge). Like the programs
# above, in a process group of its own (timeout's), which is ended afterwards with whatever it started.
selected bridge && {
  echo
  timeout --kill-after=5 1500 "$build/bin/bench_bridge" $($quick && echo --quick) 2>>"$work/load.log" &
  bridge_group=$!
  wait "$bridge_group" || echo "(bench_bridge failed; its messages are in the load log)"
  kill -KILL -- "-$bridge_group" 2>/dev/null || true
} >>"$extra"
"$build/bin/talvanne-load" report "$results" "$extra" >"$report"
cat "$report"
