#!/usr/bin/env bash
# Transcripts while recording, measured on the built program (build/, offscreen, a private session bus,
# the tiny model from build/transcriber unless --model names another that is installed there):
#   - how long after the hang-up a call's transcript is there, for calls of 1 and 10 minutes of speech on
#     both sides (espeak-ng's sentences, looped by the simulated client);
#   - the recording's latency p99 and bytes lost at 10 calls with transcripts off and on (bench/load's
#     driver with its passthrough encoder, whose files are the bytes as sent; the driver's sound is its own,
#     so the transcribers hear no speech).
# Prints figures; asserts nothing.
#   bench/transcripts/live.sh [--model tiny|base] [--minutes "1 10"] [--load-only|--ready-only]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$PWD/build
home=$build/transcriber
model=tiny minutes="1 10" ready=true load=true
while [ $# -gt 0 ]; do
  case $1 in
    --model) model=$2; shift ;;
    --minutes) minutes=$2; shift ;;
    --load-only) ready=false ;;
    --ready-only) load=false ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
[ -x "$home/venv/bin/python" ] || { echo "run tools/install-transcripts.sh --home build/transcriber --model $model" >&2; exit 1; }
work=$(mktemp -d /tmp/talvanne-transcripts-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

settings() {  # $1: folder, $2: true|false
  mkdir -p "$1/talvanne"
  printf '[transcripts]\nenabled=%s\nmodel=%s\nlanguage=en\n' "$2" "$model" >"$1/talvanne/talvanne.conf"
}
export TALVANNE_TRANSCRIBER=$build/bin/talvanne-transcriber TALVANNE_TRANSCRIBER_HOME=$home QT_QPA_PLATFORM=offscreen

speech() {  # $1: file, $2...: sentences
  local out=$1; shift
  espeak-ng -v en-us -s 150 -w "$work/said.wav" "$*"
  sox -V1 "$work/said.wav" -r 16000 -c 1 -b 16 -e signed "$out" pad 0 1.5
}

if $ready; then
  speech "$work/mic.wav" "The box was thrown beside the parked truck." "A large size in stockings is hard to sell."
  speech "$work/far.wav" "Rice is often served in round bowls." "The juice of lemons makes fine punch."
  settings "$work/config-on" true
  for m in $minutes; do
    dir=$work/ready-$m; mkdir -p "$dir"; cp "$build/bin/talvanne" "$dir/"
    bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile | tr '\n' ' ')
    address=${bus%% *}; bus_pid=$(awk '{print $2}' <<<"$bus"); pids+=("$bus_pid")
    mkfifo "$dir/scenario"
    DBUS_SESSION_BUS_ADDRESS=$address "$build/bin/talvanne-phonesim" <"$dir/scenario" >/dev/null 2>&1 & pids+=($!)
    exec 7>"$dir/scenario"
    (cd "$dir" && DBUS_SESSION_BUS_ADDRESS=$address XDG_CONFIG_HOME=$work/config-on ./talvanne >"$dir/recorder.log" 2>&1) & pids+=($!)
    sleep 3
    printf 'call 5 RINGING Bench\naudio 5 mic wav %s\naudio 5 out wav %s\nstatus 5 INPROGRESS\nwait %s\nstatus 5 FINISHED\n' \
      "$work/mic.wav" "$work/far.wav" $((m * 60)) >&7
    deadline=$((SECONDS + m * 60 + 600))
    until ls "$dir"/files/*-transcript.txt >/dev/null 2>&1 || [ $SECONDS -gt $deadline ]; do sleep 0.2; done
    transcript=$(ls "$dir"/files/*-transcript.txt 2>/dev/null || true)
    card=$(ls "$dir"/files/*.json)
    if [ -n "$transcript" ]; then
      end=$(python3 -c 'import json,sys,datetime; print(datetime.datetime.fromisoformat(json.load(open(sys.argv[1]))["end"]).timestamp())' "$card")
      made=$(stat -c %.3Y "$transcript")
      printf 'transcript ready after the hang-up, %2s-minute call, model %s, %s cores: %.1f s (%s lines)\n' \
        "$m" "$model" "$(nproc)" "$(python3 -c "print($made - $end)")" "$(wc -l <"$transcript")"
    else
      echo "no transcript within 10 minutes of the hang-up for the $m-minute call (see $dir/recorder.log)"
    fi
    exec 7>&-
  done
fi

if $load; then
  mkdir -p "$work/encoders"; printf '#!/bin/sh\nexec cat\n' >"$work/encoders/lame"; chmod +x "$work/encoders/lame"
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile | tr '\n' ' ')
  bus_pid=$(awk '{print $2}' <<<"$bus"); pids+=("$bus_pid")
  for state in false true; do
    settings "$work/config-$state" "$state"
    rm -rf "$work/row"; mkdir -p "$work/row"
    line=$(DBUS_SESSION_BUS_ADDRESS=${bus%% *} XDG_CONFIG_HOME=$work/config-$state "$build/bin/talvanne-load" row \
      --system recorder --encoder passthrough --calls 10 --seconds 20 --warmup 3 --workdir "$work/row" \
      --program "$build/bin/talvanne" --encoder-path "$work/encoders" --bus-pid "$bus_pid" --budget 120 2>/dev/null |
      grep '^row' || true)
    fields=$(tr '\t' '\n' <<<"$line" | grep -E '^(status|lat_p50_ms|lat_p99_ms|lat_max_ms|bytes_sent|bytes_in_files|bytes_lost|files_missing|files_wrong|self_ms|enc_ms)=' | tr '\n' ' ')
    echo "10 recordings, transcripts $([ $state = true ] && echo on || echo off): $fields"
  done
fi
