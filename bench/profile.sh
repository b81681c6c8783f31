#!/usr/bin/env bash
# Profiles the recorder's own CPU in one benchmark row under callgrind (this machine's perf has no
# hardware counters), and prints the functions that dominate it, inclusive and exclusive.
#   ./bench/profile.sh [CALLS] [SECONDS] [ENCODER]     defaults: 10 calls, 20 s, passthrough
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/ensure-packages.sh
ensure_packages
calls=${1:-10} seconds=${2:-20} encoder=${3:-passthrough}
# Absolute: the load driver runs the recorder (and so valgrind, which writes the profile) in a working
# directory of its own.
build=$PWD/build-profile
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target talvanne talvanne-load >/dev/null

work=$(mktemp -d /tmp/talvanne-profile.XXXXXX)
bus_pid=
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/passthrough" "$work/real"
printf '#!/bin/sh\nexec cat\n' >"$work/passthrough/lame"
chmod +x "$work/passthrough/lame"
ln -s "$(command -v oggenc)" "$work/real/oggenc2"
dbus-daemon --session --print-address --nofork >"$work/bus.address" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")

out="$build/callgrind.out"   # kept for callgrind_annotate
"$build/bin/talvanne-load" row --system recorder --encoder "$encoder" --calls "$calls" --seconds "$seconds" \
  --warmup 3 --workdir "$work/row" --program "$build/bin/talvanne" --budget 600 \
  --encoder-path "$work/$([ "$encoder" = passthrough ] && echo passthrough || echo real)" \
  --wrap "valgrind --tool=callgrind --callgrind-out-file=$out --dump-instr=no" | tr '\t' '\n' |
  grep -E '^(status|self_ms|window_s|commands_per_s)='
echo "== the recorder's own functions, inclusive (instructions, share of the whole process)"
callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null | grep -E ' src/[a-z]+/' | sed -n 1,30p
echo "== exclusive, top 25"
callgrind_annotate --threshold=100 "$out" 2>/dev/null | grep -E '^ *[0-9,]+ \(' | sed -n 1,25p
echo "(profile kept in $out)"
