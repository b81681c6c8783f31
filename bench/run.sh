#!/usr/bin/env bash
# Runs the benchmarks and writes each one's section of BENCHMARKS.md (bench/sections.sh; bench/README.md says
# how the file is made). Builds in release mode (build-release/). Loopback only; every benchmark has its own
# time budget, so the run ends by itself.
#   ./bench/run.sh [SECTION...]   the full runs of these sections (all when none is named): load (the recorder
#                                 under load beside a plain socat + encoder pipeline, about 10 minutes), tick,
#                                 idle, handoff, wholecall, library, start, floods, accept, bridge (about 20
#                                 minutes)
#   ./bench/run.sh --quick ...    short rows, to try the harness (figures rougher): BENCHMARKS.md stays as it is
#   ./bench/run.sh --rows real,pinned
#                                 only these groups of the load rows (passthrough, pinned, real, speed): a
#                                 partial run, which BENCHMARKS.md does not take
# Every report also goes to build-release/bench-report.md. The runs take the processors they are given: run
# it under `taskset -c 4-9` on a shared machine. The load rows pin the recorder to the first two of them and
# put the load driver and the bus daemon on the others.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/ensure-packages.sh
ensure_packages --tests

quick=false
groups=passthrough,pinned,real,speed
partial=false
sections=()
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=true ;;
    --rows) groups=$2; partial=true; shift ;;
    load | tick | idle | handoff | wholecall | library | start | floods | accept | bridge) sections+=("$1") ;;
    *) echo "unknown option or section: $1" >&2; exit 2 ;;
  esac
  shift
done
[ ${#sections[@]} -gt 0 ] || sections=(load tick idle handoff wholecall library start floods accept bridge)
$partial && sections=(load)
selected() { [[ ",$groups," == *",$1,"* ]]; }
wanted() { [[ " ${sections[*]} " == *" $1 "* ]]; }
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
for t in bench_tick bench_list bench_handoff bench_wholecall bench_bridge bench_idle bench_library bench_start bench_floods bench_accept; do grep -q "^\.\.\. $t\$" <<<"$available" && targets+=("$t"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

# The head of every section this run writes: when it began, and the commit it built.
BENCH_RUN_DATE=$(date -u '+%Y-%m-%d %H:%M') BENCH_RUN_COMMIT=$(bench/sections.sh commit)
export BENCH_RUN_DATE BENCH_RUN_COMMIT

work=$(mktemp -d /tmp/talvanne-bench.XXXXXX)
bus_pid=
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
report=$work/report.md  # to build-release/bench-report.md at the end
: >"$report"

# A section's body goes to the report, and into BENCHMARKS.md when it came from a full run.
finish_section() {
  local name=$1 body=$2
  cat "$body" >>"$report"
  echo >>"$report"
  if $quick || $partial; then return; fi
  bench/sections.sh put "$name" "$body"
}

# The processors this run was given (a caller's taskset), one number each.
given=()
IFS=, read -ra parts <<<"$(taskset -pc $$ | sed 's/.*: //')"
for part in "${parts[@]}"; do
  if [[ $part == *-* ]]; then given+=($(seq "${part%-*}" "${part#*-}")); else given+=("$part"); fi
done
join_cpus() { local IFS=,; echo "$*"; }

if wanted load; then
  # The recorder and its encoders get the first two given processors in the pinned rows; the client side
  # (the load driver and the bus daemon) stays on the others in every row, so that it never competes with
  # what is measured.
  if [ "${#given[@]}" -ge 4 ]; then
    pinned_cpus=$(join_cpus "${given[@]:0:2}") client_cpus=$(join_cpus "${given[@]:2}")
  else
    pinned_cpus= client_cpus=$(join_cpus "${given[@]}") pinned_calls=()
  fi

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
    line=$(timeout --kill-after=10 $((budget + 20)) "$build/bin/talvanne-load" row \
      --system "$system" --encoder "$encoder" --calls "$calls" --cpus "$cpus" --driver-cpus "$client_cpus" \
      --seconds "$secs" --warmup "$([ "$pace" = max ] && echo 1 || echo "$warmup")" --workdir "$work/row" \
      --bus-pid "$bus_pid" --budget "$budget" "${args[@]}" 2>>"$work/load.log" | grep '^row' || true)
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
    for n in "${pinned_calls[@]}"; do row recorder passthrough realtime "$n" "$pinned_cpus" "$seconds"; done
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
  "$build/bin/talvanne-load" report "$results" >"$work/load.md"
  finish_section load "$work/load.md"
  kill "$bus_pid" 2>/dev/null || true
  bus_pid=
fi

# section NAME LIMIT PROGRAM... < TITLE-AND-DESCRIPTION: each benchmark program (where it is built) run under
# timeout in a process group of its own, which is ended afterwards with whatever it left (its bus, its
# simulated client); its output in a code block after the description, and the lines of it that state an
# aim ("- Aim: ...") after the blocks. A section whose program is not built stays as it is.
section() {
  local name=$1 limit=$2 body="$work/$1.md" aims="$work/$1.aims" t status
  shift 2
  cat >"$body"
  : >"$aims"
  for t in "$@"; do
    [ -x "$build/bin/$t" ] || { echo "$t is not built in this tree: the $name section stays as it is" >&2; return; }
  done
  printf '%-14s ...' "$name" >&2
  for t in "$@"; do
    status=0
    QT_QPA_PLATFORM=offscreen timeout --kill-after=5 "$limit" "$build/bin/$t" $($quick && echo --quick) \
      >"$work/$t.out" 2>"$work/$t.err" &
    local group=$!
    wait "$group" || status=$?
    kill -KILL -- "-$group" 2>/dev/null || true
    case $status in
      0) ;;
      124 | 137) echo "- Aim: $t completes within $limit s: it did not — missed" >>"$work/$t.out" ;;
      *) echo "- Aim: $t completes: it ended with status $status — missed" >>"$work/$t.out" ;;
    esac
    [ $# -gt 1 ] && printf '\n`%s`:\n' "$t" >>"$body"
    { echo; echo '```'; grep -v '^- Aim: ' "$work/$t.out"; echo '```'; } >>"$body"
    grep '^- Aim: ' "$work/$t.out" >>"$aims" || true
  done
  if [ -s "$aims" ]; then { echo; cat "$aims"; } >>"$body"; fi
  finish_section "$name" "$body"
  echo " done" >&2
}

wanted tick && section tick 120 bench_tick bench_list <<'EOF'
## The 100 ms tick: the picker rebuilt, and the list repainted (bench_tick, bench_list)

`bench_tick`: one tick of the window's timer after the client told of changed calls (the picker rebuilt from
the client component's copy) and with nothing changed, for 0 to 500 active calls, and the commands the client
received per tick, from its trace (each `command` line, and each `repeated` line by its count). `bench_list`:
the recordings list repainted, the row texts it shows, and the tick's invalidation.
EOF

wanted idle && section idle 900 bench_idle <<'EOF'
## Idle: nothing at all when nothing happens (bench_idle)

The real program at its real cadence, 30 s a row: with no client, with the simulated client, and with the
bridge (headless PulseAudio, and PipeWire) and no call, the real recorder attached; then one recording, whose
100 ms tick runs with the bus included: of a call on hold (nothing sent: the tick alone) and of a call that
sends silence. Wake-ups are the context switches of all threads of a process, each thread read every 100 ms
over the whole window. The commands and notifications are counted on the bus itself (`dbus-monitor` of the
row's bus). While attached with no call the recorder asks for the list of calls every 5 s as its re-check
(one command and its answer): 5 to 7 in 30 s; nothing else is sent.
EOF

wanted handoff && section handoff 120 bench_handoff <<'EOF'
## The hand-off of audio blocks to the engine (bench_handoff)

One 640-byte block every 20 ms into each of N push streams with a real encoder process: the time the push
takes on the pushing thread (the window's, in the recorder), and the engine thread's run time and wake-ups per
block. A push with nothing of its stream queued writes the block into the encoder's input itself; only what a
pipe does not take is handed to the engine's thread (an eventfd write wakes it), which is otherwise woken by
the encoders' output alone.
EOF

wanted wholecall && section wholecall 300 bench_wholecall <<'EOF'
## The whole call in one file, per hour of call (bench_wholecall)

Two sides of a call (a tone under noise each, made with the mode's encoder), then the stereo file of the whole
call as the library makes it after a stop: both decoders, the mixing and the mode's encoder, all on one core
(the first of those given). CPU time per hour of call and as a share of the call's length.
EOF

wanted library && section library 120 bench_library <<'EOF'
## The recordings window with 10,000 calls (bench_library)

The folder read on the window's reading thread while its event loop runs on: the first rows, all rows listed
and sorted newest first, the longest the loop went without a turn meanwhile, a second reading of the
unchanged folder, and one search over all rows.
EOF

wanted start && section start 120 bench_start <<'EOF'
## The window's thread while recordings start (bench_start)

A stand-in call client on a private bus tells of 20 calls going into progress 200 ms apart and answers the
questions about who a call is with at once, or never; a 1 ms timer on the window's thread measures the
longest stretch it was held around each start.
EOF

wanted floods && section floods 300 bench_floods <<'EOF'
## Floods from the call client and from a command (bench_floods)

The call client (a stand-in in a process of its own) sends 100,000 lines of 2 kB for the person's log as
fast as the bus takes them, then one more line 1.5 s later: how long until that line shows, and the
recorder's resident memory before, at its highest (sampled every 10 ms) and after. Then a command after a
recording that prints without end (`yes`) for its 5 s: the recorder's CPU and memory meanwhile.
EOF

wanted accept && section accept 60 bench_accept <<'EOF'
## Whose is an accepted connection (bench_accept)

The owner lookup of an accepted audio connection (one question to the kernel's socket diagnostics) with 500
connections open, against reading the kernel's whole table of TCP sockets once, which a scan of
/proc/net/tcp per accept would cost at least.
EOF

# The desktop bridge on a headless PulseAudio and PipeWire of its own: it prints its own Markdown.
if wanted bridge && [ -x "$build/bin/bench_bridge" ]; then
  printf '%-14s ...' bridge >&2
  body="$work/bridge.md"
  status=0
  timeout --kill-after=5 2400 "$build/bin/bench_bridge" $($quick && echo --quick) >"$work/bridge.out" 2>"$work/bridge.err" &
  bridge_group=$!
  wait "$bridge_group" || status=$?
  kill -KILL -- "-$bridge_group" 2>/dev/null || true
  cp "$work/bridge.err" "$build/bench-bridge.err"  # its messages: each click call's clicks in both sides
  if [ "$status" -eq 0 ]; then
    cp "$work/bridge.out" "$body"
    finish_section bridge "$body"
    echo " done" >&2
  else
    echo " failed (status $status): the bridge section stays as it is; its messages:" >&2
    tail -n 20 "$work/bridge.err" >&2
  fi
fi
cp "$report" "$build/bench-report.md"
cat "$report"
