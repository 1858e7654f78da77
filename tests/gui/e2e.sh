#!/bin/sh
# End-to-end runs of KorvelUpdate.exe under Wine on a private Xvfb display,
# against the device simulator; screenshots at the moments that matter, and
# checks of their pixels and of the controls' texts.
#
#   e2e.sh SCENARIO KorvelUpdate.exe peek.exe NATIVE_TOOLS_DIR PREFIX ARTEFACTS [port_list_tests.exe]
#
# Scenarios:
#   serial   COM5 = a pty of korvel-line (9600 Bd) to korvel-sim (and -l, the
#            traffic trace): summary
#            (text area cyan), mid-transfer (progress bar, yellow status),
#            success (green text area and status, bar hidden)
#   tcp      -c=127.0.0.1:PORT through a paced line to the simulator
#   failed   the simulator drops the link mid-transfer: red text area,
#            "ERROR, update failed !!!"
#   badport  -c=COM9, which does not exist: one "can't open port" box per
#            Update, no progress bar, the dialog stays usable
#   close    the dialog closed mid-transfer: the program ends (bounded)
#   usage    -?: the usage box once, no dialog, the program ends after it
#   corrupt  a damaged package appended: "NO UPDATE DATA PRESENT!", red text
#            area; Update sends nothing to the device
#
# Screenshots stay in ARTEFACTS/SCENARIO/. Exit 77 (skipped) when Wine,
# Xvfb, xdotool, ImageMagick or the native tools are missing.
set -u
scenario=$1 app_exe=$2 peek_exe=$3 tools=$4 prefix=$5 artefacts=$6 portlist_exe=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/gui_env.sh"
abspath() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
app_exe=$(abspath "$app_exe") peek_exe=$(abspath "$peek_exe") tools=$(abspath "$tools")
[ -n "$portlist_exe" ] && portlist_exe=$(abspath "$portlist_exe")
prefix=$(abspath "$prefix") artefacts=$(abspath "$artefacts")

gui_require_tools wine xvfb xdotool imagemagick || exit 77
sim=$tools/sim/korvel-sim pack=$tools/pack/korvelpack line=$tools/line/korvel-line
for t in "$sim" "$pack" "$line"; do
    [ -x "$t" ] || { gui_skip "$t not built (build the native tree's tools first)"; exit 77; }
done
[ -f "$app_exe" ] && [ -f "$peek_exe" ] || { echo "missing $app_exe or $peek_exe"; exit 1; }

work=$artefacts/$scenario
rm -rf "$work" && mkdir -p "$work" || exit 1
log() { echo "[$scenario] $*"; }
peek() { "$KORVEL_WINE" "$peek_exe" "$@" 2>/dev/null | tr -d '\r'; }
shot() { [ -n "${DISPLAY:-}" ] && import -window root "$work/$1.png" 2>/dev/null; }
fail() {
    log "FAILED: $*"
    if [ -n "${DISPLAY:-}" ]; then
        peek state >"$work/final-state.txt" 2>&1
        shot failure-moment
        sed 's/^/    /' "$work/final-state.txt"
    fi
    exit 1
}

pids=""
mapped_com5=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    [ -n "$mapped_com5" ] &&
        "$KORVEL_WINE" reg delete 'HKLM\Software\Wine\Ports' /v COM5 /f >/dev/null 2>&1
    [ -n "${WINEPREFIX:-}" ] && "$KORVEL_WINESERVER" -k 2>/dev/null
    rm -f "${WINEPREFIX:-/nonexistent}/dosdevices/com5"
    gui_stop_display
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- the package: two small components (8 blocks), so a paced transfer
# takes seconds, not minutes.
head -c 6000 /dev/urandom >"$work/tqd.bin"
head -c 2000 /dev/urandom >"$work/wex.bin"
"$pack" create --out "$work/package.qxf" --tqd "$work/tqd.bin" --tqd-version 3.24 \
    --wex "$work/wex.bin" --wex-version 3.24 >/dev/null || fail "korvelpack create"
if [ "$scenario" = corrupt ]; then
    # A block whose QXF2 payload has 97 records instead of 256: the reader
    # must refuse it.
    cp "$app_exe" "$work/KorvelUpdate.exe"
    python3 - "$work/KorvelUpdate.exe" "$work/package.qxf" <<'PY' || fail "corrupt package"
import struct, sys
exe, pkg = sys.argv[1], sys.argv[2]
payload = open(pkg, 'rb').read()[:1024 + 100000]
d = len(payload) + 26
block = b'KVBL' + struct.pack('<I', d - 8) + b'QXF2' + struct.pack('<HI', 1, len(payload)) + payload
block += b'-LEN' + struct.pack('<I', d)
open(exe, 'ab').write(block)
PY
else
    "$pack" append "$app_exe" "$work/package.qxf" --out "$work/KorvelUpdate.exe" >/dev/null || fail "korvelpack append"
fi

gui_start_display || fail "Xvfb"
gui_prefix "$prefix" || fail "wine prefix"
log "display $DISPLAY, prefix $WINEPREFIX"

# value KEY STATEFILE
value() { sed -n "s/^$1=//p" "$2" | head -1; }

# The device side.
port=""
st=$work/state.txt
wait_for_line() {  # wait_for_line FILE PATTERN
    i=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 100 ] && return 1; sleep 0.1
    done
}
# COM5 = the pty: Wine's port map, which also puts COM5 into the serial
# device map that the port discovery reads (taken up when the Wine session
# starts again).
map_com5() {
    tty=$(readlink -f "$1")
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -sfn "$tty" "$WINEPREFIX/dosdevices/com5"
    "$KORVEL_WINE" reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$tty" /f >/dev/null 2>&1
    mapped_com5=1
    "$KORVEL_WINESERVER" -k 2>/dev/null
    "$KORVEL_WINESERVER" -w 2>/dev/null
    if [ -n "$portlist_exe" ]; then
        # The real registry reader finds the mapped port.
        KORVEL_EXPECT_COM=COM5 "$KORVEL_WINE" "$portlist_exe" --gtest_filter='SystemRegistry.*' \
            >"$work/port-list.txt" 2>&1 || fail "port discovery does not list COM5: $(grep -i com "$work/port-list.txt")"
        log "port discovery lists:$(grep '^  COM' "$work/port-list.txt" | tr -s ' ' | tr '\n' ';')"
    fi
}
# A block is asked for again only after a long silence: a program slowed
# down by a busy machine must not be sent a request twice.
sim_opts="--package $work/package.qxf --once --power-up-ms 300 --linger-ms 500 --block-wait-ms 60000"
sim_opts="$sim_opts --report $work/sim-report.json"
case $scenario in
serial | failed | close)
    "$line" --a pty --link-a "$work/app-tty" --b pty --link-b "$work/dev-tty" --baud 9600 \
        >"$work/line.log" 2>&1 &
    pids="$pids $!"
    wait_for_line "$work/line.log" "B:" || fail "korvel-line did not start"
    fault=""
    # After six of the eight blocks: a transfer long enough to be seen on a loaded machine.
    [ "$scenario" = failed ] && fault="--fault drop=6"
    "$sim" --serial "$work/dev-tty" $sim_opts $fault >"$work/sim.log" 2>&1 &
    pids="$pids $!"
    map_com5 "$work/app-tty"
    port=COM5
    ;;
tcp)
    "$sim" --port 0 $sim_opts >"$work/sim.log" 2>&1 &
    pids="$pids $!"
    wait_for_line "$work/sim.log" "listening on" || fail "korvel-sim did not listen"
    simport=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -1)
    "$line" --a tcp-listen:0 --b "tcp:127.0.0.1:$simport" --baud 9600 >"$work/line.log" 2>&1 &
    pids="$pids $!"
    wait_for_line "$work/line.log" "listening on" || fail "korvel-line did not listen"
    lineport=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/line.log" | head -1)
    port=127.0.0.1:$lineport
    ;;
badport)
    rm -f "$WINEPREFIX/dosdevices/com9"
    port=COM9
    ;;
corrupt)
    # Whatever the program sends to COM5 lands in a file.
    socat -u "PTY,link=$work/app-tty,raw,echo=0" "CREATE:$work/device-received.bin" 2>"$work/socat.log" &
    pids="$pids $!"
    i=0; while [ ! -e "$work/app-tty" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    map_com5 "$work/app-tty"
    port=COM5
    ;;
usage) ;;
*) echo "unknown scenario $scenario"; exit 2 ;;
esac

# wait_state SECONDS SHELL-CONDITION: polls peek until the condition (on
# $st, the state file) holds.
wait_state() {
    end=$(($(date +%s) + $1))
    while :; do
        peek state >"$st"
        if eval "$2"; then return 0; fi
        [ "$(date +%s)" -ge "$end" ] && return 1
        sleep 0.3
    done
}
# Enter goes to the dialog's focus (the drop-down) and presses the default
# button. (No windowfocus: without a window manager it leaves Wine deaf to
# the mouse once a message box has come and gone.)
# --- the program.
case $scenario in
usage) args="-?" ;;
serial) args="-c=$port -l=traffic.log" ;;  # with a traffic trace
*) args="-c=$port" ;;
esac
(cd "$work" && exec "$KORVEL_WINE" KorvelUpdate.exe $args) >"$work/app.log" 2>&1 &
app_pid=$!
pids="$pids $app_pid"

if [ "$scenario" = usage ]; then
    # The usage box, once; no dialog; the program ends when it is closed.
    wait_state 30 '[ "$(value boxes "$st")" -ge 1 ]' || fail "no usage box"
    sleep 2
    peek state >"$st"
    shot 1-usage
    [ "$(value boxes "$st")" = 1 ] || fail "$(value boxes "$st") boxes"
    [ "$(value dialog "$st")" = 0 ] || fail "the main dialog opened"
    grep -q '^box=KorvelUpdate|\\n\\ncommand line:\\n  korvelupdate \[-options\] filename' "$st" ||
        fail "box text: $(grep '^box=' "$st")"
    peek press-ok "command line:" >/dev/null || fail "could not close the usage box"
    i=0
    while kill -0 "$app_pid" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 100 ] && fail "the program did not end after the usage box"
        sleep 0.1
    done
    log "usage box shown once, program ended"
    exit 0
fi
win=""
i=0
while [ -z "$win" ]; do
    i=$((i + 1)); [ $i -gt 120 ] && fail "no KorvelUpdate window"
    sleep 0.5
    win=$(xdotool search --onlyvisible --name '^KorvelUpdate$' 2>/dev/null | head -1)
done
eval "$(xdotool getwindowgeometry --shell "$win")"
log "window $win at $X,$Y size ${WIDTH}x$HEIGHT"

# Screen point of a dialog-unit position (the X window is the dialog's
# client area: there is no window manager to add a frame).
px() { echo $((X + $1 * WIDTH / 300)); }
py() { echo $((Y + $1 * HEIGHT / 262)); }
# rgb FILE DLU_X DLU_Y -> "r,g,b"
rgb() {
    convert "$1" -format "%[fx:int(255*p{$(px "$2"),$(py "$3")}.r+.5)],%[fx:int(255*p{$(px "$2"),$(py "$3")}.g+.5)],%[fx:int(255*p{$(px "$2"),$(py "$3")}.b+.5)]" info:
}
# Sample points: inside the text area near its lower right corner (no text
# there), in the status line's first (blank) character cell, and the
# dialog background above the text area.
text_area() { rgb "$1" 289 218; }
status_cell() { rgb "$1" 10 248; }
background() { rgb "$1" 150 36; }
# Number of colours inside the progress bar's rectangle: 1 when hidden.
bar_colours() {
    convert "$1" -crop "$(($(px 259) - $(px 0)))x$(($(py 11) - $(py 0)))+$(px 20)+$(py 227)" +repage \
        -unique-colors -format '%w' info:
}
CYAN=0,255,255 GREEN=0,255,0 YELLOW=255,255,0 RED=255,0,0
expect_colour() {  # expect_colour WHAT ACTUAL EXPECTED
    [ "$2" = "$3" ] || fail "$1 is $2, expected $3"
    log "$1 $2 ok"
}
press_update() { xdotool key --window "$win" Return; }

# --- 1. the package summary.
if [ "$scenario" = corrupt ]; then
    wait_state 30 'grep -q "NO UPDATE DATA PRESENT!" "$st"' || fail "no failure text for the damaged package"
    sleep 0.5; shot 1-no-package
    expect_colour "text area" "$(text_area "$work/1-no-package.png")" $RED
else
    wait_state 30 'grep -q "^text=.*U P D A T E" "$st"' || fail "no package summary"
    sleep 0.5; shot 1-summary
    expect_colour "text area" "$(text_area "$work/1-summary.png")" $CYAN
    [ "$(bar_colours "$work/1-summary.png")" = 1 ] || fail "progress bar visible before the update"
fi
face=$(background "$work/1-"*.png)
log "button face $face"

press_update

case $scenario in
serial | tcp | failed | close)
    # --- 2. mid-transfer: the bar shows and the status line is yellow.
    # (The bar also counts down the wake-up time before the transfer: the
    # status text tells the two apart.)
    end=$(($(date +%s) + 90))
    while :; do
        peek state >"$st"
        if value status "$st" | grep -q "updating .* progress"; then
            shot 2-mid-transfer
            peek state >"$st.after"
            if value status "$st.after" | grep -q "updating .* progress" &&
                [ "$(bar_colours "$work/2-mid-transfer.png")" -gt 1 ] &&
                [ "$(status_cell "$work/2-mid-transfer.png")" = $YELLOW ]; then break; fi
        fi
        [ "$(date +%s)" -ge "$end" ] && fail "never saw the transfer with progress bar and yellow status line"
        sleep 0.2
    done
    log "mid-transfer: progress bar shown, status yellow: $(value status "$st.after")"
    expect_colour "text area during the transfer" "$(text_area "$work/2-mid-transfer.png")" "$face"
    ;;
esac

case $scenario in
close)
    # Closing in the middle of a transfer: the worker is stopped (bounded)
    # and the process ends.
    peek close >/dev/null || fail "no dialog to close"
    i=0
    while kill -0 "$app_pid" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 300 ] && fail "the program still runs 30 s after closing"
        sleep 0.1
    done
    log "closed during the transfer; the program ended after about $((i / 10)) s"
    ;;
serial | tcp)
    wait_state 120 '[ "$(value status "$st")" = "   Update successful   " ]' || fail "no success: $(value status "$st")"
    # The status comes by message at once; the bar follows on a later 100 ms
    # timer tick, which a busy machine may deliver late.
    wait_state 30 '[ "$(value progress_visible "$st")" = 0 ]' || fail "progress bar control still visible"
    sleep 0.5; shot 3-success
    expect_colour "text area" "$(text_area "$work/3-success.png")" $GREEN
    expect_colour "status line" "$(status_cell "$work/3-success.png")" $GREEN
    [ "$(bar_colours "$work/3-success.png")" = 1 ] || fail "progress bar still visible after the update"
    if [ "$scenario" = serial ]; then
        [ -s "$work/traffic.log" ] || fail "no traffic trace from -l"
        log "traffic trace: $(wc -l <"$work/traffic.log") lines"
    fi
    ;;
failed)
    wait_state 120 '[ "$(value status "$st")" = "   ERROR, update failed !!!   " ]' || fail "no failure: $(value status "$st")"
    # The failure status flashes (400 ms per phase): it must be seen in both
    # phases, red and button face.
    end=$(($(date +%s) + 30)) n=0 seen_red="" seen_face=""
    while [ -z "$seen_red" ] || [ -z "$seen_face" ]; do
        [ "$(date +%s)" -ge "$end" ] && fail "status line not seen blinking (red frame: ${seen_red:-none}, button-face frame: ${seen_face:-none})"
        n=$((n + 1)); shot "3-failed-$n"
        case $(status_cell "$work/3-failed-$n.png") in
        "$RED") [ -z "$seen_red" ] && seen_red=3-failed-$n ;;
        "$face") [ -z "$seen_face" ] && seen_face=3-failed-$n ;;
        *) rm -f "$work/3-failed-$n.png" ;;  # caught in the middle of a repaint
        esac
        sleep 0.15
    done
    # Keep the two frames that show it; drop the rest.
    for f in "$work"/3-failed-*.png; do
        case $f in */"$seen_red".png | */"$seen_face".png) ;; *) rm -f "$f" ;; esac
    done
    mv "$work/$seen_red.png" "$work/3-failed.png" && mv "$work/$seen_face.png" "$work/3-failed-face-phase.png"
    log "status line blinks: red and button face"
    expect_colour "text area" "$(text_area "$work/3-failed.png")" $RED
    [ "$(bar_colours "$work/3-failed.png")" = 1 ] || fail "progress bar still visible after the failure"
    ;;
badport)
    for round in 1 2; do
        wait_state 20 '[ "$(value boxes "$st")" -ge 1 ]' || fail "no message box"
        sleep 2  # a second box would be up by now
        peek state >"$st"
        [ "$(value boxes "$st")" = 1 ] || fail "$(value boxes "$st") boxes instead of one"
        grep -q "^box=KorvelUpdate|can't open port 'COM9' at 9600 Bd$" "$st" || fail "box text: $(grep '^box=' "$st")"
        shot "2-cant-open-port-$round"
        [ "$(bar_colours "$work/2-cant-open-port-$round.png")" = 1 ] || fail "progress bar shown"
        peek press-ok "can't open port" >/dev/null || fail "could not close the box"
        # (Wine hands the foreground back to the dialog a moment after the
        # box has gone; input sent before that is lost.)
        wait_state 15 '[ "$(value boxes "$st")" = 0 ] && [ "$(value foreground "$st")" = 1 ]' ||
            fail "box stays open or the dialog does not come back to the front"
        [ "$(value responsive "$st")" = 1 ] || fail "dialog does not answer"
        [ "$(value progress_visible "$st")" = 0 ] || fail "progress bar visible"
        log "round $round: one box, closed, dialog answers"
        # Still usable: a click on Update tries again.
        [ $round = 1 ] && xdotool mousemove "$(px 247)" "$(py 21)" click 1
    done
    shot 3-after-boxes
    ;;
corrupt)
    # The update job refuses at once, without opening the port.
    wait_state 30 '[ "$(value status "$st")" = "   ERROR, update failed !!!   " ]' ||
        fail "Update did not fail: $(value status "$st")"
    sleep 1
    shot 2-after-update
    peek state >"$st"
    [ "$(value boxes "$st")" = 0 ] || fail "unexpected box: $(grep '^box=' "$st")"
    expect_colour "text area after Update" "$(text_area "$work/2-after-update.png")" $RED
    [ -s "$work/device-received.bin" ] && fail "Update sent $(wc -c <"$work/device-received.bin") bytes to the device"
    log "nothing reached the device"
    ;;
esac

log "status line: $(value status "$st")"
log "passed; screenshots in $work"
exit 0
