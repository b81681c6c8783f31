#!/usr/bin/env bash
# Installs Talvanne for the current user, as a portable folder that can be kept:
#   tools/install.sh [folder]      (default: ~/.local/opt/talvanne)
#
#   <folder>/bin/talvanne            the recorder; it writes its recordings into <folder>/bin/files/
#   <folder>/bin/talvanne-bridge     the desktop bridge: calls in any application, through the sound server
#   <folder>/bin/talvanne-phonesim   the simulated call client
#   <folder>/bin/talvanne-start      starts the recorder with the bridge or the demo beside it
#   <folder>/bin/talvanne-transcriber  the transcriber (its engine: tools/install-transcripts.sh)
#   <folder>/demo/demo.scenario      the demo calls
#   ~/.local/bin/talvanne            a launcher that runs talvanne-start from its folder
#   ~/.local/share/applications/org.talvanne.Talvanne.desktop and
#   ~/.local/share/icons/hicolor/scalable/apps/talvanne.svg   the desktop entry and its icon
#
# It builds in release mode in build-release/ first. With TALVANNE_BUILD_DIR set to a build folder that
# is already built, it installs that one as it is (the tests do this) and builds nothing.
# Installing again replaces the program and keeps the recordings.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd -P)
folder=${1:-$HOME/.local/opt/talvanne}

if [ -n "${TALVANNE_BUILD_DIR:-}" ]; then
  build_dir=$TALVANNE_BUILD_DIR
else
  source "$source_dir/tools/ensure-packages.sh"
  ensure_packages
  build_dir=$source_dir/build-release
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  cmake --build "$build_dir" -j"$(nproc)" --target talvanne talvanne-bridge talvanne-phonesim
fi
for program in talvanne talvanne-bridge talvanne-phonesim; do
  [ -x "$build_dir/bin/$program" ] || { echo "install.sh: $build_dir/bin/$program is missing" >&2; exit 1; }
done

mkdir -p "$folder/bin" "$folder/demo"
folder=$(cd "$folder" && pwd -P)  # the launcher and the desktop entry name the real folder
if [ ! -w "$folder/bin" ]; then
  echo "install.sh: $folder/bin is not writable; the recorder keeps its recordings there." >&2
  exit 1
fi

# Copy beside, then rename: a program that is running keeps its old file and nothing half-written shows.
put() {  # put <mode> <source> <destination>
  install -m "$1" "$2" "$3.new"
  mv -f "$3.new" "$3"
}
put 0755 "$build_dir/bin/talvanne" "$folder/bin/talvanne"
put 0755 "$build_dir/bin/talvanne-bridge" "$folder/bin/talvanne-bridge"
put 0755 "$build_dir/bin/talvanne-phonesim" "$folder/bin/talvanne-phonesim"
put 0755 "$source_dir/tools/talvanne-start.sh" "$folder/bin/talvanne-start"
put 0755 "$source_dir/transcriber/talvanne-transcriber" "$folder/bin/talvanne-transcriber"
put 0644 "$source_dir/demo/demo.scenario" "$folder/demo/demo.scenario"
mkdir -p -m 0700 "$folder/bin/files"  # the recordings: for the user alone

bin_dir=$HOME/.local/bin
apps_dir=$HOME/.local/share/applications
icons_dir=$HOME/.local/share/icons/hicolor/scalable/apps
mkdir -p "$bin_dir" "$apps_dir" "$icons_dir"

# The launcher and the desktop entry start the recorder with a call client beside it, and stop that
# client when the window closes.
program=$folder/bin/talvanne-start
sh_quoted=\'${program//\'/\'\\\'\'}\'
printf '#!/bin/sh\n# Starts Talvanne from its folder (installed by tools/install.sh).\nexec %s "$@"\n' \
  "$sh_quoted" >"$bin_dir/talvanne.new"
chmod 0755 "$bin_dir/talvanne.new"
mv -f "$bin_dir/talvanne.new" "$bin_dir/talvanne"

# The Exec key takes the program in double quotes, with \ " ` $ escaped, then every \ doubled (the
# desktop entry's own string escaping), and % doubled.
exec_quoted=$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
exec_line="\"$exec_quoted\""
while IFS= read -r line; do
  case $line in Exec=@EXEC@*) line="Exec=$exec_line${line#Exec=@EXEC@}" ;; esac  # the entry's and its actions'
  printf '%s\n' "$line"
done <"$source_dir/data/talvanne.desktop.in" >"$apps_dir/org.talvanne.Talvanne.desktop.new"
mv -f "$apps_dir/org.talvanne.Talvanne.desktop.new" "$apps_dir/org.talvanne.Talvanne.desktop"
# The entry's name before it took the package's (one menu entry, and the name notices and windows give).
rm -f "$apps_dir/talvanne.desktop"
put 0644 "$source_dir/data/talvanne.svg" "$icons_dir/talvanne.svg"

# Desktops that keep caches notice the new entry and icon sooner with these; neither is needed. An icon
# cache is only refreshed where one exists: a stale one would hide icons that others install later.
command -v update-desktop-database >/dev/null && update-desktop-database -q "$apps_dir" || true
hicolor=$HOME/.local/share/icons/hicolor
if [ -f "$hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
  gtk-update-icon-cache -q -t "$hicolor" 2>/dev/null || true
fi

echo "Installed Talvanne in $folder; recordings go to $folder/bin/files/"
echo "Start it with: $bin_dir/talvanne [--demo] [mp3|ogg]   or from the desktop's application menu."
case ":$PATH:" in
  *":$bin_dir:"*) ;;
  *) echo "Note: $bin_dir is not on your PATH yet; it is after the next log-in on Debian (~/.profile adds it)." ;;
esac
