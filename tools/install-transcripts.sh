#!/usr/bin/env bash
# Installs the transcriber's speech engine and a model for the current user, in a folder of Talvanne's
# own (not the system's Python):
#   tools/install-transcripts.sh [--model tiny|base|small|medium|FOLDER] [--home FOLDER]
#
#   <home>/venv      a Python venv with the pinned engine (transcriber/requirements.txt): faster-whisper
#   <home>/models    the models, fetched from the model hub by name (openai/whisper-<size>) and converted
# <home> is $XDG_DATA_HOME/talvanne/transcriber (~/.local/share/talvanne/transcriber) unless --home names
# another; talvanne-transcriber finds it there, or where TALVANNE_TRANSCRIBER_HOME says. The model is
# base unless --model names another. Running it again installs only what is missing or changed.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd -P)
home=${XDG_DATA_HOME:-$HOME/.local/share}/talvanne/transcriber
model=base
while [ $# -gt 0 ]; do
  case $1 in
    --model) model=${2:?--model needs a value}; shift ;;
    --home) home=${2:?--home needs a folder}; shift ;;
    *) echo "install-transcripts.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
home=$(realpath -m "$home")
requirements=$source_dir/transcriber/requirements.txt
venv=$home/venv
python=/usr/bin/python3

if ! "$python" -c 'import ensurepip, venv' 2>/dev/null; then
  echo "install-transcripts.sh: Python's venv module is missing; install the Debian package python3-venv" >&2
  exit 1
fi
# The venv is made again when the pinned requirements change. Its stamp, a copy of the requirements it
# was made with, is written last: a venv that an interrupted run left half made is made again.
stamp=$venv/talvanne-requirements.txt
if ! cmp -s "$requirements" "$stamp" || [ ! -x "$venv/bin/python" ]; then
  echo "Installing the speech engine into $venv"
  rm -rf "$venv"
  mkdir -p "$home"
  "$python" -m venv "$venv"
  "$venv/bin/pip" install -q --no-input -r "$requirements"
  cp "$requirements" "$stamp"
fi

echo "Fetching the model $model"
TALVANNE_TRANSCRIBER_HOME=$home "$source_dir/transcriber/talvanne-transcriber" --download-only --model "$model" \
  | "$venv/bin/python" -c '
import json, sys
last = -1
for line in sys.stdin:
    p = json.loads(line)
    percent = 100 * p["downloaded"] // p["total"] if p["total"] else 0
    if percent // 10 != last:
        print("  %.0f of %.0f MB" % (p["downloaded"] / 1e6, p["total"] / 1e6), flush=True)
        last = percent // 10
'
echo "Transcripts can be switched on: the engine and the model $model are in $home"
