#!/bin/sh
# The long reliability runs, with their figures: 500 calls in sequence at 50 times real time, and one
# recording flooded at 100 times real time for a minute. Usage: tools/soak.sh [calls] [flood seconds]
# Builds into build-soak beside the sources unless TALVANNE_BUILD_DIR names another build directory.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TALVANNE_BUILD_DIR:-$root/build-soak}
calls=${1:-500}
seconds=${2:-60}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target reliability_process_tests talvanne talvanne-phonesim >/dev/null

export QT_QPA_PLATFORM=offscreen TALVANNE_SOAK_CALLS="$calls" TALVANNE_FLOOD_SECONDS="$seconds"
status=0
for test in SoakOfCallsInSequence AHundredTimesRealTime AThousandConnections BothFilesDecodeUpToCloseToTheKill; do
  "$build/bin/reliability_process_tests" --gtest_filter="*$test*" >"$build/soak-$test.log" 2>&1 || status=1
  grep -h '^\[ figure \]' "$build/soak-$test.log" || true
  grep -h -E '^\[  (PASSED|FAILED) ' "$build/soak-$test.log" | sed "s/^/$test: /"
done
exit $status
