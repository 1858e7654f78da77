# Shell helpers of the GUI tests: tools, a private X display, the Wine
# prefix. Sourced, not run.

KORVEL_WINE=${KORVEL_WINE:-/usr/lib/wine/wine64}
[ -x "$KORVEL_WINE" ] || KORVEL_WINE=$(command -v wine64 || command -v wine || echo "")
KORVEL_WINESERVER=${KORVEL_WINESERVER:-/usr/lib/wine/wineserver64}
[ -x "$KORVEL_WINESERVER" ] || KORVEL_WINESERVER=$(command -v wineserver || echo "")
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="

gui_skip() { echo "SKIPPED: $*"; }

# gui_require_tools NAME...: each of wine xvfb xdotool imagemagick socat.
gui_require_tools() {
    for t in "$@"; do
        case $t in
        wine) [ -n "$KORVEL_WINE" ] && [ -x "$KORVEL_WINE" ] || { gui_skip "wine not installed"; return 1; } ;;
        xvfb) command -v Xvfb >/dev/null || { gui_skip "Xvfb not installed (package xvfb)"; return 1; } ;;
        xdotool) command -v xdotool >/dev/null || { gui_skip "xdotool not installed"; return 1; } ;;
        imagemagick) command -v import >/dev/null && command -v convert >/dev/null ||
            { gui_skip "ImageMagick not installed"; return 1; } ;;
        socat) command -v socat >/dev/null || { gui_skip "socat not installed"; return 1; } ;;
        esac
    done
}

# gui_prefix DIR [--plain-fonts] [--dpi N]: a Wine prefix of the GUI tests,
# made once. By default "Courier" (the dialog's font) is mapped to a
# monospaced TrueType face when one is installed, the way a user would set
# it up; --plain-fonts leaves every font as Wine has it (no replacement), to
# show what the program asks for on its own. --dpi N sets the display's
# scale (LogPixels: 96 is 100 %, 144 is 150 %).
gui_prefix() {
    _dir=$1; shift
    _plain=0 _dpi=96
    while [ $# -gt 0 ]; do
        case $1 in
        --plain-fonts) _plain=1 ;;
        --dpi) _dpi=$2; shift ;;
        *) echo "gui_prefix: unknown option $1"; return 1 ;;
        esac
        shift
    done
    mkdir -p "$_dir" || return 1
    WINEPREFIX=$(cd "$_dir" && pwd)
    export WINEPREFIX
    if [ ! -f "$WINEPREFIX/.korvel-ready" ]; then
        "$KORVEL_WINE" wineboot -i >"$WINEPREFIX.wineboot.log" 2>&1 ||
            { echo "wineboot failed:"; tail -5 "$WINEPREFIX.wineboot.log"; return 1; }
        if [ $_plain = 0 ]; then
            mono=$(gui_monospaced_face)
            if [ -n "$mono" ]; then
                "$KORVEL_WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
                    /v Courier /d "$mono" /f >/dev/null 2>&1
            else
                echo "note: no Liberation Mono or DejaVu Sans Mono (fonts-liberation, fonts-dejavu-core);" \
                    "the text area's columns may not line up"
            fi
        fi
        if [ "$_dpi" != 96 ]; then
            # Where the display's scale is kept (read when the session starts).
            "$KORVEL_WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$_dpi" /f \
                >/dev/null 2>&1 || { echo "could not set LogPixels"; return 1; }
            "$KORVEL_WINE" reg add 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts' \
                /v LogPixels /t REG_DWORD /d "$_dpi" /f >/dev/null 2>&1
        fi
        "$KORVEL_WINESERVER" -w 2>/dev/null
        touch "$WINEPREFIX/.korvel-ready"
    fi
}

# The first monospaced TrueType face installed for "Courier" to stand for.
gui_monospaced_face() {
    for pair in "LiberationMono-Regular.ttf:Liberation Mono" "DejaVuSansMono.ttf:DejaVu Sans Mono"; do
        if [ -n "$(find /usr/share/fonts /usr/local/share/fonts -name "${pair%%:*}" 2>/dev/null | head -1)" ]; then
            echo "${pair#*:}"
            return
        fi
    done
}

# gui_start_display [WxH]: a private Xvfb (1024x768 unless given); sets
# DISPLAY and GUI_XVFB_PID.
gui_start_display() {
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 ${1:-1024x768}x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    GUI_XVFB_PID=$!
    read -r n <"$fifo" || n=""
    rm -f "$fifo"
    if [ -z "$n" ]; then
        echo "Xvfb did not start"
        return 1
    fi
    export DISPLAY=:$n
}

gui_stop_display() {
    [ -n "${GUI_XVFB_PID:-}" ] && kill "$GUI_XVFB_PID" 2>/dev/null
    GUI_XVFB_PID=""
}
