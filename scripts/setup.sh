#!/bin/sh
# Installs everything the build, the tests and the demo need on a fresh
# Debian 12 machine. Safe to run again: apt-get skips what is there.
set -eu

PACKAGES="
  cmake ninja-build g++ clang libclang-rt-14-dev
  googletest libgtest-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 xvfb xdotool imagemagick x11-utils fonts-dejavu-core fonts-liberation
  socat lrzsz valgrind procps psmisc python3 jq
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
