#!/bin/bash
# Shows a whole update without hardware: builds the native tree if needed,
# makes a loft-clock and club-station package from made-up firmware images,
# appends it to a copy of korvelupdate, starts korvel-sim as a club station
# with a loft clock behind it on loopback TCP, and runs the update against
# it. The club station already runs the package's ZMS program, so it is
# switched to relay and the loft clock behind it is updated. Ends with the
# simulator's report, which checks every block byte for byte.
# Usage: scripts/demo.sh        (DEMO_TIMEOUT=seconds bounds the update, default 180)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${DEMO_BUILD:-$ROOT/build/native}
TIMEOUT=${DEMO_TIMEOUT:-180}

scripts/setup.sh

if [ ! -x "$BUILD/src/cli/korvelupdate" ] || [ ! -x "$BUILD/tools/sim/korvel-sim" ] ||
   [ ! -x "$BUILD/tools/pack/korvelpack" ]; then
  echo "demo: building the native tree (this takes a few minutes the first time)"
  cmake --preset native >/dev/null
  cmake --build "$BUILD" --target korvelupdate korvel-sim korvelpack
fi
UPDATE=$BUILD/src/cli/korvelupdate
SIM=$BUILD/tools/sim/korvel-sim
PACK=$BUILD/tools/pack/korvelpack

WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvel-demo.XXXXXX")
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Made-up firmware images, the same on every run.
image() {  # image FILE SIZE SEED
  python3 -c "import sys,random; r=random.Random($3); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range($2)))" >"$1"
}
image "$WORK/tqd.bin" 96000 1
image "$WORK/wex.bin" 90000 2
image "$WORK/tqd-bios.bin" 30000 3
image "$WORK/wex-bios.bin" 28000 4
image "$WORK/zms.bin" 60000 5

echo "=== the package (320 blocks: loft clock and club station)"
"$PACK" create --out "$WORK/package.qxf" --blocks 320 \
  --tqd "$WORK/tqd.bin" --tqd-version 3.24 --tqd-min-bios 2.15 \
  --wex "$WORK/wex.bin" --wex-version 3.24 --wex-min-bios 2.15 \
  --tqd-bios "$WORK/tqd-bios.bin" --tqd-bios-version 2.16 --tqd-bios-min-bios 2.00 \
  --wex-bios "$WORK/wex-bios.bin" --wex-bios-version 2.16 --wex-bios-min-bios 2.00 \
  --zms "$WORK/zms.bin" --zms-version 1.07 --zms-min-bios 1.00
# The updater carries its package, as the released program does.
"$PACK" append "$UPDATE" "$WORK/package.qxf" --out "$WORK/korvelupdate"
chmod +x "$WORK/korvelupdate"

echo "=== the simulated devices: club station (ZMS 1.07) with a loft clock (TQD 3.20) behind it"
"$SIM" --package "$WORK/package.qxf" --port 0 --device station+clock \
  --installed zms=1.07,tqd=3.20,wex=3.20,tqd-bios=2.10,wex-bios=2.10 \
  --power-up-ms 500 --clock-power-up-ms 500 --once --timeout-s "$TIMEOUT" >"$WORK/sim.out" 2>&1 &
SIM_PID=$!
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/sim.out" | head -1)
  [ -n "$PORT" ] && break
  kill -0 "$SIM_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$PORT" ]; then
  echo "demo: the simulator did not start:"; cat "$WORK/sim.out"; exit 1
fi

echo "=== korvelupdate -c=127.0.0.1:$PORT"
set +e
(cd "$WORK" && timeout "$TIMEOUT" ./korvelupdate "-c=127.0.0.1:$PORT")
status=$?
set -e
case $status in
  0) echo "=== korvelupdate: update successful (exit 0)" ;;
  124) echo "=== korvelupdate: did not finish within $TIMEOUT s" ;;
  *) echo "=== korvelupdate: exit status $status" ;;
esac

# The simulator ends its --once session by itself and prints its report.
for _ in $(seq 100); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
set +e
wait "$SIM_PID"
sim_status=$?
set -e
SIM_PID=""
echo "=== the simulator's report"
grep -v '^listening on' "$WORK/sim.out"
if [ "$status" -eq 0 ] && [ "$sim_status" -eq 0 ]; then
  echo "=== demo: every requested block arrived and matched the package"
  exit 0
fi
echo "=== demo: FAILED (updater $status, simulator $sim_status)"
exit 1
