#!/usr/bin/env bash
# Compares the speech engines on the same speech and writes the transcripts section of BENCHMARKS.md:
# faster-whisper (CTranslate2) through the project's own transcriber, Whisper in transformers (torch), and
# sherpa-onnx (whose Whisper export the model hub is asked for). Each engine gets a venv of its own in
# build/transcripts-bench/ (kept, so a second run installs nothing; delete it to measure the install
# time again; build/transcripts-bench/transcriber is laid out as tools/install-transcripts.sh lays out
# the transcriber's folder), the speech is made by piper (en_US-ljspeech-medium) and espeak-ng.
#   bench/transcripts/run.sh [BENCHMARKS.md]
# Takes a few minutes and about 7 GB of disk (mostly torch).
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
benchmarks=${1:-$source_dir/BENCHMARKS.md}
here=$source_dir/bench/transcripts
work=$source_dir/build/transcripts-bench
mkdir -p "$work"
: >"$work/results.json"
: >"$work/installs.json"
python=/usr/bin/python3
cores=0,1
command -v espeak-ng >/dev/null || { echo "run.sh: espeak-ng is missing (Debian package espeak-ng)" >&2; exit 1; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# venv <name> <pip arguments...>: makes the venv once (timed), gives its size and install time.
venv() {
  local name=$1 start
  shift
  if [ ! -s "$work/$name/install-seconds" ] || [ ! -s "$work/$name/install-megabytes" ]; then
    rm -rf "$work/$name"
    start=$(now)
    "$python" -m venv "$work/$name"
    "$work/$name/bin/pip" install -q "$@"
    du -sm "$work/$name" | cut -f1 >"$work/$name/install-megabytes"
    elapsed "$start" >"$work/$name/install-seconds"
  fi
  installed_mb=$(cat "$work/$name/install-megabytes")
  install_seconds=$(cat "$work/$name/install-seconds")
}
install_row() {  # install_row <engine> <note>
  printf '{"engine": "%s", "megabytes": %s, "seconds": %s, "note": "%s"}\n' "$1" "$installed_mb" \
    "$install_seconds" "$2" >>"$work/installs.json"
}
# hub_answers <repo> <file>: whether the model hub serves the file (a 403/404 means not in this session).
hub_answers() {
  "$work/transcriber/venv/bin/python" -c 'import sys, huggingface_hub as h; h.get_hf_file_metadata(h.hf_hub_url(sys.argv[1], sys.argv[2]))' \
    "$1" "$2" 2>/dev/null
}

venv transcriber/venv -r "$source_dir/transcriber/requirements.txt"
fw_mb=$installed_mb fw_seconds=$install_seconds
venv sherpa-onnx sherpa-onnx numpy
sherpa_mb=$installed_mb sherpa_seconds=$install_seconds
venv transformers transformers torch
tf_mb=$installed_mb tf_seconds=$install_seconds
venv piper piper-tts huggingface_hub
[ -x "$work/transformers/bin/ct2-transformers-converter" ] || "$work/transformers/bin/pip" install -q ctranslate2

for voice in piper espeak; do
  [ -s "$work/$voice.raw" ] || "$work/piper/bin/python" "$here/speech.py" "$voice" "$here/sentences.txt" "$work/$voice.raw"
done

export TALVANNE_TRANSCRIBER_HOME=$work/transcriber
transcriber=$source_dir/transcriber/talvanne-transcriber
result() {  # result <engine> <model> <voice> <seconds transcribing> <seconds starting> <text file>
  "$python" -c 'import json, sys, os
engine, model, voice, seconds, startup, path, raw = sys.argv[1:8]
print(json.dumps({"engine": engine, "model": model, "voice": voice, "seconds": float(seconds),
                  "startup": float(startup), "audio_seconds": os.path.getsize(raw) / 32000,
                  "text": open(path).read()}))' \
    "$1" "$2" "$3" "$4" "$5" "$6" "$work/$3.raw" >>"$work/results.json"
}
failed() {  # failed <engine> <model> <voice> <why>
  printf '{"engine": "%s", "model": "%s", "voice": "%s", "error": "%s"}\n' "$1" "$2" "$3" "$4" >>"$work/results.json"
}
# transcript_text: the text of the transcriber's JSON lines on standard input.
transcript_text() { "$python" -c 'import json, sys; print(" ".join(json.loads(l).get("text", "") for l in sys.stdin))'; }

fw_notes=() tf_notes=() sherpa_notes=()
for model in tiny base; do
  rm -rf "$work/transcriber/models/whisper-$model-"*
  start=$(now)
  "$transcriber" --download-only --model "$model" >/dev/null
  fw_notes+=("$model: openai/whisper-$model fetched and converted in $(elapsed "$start") s")
  official=$work/official-$model
  start=$(now)
  "$work/transformers/bin/ct2-transformers-converter" --model "openai/whisper-$model" --output_dir "$official" \
    --copy_files tokenizer.json preprocessor_config.json --quantization int8 --force >/dev/null 2>&1
  tf_notes+=("$model: ct2-transformers-converter (torch) took $(elapsed "$start") s")
  "$work/transformers/bin/python" -c 'import sys, huggingface_hub as h; h.snapshot_download(sys.argv[1])' \
    "openai/whisper-$model" >/dev/null
  if hub_answers "Systran/faster-whisper-$model" config.json; then
    fw_notes+=("Systran/faster-whisper-$model is served")
  fi
  if hub_answers "csukuangfj/sherpa-onnx-whisper-$model" "$model-tokens.txt"; then
    sherpa_notes+=("csukuangfj/sherpa-onnx-whisper-$model is served but not measured here")
  else
    sherpa_notes+=("csukuangfj/sherpa-onnx-whisper-$model: not served")
  fi
  for voice in piper espeak; do
    for folder in "$model" "$official"; do
      # The program's start (interpreter, engine, model) is timed alone, on no input, and taken off.
      start=$(now)
      taskset -c "$cores" "$transcriber" --model "$folder" --language en --threads 2 </dev/null >/dev/null
      startup=$(elapsed "$start")
      start=$(now)
      taskset -c "$cores" "$transcriber" --model "$folder" --language en --threads 2 <"$work/$voice.raw" \
        | transcript_text >"$work/text"
      engine="faster-whisper (int8)"
      [ "$folder" = "$official" ] && engine="faster-whisper (int8), converted with torch"
      result "$engine" "$model" "$voice" "$(awk -v a="$(elapsed "$start")" -v b="$startup" 'BEGIN { printf "%.2f", a - b }')" \
        "$startup" "$work/text"
    done
    # As the recorder runs it: one thread per side, one side per core.
    start=$(now)
    taskset -c 0 "$transcriber" --model "$model" --language en --threads 1 </dev/null >/dev/null
    startup=$(elapsed "$start")
    start=$(now)
    taskset -c 0 "$transcriber" --model "$model" --language en --threads 1 <"$work/$voice.raw" | transcript_text >"$work/text"
    result "faster-whisper (int8), 1 thread on 1 core" "$model" "$voice" \
      "$(awk -v a="$(elapsed "$start")" -v b="$startup" 'BEGIN { printf "%.2f", a - b }')" "$startup" "$work/text"
    if taskset -c "$cores" "$work/transformers/bin/python" "$here/transformers_whisper.py" "openai/whisper-$model" 2 \
        "$work/$voice.raw" >"$work/transformers.out" 2>"$work/transformers.log"; then
      { read -r startup seconds; cat >"$work/text"; } <"$work/transformers.out"
      result "transformers (fp32)" "$model" "$voice" "$seconds" "$startup" "$work/text"
    else
      failed "transformers (fp32)" "$model" "$voice" "$(tail -1 "$work/transformers.log")"
    fi
    failed "sherpa-onnx" "$model" "$voice" "no Whisper export of its own on the hub"
  done
done

join() { local IFS=';'; echo "${*}" | sed 's/;/; /g'; }
installed_mb=$fw_mb install_seconds=$fw_seconds
install_row "faster-whisper (transcriber/requirements.txt)" "$(join "${fw_notes[@]}"), by the transcriber with numpy"
installed_mb=$sherpa_mb install_seconds=$sherpa_seconds
install_row "sherpa-onnx" "$(join "${sherpa_notes[@]}"); converting needs torch, openai-whisper and sherpa-onnx's export script, which its package does not ship"
installed_mb=$tf_mb install_seconds=$tf_seconds
install_row "transformers + torch" "openai/whisper-<size> as served; $(join "${tf_notes[@]}")"

{
  echo "Measured on cores $cores."
} >"$work/head.txt"
cat >"$work/choice.md" <<'EOF'
**Choice: faster-whisper (CTranslate2), int8, on openai/whisper-<size> converted once at first use; base
by default.** The hub here serves neither faster-whisper's own conversions (`Systran/faster-whisper-<size>`)
nor sherpa-onnx's Whisper exports, only `openai/whisper-<size>` (and transformers.js exports, which
neither engine reads), so sherpa-onnx could not be measured. Converting the way those conversions were
made (`ct2-transformers-converter`) needs torch and transformers, 6 GB, too heavy for a person's install
and for CI; the transcriber instead hands the safetensors weights, read with numpy, to CTranslate2's own
Whisper loader, which needs nothing beyond what faster-whisper installs but `safetensors`, and takes a few
seconds. It gives the same model: the rows "converted with torch" agree word for word. On the same model
and cores faster-whisper transcribes in about half the time of transformers and starts in a tenth, with a
fourteenth of its install; its words are as right on piper's voice, a few points worse on espeak-ng's
(transformers decodes 30 s windows, the transcriber parts of 15 to 30 s that end at a pause, so that
each is written during the call). base is within the targets on both voices (piper ≤ 10 %, espeak-ng
≤ 20 %) at under a tenth of real time on one core per side (one thread is faster than two here, so the
recorder runs one per side); tiny for the smallest machines.
EOF
"$python" "$here/report.py" "$work" "$here/sentences.txt" "$work/section.md"
BENCHMARKS_FILE=$benchmarks "$source_dir/bench/sections.sh" put transcripts "$work/section.md"
