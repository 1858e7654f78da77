#!/bin/bash
# The updater beside the usual serial file-transfer protocols, over the same
# emulated line, in one run (figures only; nothing is asserted):
#  1. korvelupdate, ZMODEM (sz/rz), YMODEM (sb/rb) and XMODEM-1K (sx -k/rx)
#     each move the same 32 KiB of random payload through korvel-line at
#     9600 Bd, then again at 115200 Bd. One table per speed: payload
#     efficiency, wall time, bytes on the wire each way, received intact.
#     The line's filler limit is on only for the updater's run: it exists to
#     keep a pty from piling up the updater's wake-up stream, and it would
#     take the peers' own 0x55 data bytes for filler and drop them.
#  2. The updater's own costs in one 256-block update over loopback TCP with
#     the simulator's delays at zero: time and CPU per phase, transfer-phase
#     blocks per second and CPU time per block, peak RSS.
# Usage: bench/compare.sh [BUILD_DIR]   (default build/native; builds the tools;
#        KORVEL_COMPARE_BAUDS="115200" for a quick look at one speed)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-$ROOT/build/native}
for tool in sz rz sb rb sx rx; do
  command -v $tool >/dev/null || { echo "compare: $tool missing (lrzsz; scripts/setup.sh installs it)"; exit 2; }
done
. "$ROOT/bench/programs.sh" korvel-compare
MEASURE="python3 $ROOT/bench/update/measure.py"
KIB=32           # payload: the loft clock's TQD BIOS is at most 32 blocks of 1 KiB
BOUND_S=300      # no single transfer may take longer (about 35 s expected at 9600 Bd)

START=$(date +%s)

head -c $((KIB * 1024)) /dev/urandom >"$WORK/payload.bin"
"$PACK" create --out "$WORK/bios.qxf" --blocks 256 --tqd-bios "$WORK/payload.bin" --tqd-bios-version 2.16 >/dev/null
image() { head -c "$2" /dev/urandom >"$1"; }
image "$WORK/tqd.bin" 98304; image "$WORK/wex.bin" 98304
image "$WORK/tqd-bios.bin" 32768; image "$WORK/wex-bios.bin" 32768
"$PACK" create --out "$WORK/clock.qxf" --blocks 256 \
  --tqd "$WORK/tqd.bin" --tqd-version 3.24 --wex "$WORK/wex.bin" --wex-version 3.24 \
  --tqd-bios "$WORK/tqd-bios.bin" --tqd-bios-version 2.16 --wex-bios "$WORK/wex-bios.bin" --wex-bios-version 2.16 \
  >/dev/null

now() { date +%s.%N; }

# line NAME BAUD FILLER_LIMIT: korvel-line between two ptys; sets A (PC side)
# and B. The line takes every byte as soon as it is written (--read-ahead),
# and a holder keeps both ptys open for the whole transfer, since the line
# stops reading an end once its last user has closed it: either way the
# final acknowledgement a program writes just before it exits would often be
# lost, and the other side would wait for it until its own time-out, which
# no real line makes it do.
line() {
  local name=$1
  "$LINE" --a pty --b pty --link-a "$WORK/$name.a" --link-b "$WORK/$name.b" --baud "$2" \
    --filler-limit "$3" --read-ahead 1000000 --timeout-s $((BOUND_S + 30)) >"$WORK/$name.line" 2>"$WORK/$name.summary" &
  LINEPID=$!
  PIDS+=($LINEPID)
  for _ in $(seq 100); do [ -e "$WORK/$name.a" ] && [ -e "$WORK/$name.b" ] && break; sleep 0.05; done
  A=$(readlink -f "$WORK/$name.a") B=$(readlink -f "$WORK/$name.b")
  sleep $((BOUND_S + 30)) <"$A" 3<"$B" &
  HOLDER=$!
  PIDS+=($HOLDER)
}

# finish NAME T0 T1 INTACT: ends the line, takes its summary, appends a row.
finish() {
  local name=$1
  kill "$HOLDER" "$LINEPID" 2>/dev/null || true
  wait "$HOLDER" "$LINEPID" 2>/dev/null || true
  local ab ba
  ab=$(sed -n 's/^A->B: \([0-9]*\) carried.*/\1/p' "$WORK/$name.summary")
  ba=$(sed -n 's/^B->A: \([0-9]*\) carried.*/\1/p' "$WORK/$name.summary")
  echo "$name $2 $3 ${ab:-0} ${ba:-0} $4" >>"$WORK/rows.$BAUD"
  PIDS=()  # all ended and waited for: none of these ids may be killed later
}

# The updater against the simulated loft clock, which wants only its TQD
# BIOS: the payload. The device's delays are cut to the least that still
# works over the line, so that the time is the protocol's and not the
# device's: no power-up delay; a 100 ms restart after the component (with
# none, the update ends in failure at 9600 Bd after the component, though
# the simulator reports every block received); the session closes
# 300 ms after the last traffic (with no quiet time it closes before the
# updater's final state query has crossed the line). The time ends when the
# updater exits.
run_updater() {
  line upd$BAUD "$BAUD" 64
  "$SIM" --package "$WORK/bios.qxf" --serial "$B" --device clock \
    --installed tqd=3.24,wex=3.24,tqd-bios=2.10,wex-bios=2.16 \
    --power-up-ms 0 --restart-ms 100 --linger-ms 300 --once --quiet --timeout-s $BOUND_S \
    >"$WORK/upd$BAUD.sim" 2>&1 &
  local sim=$!
  PIDS+=($sim)
  local t0 t1 ok=no
  t0=$(now)
  timeout $BOUND_S $MEASURE -- "$UPDATE" "-c=$A" "$WORK/bios.qxf" >"$WORK/upd$BAUD.m" || true
  t1=$(now)
  # Intact: the simulator checked every block against the package byte for byte.
  wait $sim && grep -q '^exit=0' "$WORK/upd$BAUD.m" && ok=yes
  finish upd$BAUD "$t0" "$t1" $ok
}

# run_peer NAME SEND RECEIVE: the receiver in its own directory on B, the
# sender on A. The time ends when the first of the two has finished: on a
# real line the other follows a byte or two later, but over a pty the last
# byte it waits for can be lost (its writer drains the pty, which returns at
# once, and flushes it on exit before the line has read it), so the other is
# given 3 s and then ended. Intact: the file arrived byte for byte and the
# first side to finish reported success.
run_peer() {
  local name=$1$BAUD send=$2 receive=$3
  line "$name" "$BAUD" 0
  mkdir -p "$WORK/$name.rx"
  (cd "$WORK/$name.rx" && exec timeout $BOUND_S $receive <"$B" >"$B") 2>/dev/null &
  local rxpid=$! t0 t1 ok=no status=0
  t0=$(now)
  (cd "$WORK" && exec timeout $BOUND_S $send <"$A" >"$A") 2>/dev/null &
  local txpid=$!
  wait -n $rxpid $txpid || status=$?
  t1=$(now)
  for _ in $(seq 60); do
    kill -0 $rxpid 2>/dev/null || kill -0 $txpid 2>/dev/null || break
    sleep 0.05
  done
  for p in $rxpid $txpid; do { kill -0 $p 2>/dev/null && kill $p 2>/dev/null; } || true; done
  wait $rxpid $txpid 2>/dev/null || true
  [ $status = 0 ] && cmp -s "$WORK/payload.bin" "$WORK/$name.rx/payload.bin" && ok=yes
  finish "$name" "$t0" "$t1" $ok
}

table() {
  python3 - "$WORK/rows.$1" "$1" "$KIB" "$WORK/upd$1.m" <<'EOF'
import sys
path, baud, kib, upd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
names = {"upd": "korvelupdate", "zm": "ZMODEM (sz/rz)", "ym": "YMODEM (sb/rb)", "xm": "XMODEM-1K (sx -k/rx)"}
payload = kib * 1024
rate = baud / 10.0  # bytes per second, 8N1
print("   %d bytes of payload at %d Bd (%.0f bytes/s)" % (payload, baud, rate))
print("   %-22s %10s %8s %10s %9s %7s" % ("", "efficiency", "wall s", "wire A->B", "wire B->A", "intact"))
for line in open(path):
    name, t0, t1, ab, ba, ok = line.split()
    wall = float(t1) - float(t0)
    print("   %-22s %10.3f %8.2f %10s %9s %7s" % (names[name.rstrip("0123456789")], payload / (wall * rate),
                                                 wall, ab, ba, ok))
d = dict(l.strip().split("=", 1) for l in open(upd) if "=" in l)
if "first_block_s" in d:
    n = kib  # one block per KiB; the updater shows every block's progress at these speeds
    window = float(d["last_block_s"]) - float(d["first_block_s"])
    print("   korvelupdate's transfer phase alone: %d block periods in %.2f s, efficiency %.3f"
          % (n - 1, window, 1024 * (n - 1) / (window * rate)))
EOF
}

for BAUD in ${KORVEL_COMPARE_BAUDS:-9600 115200}; do
  echo "== $KIB KiB through korvel-line at $BAUD Bd"
  : >"$WORK/rows.$BAUD"
  run_updater
  run_peer zm "sz -q -b payload.bin" "rz -q -y -b"
  run_peer ym "sb -q -b payload.bin" "rb -q -y -b"
  run_peer xm "sx -q -k -b payload.bin" "rx -q -c -b payload.bin"
  table $BAUD
done
cat <<'EOF'
   efficiency: payload bytes / (wall seconds x baud/10); wall: from the
   start until the updater exits, or until the first of sender and receiver
   has finished; wire: bytes the line carried each way (the updater's
   include its wake-up stream and the device queries).
EOF

echo "== korvelupdate's own costs: 256 blocks over loopback TCP, simulator delays at zero"
"$SIM" --package "$WORK/clock.qxf" --port 0 --device clock --installed tqd=3.20,wex=3.20,tqd-bios=2.10,wex-bios=2.10 \
  --power-up-ms 0 --restart-ms 0 --linger-ms 0 --once --quiet --timeout-s $BOUND_S >"$WORK/tcp.sim" 2>&1 &
PIDS+=($!)
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/tcp.sim" | head -1)
  [ -n "$PORT" ] && break
  sleep 0.05
done
[ -n "$PORT" ] || { echo "compare: simulator did not start"; cat "$WORK/tcp.sim"; exit 1; }
$MEASURE -- "$UPDATE" "-c=127.0.0.1:$PORT" "$WORK/clock.qxf" >"$WORK/tcp.m"
wait "${PIDS[@]}" 2>/dev/null || true
PIDS=()
python3 - "$WORK/tcp.m" 256 <<'EOF'
import sys
d = dict(l.strip().split("=", 1) for l in open(sys.argv[1]) if "=" in l)
# The updater shows a status line only when the progress text changes, which
# over TCP is not every block: the first and the last line stand for the
# first and the last block.
if d.get("exit") != "0" or "first_block_s" not in d:
    print("   update FAILED (exit %s)" % d.get("exit"))
    sys.exit(0)
n = int(sys.argv[2])
first, last, end, wall = (float(d[k]) for k in ("first_block_s", "last_block_s", "end_s", "wall_s"))
cpu = float(d["last_block_cpu_s"]) - float(d["first_block_cpu_s"])
print("   start to first block (wake-up, identify, state): %.3f s" % first)
print("   transfer phase: %d block periods in %.3f s = %.0f blocks/s (four components, re-identification"
      " after each)" % (n - 1, last - first, (n - 1) / (last - first)))
print("   updater CPU in the transfer phase: %.3f s = %.3f ms per block (user + system, all threads)"
      % (cpu, cpu * 1000 / (n - 1)))
print("   last block to outcome: %.3f s; outcome to exit: %.3f s; whole run %.3f s, CPU %.3f s"
      % (end - last, wall - end, wall, float(d["cpu_s"])))
print("   updater peak RSS: %s KiB" % d["maxrss_kb"])
EOF
echo "== done in $(( $(date +%s) - START )) s on $(nproc) cores"
