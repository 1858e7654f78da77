#!/bin/sh
# Runs the Windows channel tests under Wine with a real serial line: socat
# makes a pty whose other side it offers on a loopback TCP port, the pty is
# mapped as COM5 in the Wine prefix, and the tests reach the line's far side
# through that TCP port.
# Usage: run_wine_serial.sh <wine-run> <channel_tests.exe> [gtest args]
set -eu
WINE_RUN=$1; EXE=$2; shift 2
: "${WINEPREFIX:=${KORVEL_WINEPREFIX:-$HOME/.korvel-wine}}"
export WINEPREFIX
COM=${KORVEL_TEST_COM:-COM5}
DIR=$(mktemp -d)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
socat "PTY,link=$DIR/tty,raw,echo=0" "TCP-LISTEN:$PORT,bind=127.0.0.1,reuseaddr" &
SOCAT=$!
trap 'kill $SOCAT 2>/dev/null; rm -f "$WINEPREFIX/dosdevices/$(echo $COM | tr A-Z a-z)"; rm -rf "$DIR"' EXIT
i=0; while [ ! -e "$DIR/tty" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
"$WINE_RUN" cmd /c exit >/dev/null 2>&1 || true   # makes the prefix on first use
mkdir -p "$WINEPREFIX/dosdevices"
ln -sfn "$(readlink -f "$DIR/tty")" "$WINEPREFIX/dosdevices/$(echo $COM | tr A-Z a-z)"
KORVEL_TEST_COM=$COM KORVEL_TEST_COM_PEER=$PORT "$WINE_RUN" "$EXE" "$@"
