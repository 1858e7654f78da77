#!/bin/sh
# Builds the released KorvelUpdate.exe: the Windows program with an update
# package appended, so the firmware travels inside the one file; beside it
# the command-line program korvelupdate.com with the same package (the
# console build, korvelupdate.exe, under a name that differs from
# KorvelUpdate.exe in more than letter case, which Windows ignores).
#
#   scripts/release.sh CONTAINER [OUT]
#       CONTAINER  an update container (from "korvelpack create")
#       OUT        the program to write (default out/KorvelUpdate.exe);
#                  korvelupdate.com goes into the same directory
#
# Builds what it needs in the usual trees: korvelpack in build/native, the
# programs in build/windows (MinGW-w64 cross build). Then appends the
# container and shows what the new files carry.
#
# CONTAINER and OUT are taken relative to the directory the script is called
# from; the default OUT lies in the repository.
set -eu
[ $# -ge 1 ] || { sed -n '2,18p' "$0"; exit 64; }
# Resolved before the script moves to the repository's root.
absolute() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s/%s\n' "$PWD" "$1" ;; esac; }
container=$(absolute "$1")
out=""
[ $# -ge 2 ] && out=$(absolute "$2")
cd "$(dirname "$0")/.."
out=${out:-$PWD/out/KorvelUpdate.exe}
[ -f "$container" ] || { echo "release: no container '$1'" >&2; exit 1; }
jobs=${JOBS:-2}

cmake --preset native >/dev/null
cmake --build build/native --target korvelpack -j "$jobs"
cmake --preset windows >/dev/null
cmake --build build/windows --target KorvelUpdate korvelupdate -j "$jobs"

mkdir -p "$(dirname "$out")"
cli=$(dirname "$out")/korvelupdate.com
build/native/tools/pack/korvelpack append build/windows/KorvelUpdate.exe "$container" --out "$out"
build/native/tools/pack/korvelpack append build/windows/src/cli/korvelupdate.exe "$container" --out "$cli"
build/native/tools/pack/korvelpack info "$out"
echo "release: $out"
echo "release: $cli"
