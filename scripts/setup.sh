#!/bin/sh
# Installs everything the build, the tests, the benchmarks and the demo need
# on a fresh Debian 12 machine. Safe to run again: apt-get skips what is there.
set -eu

# One line per use:
#   native, sanitizer and fuzz trees (clang's runtimes); GoogleTest, built
#     from source in each tree;
#   the Windows tree;
#   the dialog under Wine on a private X display: key presses, screenshots,
#     the monospaced fonts the text area is mapped to;
#   serial lines for the Wine tests, the peers of bench/compare.sh, the layer
#     check, the man page check and the benchmark scripts;
#   the Debian package (dpkg-shlibdeps), the man pages and the install test.
PACKAGES="
  cmake ninja-build g++ clang libclang-rt-14-dev googletest
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 xvfb xdotool imagemagick fonts-dejavu-core fonts-liberation
  socat lrzsz python3
  dpkg-dev groff-base man-db gzip
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
fi
echo "setup: all packages present"
