#!/usr/bin/env bash
# Builds the Debian package from a copy of this tree (the tree and its build/ stay as they are):
#   tools/build-package.sh [output folder]      (default: build-package/)
# gives <output folder>/talvanne_<version>_<arch>.deb. The package's own test run is skipped
# (DEB_BUILD_OPTIONS=nocheck): ./test.sh runs the tests. Missing build dependencies are installed first
# (root or sudo), as debian/control names them.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd -P)
output=$(mkdir -p "${1:-$source_dir/build-package}" && cd "${1:-$source_dir/build-package}" && pwd -P)

if ! (cd "$source_dir" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "As root, run: apt-get build-dep $source_dir" >&2; exit 1; }
    sudo=(sudo)
  fi
  echo "Installing the package's build dependencies (debian/control)"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q "$source_dir"
fi

# The copy is always in the same place, so that a compiler cache finds its earlier builds.
copy=$output/source
rm -rf "$copy"
mkdir -p "$copy/talvanne"
tar -C "$source_dir" --exclude-vcs --exclude=./build --exclude='./build-*' --exclude='./obj-*' \
  --exclude=./debian/.debhelper --exclude=./debian/talvanne --exclude=./debian/tmp -cf - . |
  tar -C "$copy/talvanne" -xf -
command -v ccache >/dev/null && export CMAKE_CXX_COMPILER_LAUNCHER=ccache
(cd "$copy/talvanne" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)
rm -f "$output"/talvanne*.deb
mv "$copy"/talvanne*.deb "$output"/
rm -rf "$copy"
ls "$output"/talvanne_*.deb
