#!/bin/bash
# Figures of a whole update, as ratios within one run (nothing is asserted):
#  1. a full 320-block update against korvel-sim over loopback TCP (the club
#     station's 64 ZMS blocks, then 256 loft-clock blocks through the relayed
#     station): transfer-phase blocks per second, the updater's CPU time per
#     block, its peak resident memory;
#  2. the same package's TQD program (64 blocks) through korvel-line at
#     9600 Bd with its filler limit on: payload efficiency
#     1024 x block periods / (their seconds x 960 bytes/s); the comparison
#     with ZMODEM, YMODEM and XMODEM-1K over the same line is bench/compare.sh;
#  3. the updater's CPU use while it waits in the wake-up phase (TCP and the
#     9600 Bd line, silent device).
# Usage: bench/update/run.sh [BUILD_DIR]   (default build/native; builds the tools)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${1:-$ROOT/build/native}
. "$ROOT/bench/programs.sh" korvel-bench
MEASURE="python3 $ROOT/bench/update/measure.py"

image() { head -c "$2" /dev/urandom >"$1"; }
image "$WORK/tqd.bin" 98304; image "$WORK/wex.bin" 98304
image "$WORK/tqd-bios.bin" 32768; image "$WORK/wex-bios.bin" 32768; image "$WORK/zms.bin" 65536
image "$WORK/tqd64.bin" 65536
"$PACK" create --out "$WORK/full.qxf" --blocks 320 \
  --tqd "$WORK/tqd.bin" --tqd-version 3.24 --wex "$WORK/wex.bin" --wex-version 3.24 \
  --tqd-bios "$WORK/tqd-bios.bin" --tqd-bios-version 2.16 --wex-bios "$WORK/wex-bios.bin" --wex-bios-version 2.16 \
  --zms "$WORK/zms.bin" --zms-version 1.07 >/dev/null
"$PACK" create --out "$WORK/tqd64.qxf" --blocks 256 --tqd "$WORK/tqd64.bin" --tqd-version 3.24 --tqd-min-bios 2.15 >/dev/null

val() { sed -n "s/^$1=//p" "$2"; }

# sim_tcp NAME ARGS...: starts the simulator on a free port, sets PORT.
sim_tcp() {
  local name=$1; shift
  "$SIM" --port 0 --once --quiet --timeout-s 600 "$@" >"$WORK/$name.sim" 2>&1 &
  PIDS+=($!)
  PORT=""
  for _ in $(seq 100); do
    PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/$name.sim" | head -1)
    [ -n "$PORT" ] && return 0
    sleep 0.05
  done
  echo "bench: simulator did not start"; cat "$WORK/$name.sim"; exit 1
}

# line_9600 NAME [OPTION...]: korvel-line between two ptys; sets A (PC side) and B.
line_9600() {
  local name=$1; shift
  "$LINE" --a pty --b pty --link-a "$WORK/$name.a" --link-b "$WORK/$name.b" --baud 9600 --timeout-s 900 "$@" \
    >"$WORK/$name.line" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -e "$WORK/$name.a" ] && [ -e "$WORK/$name.b" ] && break; sleep 0.05; done
  A=$(readlink -f "$WORK/$name.a") B=$(readlink -f "$WORK/$name.b")
}

echo "== 1. full 320-block update over loopback TCP"
sim_tcp station --package "$WORK/full.qxf" --device station --power-up-ms 200 --linger-ms 300
$MEASURE -- "$UPDATE" "-c=127.0.0.1:$PORT" "$WORK/full.qxf" >"$WORK/m1"
sim_tcp clock --package "$WORK/full.qxf" --device station+clock --installed zms=1.07 \
  --power-up-ms 200 --clock-power-up-ms 200 --linger-ms 300
$MEASURE -- "$UPDATE" "-c=127.0.0.1:$PORT" "$WORK/full.qxf" >"$WORK/m2"
wait "${PIDS[@]}" 2>/dev/null || true
PIDS=()
python3 - "$WORK/m1" "$WORK/m2" <<'EOF'
import sys
runs = []
for path in sys.argv[1:]:
    d = dict(l.strip().split("=", 1) for l in open(path) if "=" in l)
    runs.append(d)
blocks = (64, 256)
ok = all(r.get("exit") == "0" for r in runs)
phase = sum(float(r["end_s"]) - float(r["first_block_s"]) for r in runs)
cpu = sum(float(r["cpu_s"]) for r in runs)
rss = max(int(r["maxrss_kb"]) for r in runs)
print("   updates %s (station 64 blocks, relayed clock 256 blocks)" % ("successful" if ok else "FAILED"))
print("   transfer phase: %d blocks in %.2f s = %.1f blocks/s (re-identifications and the clock's restarts included)"
      % (sum(blocks), phase, sum(blocks) / phase))
print("   updater CPU time: %.3f s in all = %.2f ms per block" % (cpu, cpu * 1000 / sum(blocks)))
print("   updater peak RSS: %d KiB" % rss)
EOF

echo "== 2. 64 blocks through korvel-line at 9600 Bd (filler limit on)"
line_9600 upd
"$SIM" --package "$WORK/tqd64.qxf" --serial "$B" --device clock --installed tqd=3.20 --power-up-ms 500 \
  --once --quiet --timeout-s 600 >"$WORK/upd.sim" 2>&1 &
PIDS+=($!)
$MEASURE -- "$UPDATE" "-c=$A" "$WORK/tqd64.qxf" >"$WORK/m3"
python3 - "$WORK/m3" <<'EOF'
import sys
d = dict(l.strip().split("=", 1) for l in open(sys.argv[1]) if "=" in l)
blocks = 64
window = float(d["last_block_s"]) - float(d["first_block_s"])
eff = 1024 * (blocks - 1) / (window * 960)
print("   korvelupdate: exit %s, %d blocks, first to last block %.2f s (%d block periods)" % (d["exit"], blocks, window, blocks - 1))
print("   payload efficiency in the transfer phase: %.3f (target >= 0.97; beside ZMODEM, YMODEM and"
      " XMODEM-1K: bench/compare.sh)" % eff)
EOF

echo "== 3. updater CPU while it waits in the wake-up phase (silent device, 2 s to 12 s)"
sim_tcp silent --package "$WORK/full.qxf" --device clock --fault silent
$MEASURE --cpu-window 2:12 -- "$UPDATE" "-c=127.0.0.1:$PORT" "$WORK/full.qxf" >"$WORK/m4"
line_9600 silent
"$SIM" --package "$WORK/full.qxf" --serial "$B" --device clock --fault silent --once --quiet --timeout-s 60 \
  >"$WORK/silent2.sim" 2>&1 &
PIDS+=($!)
$MEASURE --cpu-window 2:12 -- "$UPDATE" "-c=$A" "$WORK/full.qxf" >"$WORK/m5"
for m in m4:TCP m5:"9600 Bd line"; do
  f=${m%%:*} name=${m#*:}
  python3 - "$WORK/$f" "$name" <<'EOF'
import sys
d = dict(l.strip().split("=", 1) for l in open(sys.argv[1]) if "=" in l)
if "window_cpu_s" in d:
    print("   %-13s %.3f s CPU in %.1f s = %.2f %% of one core" % (sys.argv[2] + ":", float(d["window_cpu_s"]),
          float(d["window_wall_s"]), 100 * float(d["window_cpu_s"]) / float(d["window_wall_s"])))
else:
    print("   %s: no figure" % sys.argv[2])
EOF
done
