#!/bin/bash
# Several devices at once, in one korvelupdate process (figures only; nothing
# is asserted):
#  1. 16 devices through 16 korvel-line lines at 9600 Bd with the filler
#     limit on, korvel-sim as each device (64 TQD program blocks each):
#     every device's payload efficiency in its transfer phase, 1024 x block
#     periods / (their seconds x 960 bytes/s), beside one device alone over
#     the same kind of line; the updater's CPU time per device; its peak RSS.
#  2. 64 devices over loopback TCP: whether every simulator verified every
#     block it asked for, and the slowest device's update time (from the
#     report) against one device alone.
# Usage: bench/fleet/run.sh [BUILD_DIR]   (default build/native; builds the tools;
#        KORVEL_FLEET_LINES=N and KORVEL_FLEET_TCP=N change the counts; 0 lines skips part 1)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${1:-$ROOT/build/native}
. "$ROOT/bench/programs.sh" korvel-fleet
STAMP="python3 $ROOT/bench/fleet/stamp.py"
NLINES=${KORVEL_FLEET_LINES:-16}
NTCP=${KORVEL_FLEET_TCP:-64}

head -c 65536 /dev/urandom >"$WORK/tqd64.bin"
"$PACK" create --out "$WORK/tqd64.qxf" --blocks 256 --tqd "$WORK/tqd64.bin" --tqd-version 3.24 --tqd-min-bios 2.15 >/dev/null

# line_9600 NAME: korvel-line between two ptys (filler limit at its default,
# on); sets A (PC side) and B.
line_9600() {
  local name=$1
  "$LINE" --a pty --b pty --link-a "$WORK/$name.a" --link-b "$WORK/$name.b" --baud 9600 --timeout-s 900 \
    >"$WORK/$name.line" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -e "$WORK/$name.a" ] && [ -e "$WORK/$name.b" ] && break; sleep 0.05; done
  A=$(readlink -f "$WORK/$name.a") B=$(readlink -f "$WORK/$name.b")
}

# sim_tcp NAME: a simulated loft clock on a free loopback port; sets PORT and SIMPID.
sim_tcp() {
  local name=$1
  "$SIM" --package "$WORK/tqd64.qxf" --port 0 --once --quiet --timeout-s 600 --device clock --installed tqd=3.20 \
    --power-up-ms 200 --linger-ms 300 >"$WORK/$name.sim" 2>&1 &
  SIMPID=$!
  PIDS+=($SIMPID)
  PORT=""
  for _ in $(seq 200); do
    # The file may not exist yet: the simulator's shell opens it.
    PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/$name.sim" 2>/dev/null | head -1 || true)
    [ -n "$PORT" ] && return 0
    sleep 0.05
  done
  echo "fleet bench: simulator did not start"; cat "$WORK/$name.sim"; exit 1
}

# lines_run NAME COUNT: COUNT devices, each behind a line of its own, in one updater run.
lines_run() {
  local name=$1 count=$2 ports=()
  for i in $(seq "$count"); do
    line_9600 "$name$i"
    "$SIM" --package "$WORK/tqd64.qxf" --serial "$B" --device clock --installed tqd=3.20 --power-up-ms 500 \
      --once --quiet --timeout-s 900 >"$WORK/$name$i.sim" 2>&1 &
    PIDS+=($!)
    ports+=(--port "$A")
  done
  $STAMP -- "$UPDATE" "${ports[@]}" --report "$WORK/$name.json" "$WORK/tqd64.qxf" >"$WORK/$name.stamp"
}

efficiency() {  # efficiency NAME TITLE
  python3 - "$WORK/$1.stamp" "$WORK/$1.json" "$2" <<'PY'
import json, sys
d = dict(l.strip().split("=", 1) for l in open(sys.argv[1]) if "=" in l)
rep = json.load(open(sys.argv[2]))
n = len(rep["updates"])
ok = sum(1 for u in rep["updates"] if u["outcome"] == "successful")
effs = []
i = 0
while "port_%d" % i in d:
    if "first_%d" % i in d and "last_%d" % i in d:
        window = float(d["last_%d" % i]) - float(d["first_%d" % i])
        if window > 0:
            effs.append(1024 * 63 / (window * 960))
    i += 1
cpu, wall = float(d["cpu_s"]), float(d["wall_s"])
print("   %s: %d of %d updated (exit %s), wall %.1f s" % (sys.argv[3], ok, n, d["exit"], wall))
if effs:
    print("   payload efficiency per device: min %.3f, mean %.3f, max %.3f" % (min(effs), sum(effs) / len(effs), max(effs)))
print("   updater CPU: %.2f s in %.1f s = %.2f %% of one core per device" % (cpu, wall, 100 * cpu / wall / n))
print("   updater peak RSS: %.1f MiB" % (int(d["maxrss_kb"]) / 1024))
PY
}

if [ "$NLINES" -gt 0 ]; then
  echo "== 1. $NLINES devices at once through korvel-line at 9600 Bd (filler limit on), 64 blocks each"
  lines_run one 1
  efficiency one "one device alone"
  wait "${PIDS[@]}" 2>/dev/null || true
  PIDS=()
  lines_run many "$NLINES"
  efficiency many "$NLINES devices"
  wait "${PIDS[@]}" 2>/dev/null || true
  PIDS=()
fi

echo "== 2. $NTCP devices at once over loopback TCP, 64 blocks each"
sim_tcp alone
"$UPDATE" --quiet --report "$WORK/alone.json" "-c=127.0.0.1:$PORT" "$WORK/tqd64.qxf" 2>/dev/null || true
wait "$SIMPID" && alone_ok=1 || alone_ok=0
PIDS=()
ports=() sims=()
for i in $(seq "$NTCP"); do
  sim_tcp "t$i"
  ports+=(--port "127.0.0.1:$PORT")
  sims+=($SIMPID)
done
$STAMP -- "$UPDATE" "${ports[@]}" --report "$WORK/tcp.json" "$WORK/tqd64.qxf" >"$WORK/tcp.stamp"
verified=0
for p in "${sims[@]}"; do wait "$p" && verified=$((verified + 1)) || true; done
PIDS=()
python3 - "$WORK/alone.json" "$WORK/tcp.json" "$WORK/tcp.stamp" "$verified" "$alone_ok" <<'PY'
import json, sys
alone = json.load(open(sys.argv[1]))["updates"][0]
rep = json.load(open(sys.argv[2]))
d = dict(l.strip().split("=", 1) for l in open(sys.argv[3]) if "=" in l)
n = len(rep["updates"])
ok = sum(1 for u in rep["updates"] if u["outcome"] == "successful")
secs = [u["seconds"] for u in rep["updates"]]
print("   one device alone: %s in %.2f s (simulator verified every block: %s)"
      % (alone["outcome"], alone["seconds"], "yes" if sys.argv[5] == "1" else "NO"))
print("   %d devices: %d updated, %s of %d simulators verified every block they asked for"
      % (n, ok, sys.argv[4], n))
print("   update time per device: fastest %.2f s, slowest %.2f s = %.2f x one alone"
      % (min(secs), max(secs), max(secs) / alone["seconds"]))
print("   updater CPU %.2f s in %.1f s, peak RSS %.1f MiB"
      % (float(d["cpu_s"]), float(d["wall_s"]), int(d["maxrss_kb"]) / 1024))
PY
