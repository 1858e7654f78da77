# Sourced by the benchmark scripts, after they have set ROOT (the
# repository) and BUILD (a build tree): builds the programs they run when
# one is missing, names them, and gives a work folder that is removed, with
# every process started into PIDS ended, when the script exits.
# Usage: . "$ROOT/bench/programs.sh" NAME   (the work folder is $TMPDIR/NAME.XXXXXX)
if [ ! -x "$BUILD/src/cli/korvelupdate" ] || [ ! -x "$BUILD/tools/sim/korvel-sim" ] ||
   [ ! -x "$BUILD/tools/line/korvel-line" ] || [ ! -x "$BUILD/tools/pack/korvelpack" ]; then
  [ -f "$BUILD/CMakeCache.txt" ] || (cd "$ROOT" && cmake --preset native >/dev/null)
  cmake --build "$BUILD" --target korvelupdate korvel-sim korvel-line korvelpack
fi
UPDATE=$BUILD/src/cli/korvelupdate SIM=$BUILD/tools/sim/korvel-sim
LINE=$BUILD/tools/line/korvel-line PACK=$BUILD/tools/pack/korvelpack

WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
