#!/bin/sh
# korvelupdate.exe, the Windows command-line program, under Wine against the
# native device simulator.
#
#   cli_wine.sh SCENARIO korvelupdate.exe NATIVE_TOOLS_DIR PREFIX WORKDIR
#
# Scenarios:
#   summary    --summary of the program with a package appended, run under
#              the name it ships with (korvelupdate.com): what the Linux
#              program shows for the same package, exit 0; the bare program:
#              "NO UPDATE DATA PRESENT!", exit 3
#   tcp        an update over -c=127.0.0.1:PORT (korvel-sim on port 0):
#              exit 0, "Update successful", plain status lines on the pipe,
#              every block verified by the simulator
#   serial     COM5 mapped to a pty of korvel-line, korvel-sim on its other
#              end: --list-ports lists COM5 (the registry's port list), the
#              update ends with exit 0 as over TCP
#   interrupt  Ctrl-C while the program floods COM5 for a device that never
#              answers (SIGINT to the Wine process, which Wine hands to the
#              console control handler as CTRL_C_EVENT): the program says it
#              stops, ends the job and exits 1 well before the wake-up time-out
#   badport    -c=COM9, which does not exist: exit 4 with the reason
#
# Exit 77 (skipped) when Wine or the native tools are missing.
set -u
scenario=$1 exe=$2 tools=$3 prefix=$4 work=$5
abspath() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
exe=$(abspath "$exe") tools=$(abspath "$tools") prefix=$(abspath "$prefix") work=$(abspath "$work")/$scenario
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver || echo "")

[ -n "$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64 2>/dev/null)" ] ||
    { echo "SKIPPED: wine not installed"; exit 77; }
sim=$tools/sim/korvel-sim pack=$tools/pack/korvelpack line=$tools/line/korvel-line
native_cli=$tools/../src/cli/korvelupdate
for t in "$sim" "$pack" "$line" "$native_cli"; do
    [ -x "$t" ] || { echo "SKIPPED: $t not built (build the native tree first)"; exit 77; }
done

rm -rf "$work" && mkdir -p "$work" "$prefix" || exit 1
WINEPREFIX=$prefix
export WINEPREFIX WINEDEBUG=-all
log() { echo "[$scenario] $*"; }
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    rm -f "$WINEPREFIX/dosdevices/com5"
    [ -n "$WINESERVER" ] && "$WINESERVER" -k 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
    log "FAILED: $*"
    for f in "$work"/*.out "$work"/*.err "$work"/*.log; do
        [ -f "$f" ] && { echo "--- $(basename "$f")"; tr -d '\r' <"$f" | tail -30; }
    done
    exit 1
}
# The program's texts without the carriage returns of Windows line ends.
text() { tr -d '\r' <"$work/$1"; }
wait_for_line() {  # wait_for_line FILE PATTERN [SECONDS]: up to 10 s unless given
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt $((${3:-10} * 10)) ] && return 1; sleep 0.1
    done
}
# run NAME PROGRAM ARGS...: runs the program in the work directory, bounded;
# the exit status in $rc.
run() {
    name=$1; shift
    (cd "$work" && exec timeout 180 "$wine_run" "$@") >"$work/$name.out" 2>"$work/$name.err"
    rc=$?
}
expect_rc() { [ "$rc" = "$1" ] || fail "exit status $rc, expected $1"; }
expect_err() { text "$1.err" | grep -qF -- "$2" || fail "no '$2' on stderr"; }
expect_out() { text "$1.out" | grep -qF -- "$2" || fail "no '$2' on stdout"; }

# A package of two small components (8 blocks): a transfer over a 9600 Bd
# line takes seconds.
head -c 6000 /dev/urandom >"$work/tqd.bin"
head -c 2000 /dev/urandom >"$work/wex.bin"
"$pack" create --out "$work/package.qxf" --tqd "$work/tqd.bin" --tqd-version 3.24 \
    --wex "$work/wex.bin" --wex-version 3.24 >/dev/null || fail "korvelpack create"
"$pack" append "$exe" "$work/package.qxf" --out "$work/korvelupdate.exe" >/dev/null || fail "korvelpack append"
"$wine_run" cmd /c exit >/dev/null 2>&1   # makes the prefix on first use

sim_opts="--package $work/package.qxf --once --power-up-ms 300 --linger-ms 500 --block-wait-ms 60000"
sim_opts="$sim_opts --report $work/sim-report.json"
# The simulator's verdict: every block it asked for arrived intact.
expect_verified() {
    wait "$sim_pid"
    [ $? = 0 ] || fail "korvel-sim ended with failure"
    grep -q '"verified": true' "$work/sim-report.json" && ! grep -q '"verified": false' "$work/sim-report.json" ||
        fail "the simulator did not verify every block"
}
expect_update() {  # the outcome of a successful update, on both streams
    expect_rc 0
    expect_out update "Update process terminates successful"
    expect_err update "updating TQD Program (v2)     progress 100%"
    expect_err update "Update successful"
    # Piped: plain lines, no escape sequences of the live status line.
    if text update.err | grep -q "$(printf '\033')"; then fail "escape sequences on a pipe"; fi
}
# COM5 = a pty of korvel-line whose other end waits at $work/dev-tty.
map_com5() {
    "$line" --a pty --link-a "$work/app-tty" --b pty --link-b "$work/dev-tty" --baud 9600 >"$work/line.log" 2>&1 &
    pids="$pids $!"
    wait_for_line "$work/line.log" "B:" || fail "korvel-line did not start"
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -sfn "$(readlink -f "$work/app-tty")" "$WINEPREFIX/dosdevices/com5"
}

case $scenario in
summary)
    # Shipped as korvelupdate.com beside KorvelUpdate.exe.
    cp "$work/korvelupdate.exe" "$work/korvelupdate.com" || fail "copy"
    run summary korvelupdate.com --summary
    expect_rc 0
    "$native_cli" --summary "$work/package.qxf" >"$work/native.txt" 2>/dev/null || fail "the Linux program's summary"
    text summary.out | diff "$work/native.txt" - >"$work/summary.diff" || fail "summary differs: $(cat "$work/summary.diff")"
    expect_out summary "TQD App:    v3.24"
    [ ! -s "$work/summary.err" ] || fail "stderr not empty: $(text summary.err)"
    cp "$exe" "$work/bare.exe" || fail "copy"
    run bare bare.exe --summary
    expect_rc 3
    expect_out bare "NO UPDATE DATA PRESENT!"
    expect_err bare "korvelupdate: the program file carries no package and no package file was named"
    ;;
tcp)
    "$sim" --port 0 $sim_opts >"$work/sim.log" 2>&1 &
    sim_pid=$!
    pids="$pids $sim_pid"
    wait_for_line "$work/sim.log" "listening on" || fail "korvel-sim did not listen"
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -1)
    run update korvelupdate.exe "-c=127.0.0.1:$port"
    expect_err update "korvelupdate: port 127.0.0.1:$port (TCP)"
    expect_update
    expect_verified
    ;;
serial)
    map_com5
    "$sim" --serial "$work/dev-tty" $sim_opts >"$work/sim.log" 2>&1 &
    sim_pid=$!
    pids="$pids $sim_pid"
    # The port list reads the serial device map, which Wine fills from its
    # port table when its session starts.
    "$wine_run" reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$(readlink -f "$work/app-tty")" /f >/dev/null 2>&1
    [ -n "$WINESERVER" ] && { "$WINESERVER" -k 2>/dev/null; "$WINESERVER" -w 2>/dev/null; }
    run ports korvelupdate.exe --list-ports
    expect_rc 0
    text ports.out | grep -qx "COM5" || fail "--list-ports does not list COM5: $(text ports.out | tr '\n' ' ')"
    "$wine_run" reg delete 'HKLM\Software\Wine\Ports' /v COM5 /f >/dev/null 2>&1
    run update korvelupdate.exe -c=COM5
    expect_err update "korvelupdate: port COM5"
    expect_update
    expect_verified
    ;;
interrupt)
    map_com5   # nothing answers on the other end
    (cd "$work" && exec "$wine_run" korvelupdate.exe -c=COM5) >"$work/update.out" 2>"$work/update.err" &
    app=$!
    pids="$pids $app"
    # Wine starts a program slowly on a busy machine.
    wait_for_line "$work/update.err" "power it up" 60 || fail "the program did not start waking the device"
    t0=$(date +%s)
    kill -INT "$app"
    # The job ends at its next line read; the wake-up alone would wait 30 s.
    i=0
    while kill -0 "$app" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 200 ] && fail "still running 20 s after Ctrl-C"
        sleep 0.1
    done
    wait "$app"
    rc=$?
    log "ended $(($(date +%s) - t0)) s after Ctrl-C"
    # 130: interrupted, as SIGINT ends the Linux program.
    expect_rc 130
    expect_err update "korvelupdate: interrupted, stopping the update ..."
    expect_err update "ERROR, update failed !!!"
    ;;
badport)
    rm -f "$WINEPREFIX/dosdevices/com9"
    run update korvelupdate.exe -c=COM9
    expect_rc 4
    expect_err update "can't open port 'COM9' at 9600 Bd"
    expect_err update "korvelupdate: port 'COM9': "
    expect_err update "(korvelupdate --list-ports shows the ports there are)"
    ;;
*) echo "unknown scenario $scenario"; exit 2 ;;
esac
log "ok"
