#!/bin/sh
# Runs a Windows program of the build under Wine on a private Xvfb display,
# in the GUI tests' own Wine prefix (made on first use).
#   with_display.sh [--plain-fonts] [--dpi N] PREFIX program.exe [args...]
# (the options choose how the prefix is made, see gui_prefix in gui_env.sh)
# Exit 77 (skipped) when Wine or Xvfb is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
opts=""
while :; do
    case $1 in
    --plain-fonts) opts="$opts $1"; shift ;;
    --dpi) opts="$opts $1 $2"; shift 2 ;;
    *) break ;;
    esac
done
prefix=$1; shift
. "$here/gui_env.sh"
gui_require_tools wine xvfb || exit 77
# Room for the dialog at 150 %.
gui_start_display 1600x1200 || exit 1
trap gui_stop_display EXIT INT TERM
# shellcheck disable=SC2086
gui_prefix "$prefix" $opts || exit 1
"$KORVEL_WINE" "$@"
rc=$?
"$KORVEL_WINESERVER" -k 2>/dev/null
exit $rc
