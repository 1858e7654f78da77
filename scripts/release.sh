#!/bin/sh
# Builds the released KorvelUpdate.exe: the Windows program with an update
# package appended, so the firmware travels inside the one file.
#
#   scripts/release.sh CONTAINER [OUT]
#       CONTAINER  an update container (from "korvelpack create")
#       OUT        the program to write (default out/KorvelUpdate.exe)
#
# Builds what it needs in the usual trees: korvelpack in build/native, the
# program in build/windows (MinGW-w64 cross build). Then appends the
# container and shows what the new file carries.
set -eu
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { sed -n '2,12p' "$0"; exit 64; }
container=$1
out=${2:-out/KorvelUpdate.exe}
[ -f "$container" ] || { echo "release: no container '$container'" >&2; exit 1; }
jobs=${JOBS:-2}

cmake --preset native >/dev/null
cmake --build build/native --target korvelpack -j "$jobs"
cmake --preset windows >/dev/null
cmake --build build/windows --target KorvelUpdate -j "$jobs"

mkdir -p "$(dirname "$out")"
build/native/tools/pack/korvelpack append build/windows/KorvelUpdate.exe "$container" --out "$out"
build/native/tools/pack/korvelpack info "$out"
echo "release: $out"
