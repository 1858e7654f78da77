#!/bin/sh
# KorvelUpdate.exe at 100 % and at 150 % display scale (Wine's LogPixels 96
# and 144) on a private Xvfb display: a screenshot of the dialog at each,
# its controls' rectangles grow by the scale, and the longest status text
# fits the status line at both.
#
#   scale.sh KorvelUpdate.exe peek.exe NATIVE_TOOLS_DIR PREFIX ARTEFACTS
#
# PREFIX is the 100 % prefix; the 150 % one is PREFIX-dpi144. Screenshots
# stay in ARTEFACTS/scale/. Exit 77 (skipped) when a tool is missing.
set -u
app_exe=$1 peek_exe=$2 tools=$3 prefix=$4 artefacts=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/gui_env.sh"
abspath() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
app_exe=$(abspath "$app_exe") peek_exe=$(abspath "$peek_exe") tools=$(abspath "$tools")
prefix=$(abspath "$prefix") artefacts=$(abspath "$artefacts")

gui_require_tools wine xvfb xdotool imagemagick || exit 77
pack=$tools/pack/korvelpack
[ -x "$pack" ] || { gui_skip "$pack not built (build the native tree's tools first)"; exit 77; }

work=$artefacts/scale
rm -rf "$work" && mkdir -p "$work" || exit 1
log() { echo "[scale] $*"; }
peek() { "$KORVEL_WINE" "$peek_exe" "$@" 2>/dev/null | tr -d '\r'; }
fail() { log "FAILED: $*"; [ -n "${DISPLAY:-}" ] && import -window root "$work/failure-moment.png" 2>/dev/null; exit 1; }
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "${WINEPREFIX:-}" ] && "$KORVEL_WINESERVER" -k 2>/dev/null
    gui_stop_display
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The program with a package, so the text area shows the summary.
head -c 6000 /dev/urandom >"$work/tqd.bin"
head -c 2000 /dev/urandom >"$work/wex.bin"
"$pack" create --out "$work/package.qxf" --tqd "$work/tqd.bin" --tqd-version 3.24 \
    --wex "$work/wex.bin" --wex-version 3.24 >/dev/null || fail "korvelpack create"
"$pack" append "$app_exe" "$work/package.qxf" --out "$work/KorvelUpdate.exe" >/dev/null || fail "korvelpack append"

# Room for the dialog at 150 %.
gui_start_display 1600x1200 || fail "Xvfb"
longest="   Connect KORVEL ZMS or KORVEL TQD to PC and power it up, please.   "

# show DPI PREFIX_DIR [gui_prefix options]: runs the program at that scale,
# keeps its screenshot and layout (layout-DPI.txt).
show() {
    dpi=$1 dir=$2; shift 2
    gui_prefix "$dir" "$@" || fail "wine prefix for $dpi dpi"
    (cd "$work" && exec "$KORVEL_WINE" KorvelUpdate.exe) >"$work/app-$dpi.log" 2>&1 &
    app_pid=$!
    win="" i=0
    while [ -z "$win" ]; do
        i=$((i + 1)); [ $i -gt 120 ] && fail "no KorvelUpdate window at $dpi dpi"
        sleep 0.5
        win=$(xdotool search --onlyvisible --name '^KorvelUpdate$' 2>/dev/null | head -1)
    done
    i=0
    until peek state | grep -q "^text=.*U P D A T E"; do
        i=$((i + 1)); [ $i -gt 60 ] && fail "no package summary at $dpi dpi"
        sleep 0.5
    done
    peek layout >"$work/layout-$dpi.txt"
    peek fit "$longest" >>"$work/layout-$dpi.txt"
    grep -q "^dpi=$dpi$" "$work/layout-$dpi.txt" || fail "the display runs at $(sed -n 's/^dpi=//p' "$work/layout-$dpi.txt") dpi, not $dpi"
    end=$(sed -n 's/^status_end=//p' "$work/layout-$dpi.txt") width=$(sed -n 's/^status_width=//p' "$work/layout-$dpi.txt")
    [ -n "$end" ] && [ "$end" -gt 0 ] && [ "$end" -le "$width" ] ||
        fail "at $dpi dpi the status text ends at ${end:-?} in a line ${width:-?} wide"
    sleep 0.5
    import -window "$win" "$work/dialog-$dpi.png" 2>/dev/null || fail "no screenshot"
    log "$dpi dpi: $(grep '^client=' "$work/layout-$dpi.txt"), status text ends at $end of $width"
    peek close >/dev/null
    i=0
    while kill -0 "$app_pid" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 300 ] && fail "the program did not end at $dpi dpi"
        sleep 0.1
    done
    app_pid=""
    "$KORVEL_WINESERVER" -k 2>/dev/null
    "$KORVEL_WINESERVER" -w 2>/dev/null
}
show 96 "$prefix"
show 144 "$prefix-dpi144" --dpi 144

# The dialog grows by the display's scale (dialog units become pixels
# through the font's size, which rounds: 1.5 within 5 %), and every control
# grows with it (within 2 pixels of the dialog's own factor). The closed
# drop-down's height follows its font, not the template: its bottom is left
# out.
paste -d' ' "$work/layout-96.txt" "$work/layout-144.txt" | grep -E '^(client|rect_)' |
    awk -F'[ =,]' '
    $1 == "client" {
        rx = $5 / $2; ry = $6 / $3
        if (rx < 1.425 || rx > 1.575 || ry < 1.425 || ry > 1.575) {
            printf "dialog %sx%s at 100 %%, %sx%s at 150 %%\n", $2, $3, $5, $6; bad = 1
        }
        next
    }
    {
        for (i = 2; i <= 5; i++) {
            if ($1 == "rect_1000" && i == 5) continue
            a = $i; b = $(i + 5); want = a * (i % 2 == 0 ? rx : ry)
            if (b < want - 2 || b > want + 2) {
                printf "%s: %s at 100 %%, %s at 150 %% (expected about %d)\n", $1, a, b, want; bad = 1
            }
        }
    } END { exit bad }' >"$work/scale-mismatches.txt" ||
    fail "the dialog does not scale: $(cat "$work/scale-mismatches.txt")"
log "dialog and controls scale by $(awk -F'[=,]' '/^client/ { print $2 }' "$work/layout-144.txt")/$(awk -F'[=,]' '/^client/ { print $2 }' "$work/layout-96.txt"); screenshots in $work"
exit 0
