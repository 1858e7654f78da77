#!/bin/sh
# Runs a Windows program of the build under Wine on a private Xvfb display,
# in the GUI tests' own Wine prefix (made on first use).
#   with_display.sh PREFIX program.exe [args...]
# Exit 77 (skipped) when Wine or Xvfb is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1; shift
. "$here/gui_env.sh"
gui_require_tools wine xvfb || exit 77
gui_start_display || exit 1
trap gui_stop_display EXIT INT TERM
gui_prefix "$prefix" || exit 1
"$KORVEL_WINE" "$@"
rc=$?
"$KORVEL_WINESERVER" -k 2>/dev/null
exit $rc
