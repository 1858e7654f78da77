#!/bin/bash
# End-to-end: korvel-sim plays the device, korvelupdate the PC, as separate
# processes over loopback TCP or a pseudo-terminal pair. Every case checks
# the updater's exit status and texts and the simulator's verdict: every
# request carried what a PC sends (versions, constant bytes, device type,
# header ranges, forms), every block it received matched the package byte
# for byte, and no block was sent that it had not asked for.
# Usage: e2e.sh KORVELUPDATE KORVEL_SIM KORVELPACK [case-name-filter]
set -uo pipefail
UPDATE=$1 SIM=$2 PACK=$3 FILTER=${4:-}
KLINE=${KORVEL_LINE:-}  # korvel-line, for the cases over an emulated line

WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvel-e2e.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
fail() { echo "    FAIL: $*"; failures=$((failures + 1)); case_ok=0; }

image() {  # image FILE SIZE SEED
  python3 -c "import sys,random; r=random.Random($3); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range($2)))" >"$1"
}
image "$WORK/tqd.bin" 6000 1
image "$WORK/wex.bin" 4000 2
image "$WORK/tqd-bios.bin" 1500 3
image "$WORK/wex-bios.bin" 1300 4
image "$WORK/zms.bin" 3000 5
# The opaque header ranges the requests carry: not zeros, so that a PC
# sending the wrong range is caught.
image "$WORK/header.bin" 1024 9
common=(--header "$WORK/header.bin" --tqd "$WORK/tqd.bin" --tqd-min-bios 2.15 --wex "$WORK/wex.bin" --wex-version 3.24 --wex-min-bios 2.15
        --tqd-bios "$WORK/tqd-bios.bin" --tqd-bios-version 2.16 --wex-bios "$WORK/wex-bios.bin" --wex-bios-version 2.16)
"$PACK" create --out "$WORK/clock.qxf" --blocks 320 "${common[@]}" --tqd-version 3.24 \
  --zms "$WORK/zms.bin" --zms-version 1.07 >/dev/null || exit 1
"$PACK" create --out "$WORK/clock-new.qxf" --blocks 320 "${common[@]}" --tqd-version 3.25 \
  --zms "$WORK/zms.bin" --zms-version 1.07 >/dev/null || exit 1
"$PACK" create --out "$WORK/station.qxf" --blocks 320 --header "$WORK/header.bin" --zms "$WORK/zms.bin" \
  --zms-version 1.07 >/dev/null || exit 1
"$PACK" create --out "$WORK/small.qxf" --blocks 96 --header "$WORK/header.bin" --tqd "$WORK/tqd.bin" \
  --tqd-version 3.24 >/dev/null || exit 1

# A TQD BIOS of one block that is all 0xDE: stuffed to two bytes each, its
# frame needs 2.2 s of line time at 9600 Bd, more than the device's 1.6 s.
python3 -c "import sys; sys.stdout.buffer.write(bytes([0xDE]) * 1024)" >"$WORK/stuffed-bios.bin"
"$PACK" create --out "$WORK/stuffed.qxf" --blocks 256 --tqd-bios "$WORK/stuffed-bios.bin" --tqd-bios-version 2.16 \
  >/dev/null || exit 1

# start_sim NAME TRANSPORT(tcp|pty|line) PACKAGE SIM-ARGS...: sets LINE (the
# updater's -c value) and SIM_PID.
start_sim() {
  local name=$1 transport=$2 package=$3; shift 3
  local out=$WORK/$name.sim
  if [ "$transport" = line ]; then
    # korvel-line between two ptys; its options come from LINE_ARGS.
    # shellcheck disable=SC2086
    "$KLINE" --a pty --b pty --link-a "$WORK/$name.a" --link-b "$WORK/$name.b" --timeout-s 200 $LINE_ARGS \
      2>"$WORK/$name.line" >/dev/null &
    PIDS+=($!)
    for _ in $(seq 100); do [ -e "$WORK/$name.b" ] && [ -e "$WORK/$name.a" ] && break; sleep 0.05; done
    "$SIM" --package "$package" --serial "$(readlink -f "$WORK/$name.b")" --once --timeout-s 120 "$@" >"$out" 2>&1 &
    SIM_PID=$!
    LINE=$(readlink -f "$WORK/$name.a")
  elif [ "$transport" = pty ]; then
    socat -d -d "pty,raw,echo=0,link=$WORK/$name.a" "pty,raw,echo=0,link=$WORK/$name.b" 2>"$WORK/$name.socat" &
    PIDS+=($!)
    for _ in $(seq 50); do [ -e "$WORK/$name.b" ] && break; sleep 0.1; done
    "$SIM" --package "$package" --serial "$WORK/$name.a" --once --timeout-s 120 "$@" >"$out" 2>&1 &
    SIM_PID=$!
    LINE=$(readlink -f "$WORK/$name.b")
  else
    "$SIM" --package "$package" --port 0 --once --timeout-s 120 "$@" >"$out" 2>&1 &
    SIM_PID=$!
    local port=""
    for _ in $(seq 100); do
      port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)
      [ -n "$port" ] && break
      sleep 0.05
    done
    LINE=127.0.0.1:$port
  fi
  PIDS+=($SIM_PID)
}

# Waits for the simulator's --once session to end (it lingers briefly).
sim_report() {
  local name=$1
  for _ in $(seq 300); do kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
  kill "$SIM_PID" 2>/dev/null
  wait "$SIM_PID" 2>/dev/null
  cat "$WORK/$name.sim"
}

expect_in() {  # expect_in FILE TEXT [absent]
  if [ "${3:-}" = absent ]; then
    grep -qF -- "$2" "$1" && fail "$(basename "$1") should not contain: $2"
  else
    grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks: $2"
  fi
  return 0
}

expect_count() {  # expect_count FILE TEXT N
  local n; n=$(grep -cF -- "$2" "$1")
  [ "$n" -eq "$3" ] || fail "$(basename "$1"): '$2' $n times, expected $3"
}

# The simulator's verdict on the PC's requests: all as a PC sends them.
expect_clean_requests() {
  expect_in "$1" "header mismatches 0,"
  expect_in "$1" "protocol errors 0"
}

# The report of a session in which blocks travelled: all of them good.
expect_clean_blocks() {
  local rep=$1
  expect_clean_requests "$rep"
  expect_in "$rep" "mismatched 0"
  expect_in "$rep" "retried 0"
  expect_in "$rep" "never received 0"
  grep -q "blocks requested \([0-9]*\), received \1," "$rep" || fail "blocks received differ from blocks requested"
}

# run_case NAME TRANSPORT PACKAGE EXPECTED-EXIT "UPDATER ARGS" SIM-ARGS...
run_case() {
  local name=$1 transport=$2 package=$3 expected=$4 uargs=$5; shift 5
  if [ -n "$FILTER" ] && [[ $name != *$FILTER* ]]; then return 1; fi
  echo "--- $name ($transport)"
  case_ok=1
  start_sim "$name" "$transport" "$package" "$@"
  local t0=$SECONDS
  # shellcheck disable=SC2086
  timeout 150 "$UPDATE" "-c=$LINE" $uargs "$package" >"$WORK/$name.out" 2>"$WORK/$name.err"
  local status=$?
  sim_report "$name" >"$WORK/$name.rep"
  [ "$status" -eq "$expected" ] || fail "exit status $status, expected $expected"
  OUT=$WORK/$name.out ERR=$WORK/$name.err REP=$WORK/$name.rep
  echo "    exit $status after $((SECONDS - t0)) s"
  return 0
}

report_case() {
  if [ "$case_ok" -eq 0 ]; then
    echo "    stdout:"; sed 's/^/      /' "$OUT"
    echo "    stderr:"; grep -v 'progress [0-9]' "$ERR" | sed 's/^/      /'
    echo "    simulator:"; sed 's/^/      /' "$REP"
  fi
}

# A block is asked for again only after a long silence: an updater slowed
# down by a sanitizer on a busy machine must not be sent a request twice.
FAST=(--power-up-ms 200 --clock-power-up-ms 200 --linger-ms 300 --block-wait-ms 60000)

# A newer loft clock wanting two components: re-identified between them,
# the current-state report only once. Over TCP and over a serial line.
for transport in tcp pty; do
  if run_case "clock-two-components-$transport" $transport "$WORK/clock.qxf" 0 "" \
      --device clock --installed tqd=3.20,wex=3.20,tqd-bios=2.16,wex-bios=2.16 "${FAST[@]}"; then
    expect_in "$REP" "session on clock: OK"
    expect_clean_blocks "$REP"
    expect_in "$REP" "re-identifications 2"
    expect_count "$OUT" "current   TQD App: " 1
    expect_in "$OUT" "update WEX Program (v2)  ok"
    expect_in "$OUT" "update TQD Program (v2)  ok"
    expect_in "$OUT" "new state TQD App:    v3.24"
    expect_in "$ERR" "Update successful"
    report_case
  fi
done

# An older loft clock: program components only, no BIOS lines, asked for in
# the version-1 form (TQD program by block number alone, WEX program as
# kind 1), from a 320-block package and from a 96-block one.
for transport in tcp pty; do
  if run_case "old-clock-$transport" $transport "$WORK/clock.qxf" 0 "" --device old-clock --installed tqd=3.20 \
      "${FAST[@]}"; then
    expect_in "$REP" "session on old-clock: OK"
    expect_clean_blocks "$REP"
    expect_in "$REP" "old-clock wex"
    expect_in "$OUT" "current   WEX BIOS:" absent
    expect_in "$OUT" "new state TQD App:    v3.24"
    report_case
  fi
done
if run_case old-clock-96 tcp "$WORK/small.qxf" 0 "" --device old-clock --installed tqd=3.20 "${FAST[@]}"; then
  expect_in "$REP" "session on old-clock: OK"
  expect_clean_blocks "$REP"
  expect_in "$REP" "old-clock tqd       3.20 -> 3.24"
  report_case
fi

# A PC that announces version 0100 sends the short state request; the clock
# still replies with its BIOS descriptors (type 206B, 320-block package).
# And a PC told the device type: it announces that one.
for transport in tcp pty; do
  if run_case "pc-0100-$transport" $transport "$WORK/clock.qxf" 0 "-pc=0100" --device clock --pc-version 0100 \
      --installed tqd=3.20,wex=3.24,tqd-bios=2.16,wex-bios=2.16 "${FAST[@]}"; then
    expect_in "$REP" "session on clock: OK"
    expect_clean_blocks "$REP"
    expect_in "$OUT" "current   TQD BIOS:"
    expect_in "$OUT" "new state TQD App:    v3.24"
    report_case
  fi
done
if run_case devtyp-2070 tcp "$WORK/clock.qxf" 0 "-devtyp=2070" --device clock --pc-device-type 2070 \
    --installed tqd=3.20,wex=3.24,tqd-bios=2.16,wex-bios=2.16 "${FAST[@]}"; then
  expect_in "$REP" "session on clock: OK"
  expect_clean_blocks "$REP"
  report_case
fi
# The same updater against a device that expects the defaults: the
# simulator fails the session, whatever the updater concludes.
if run_case pc-0100-unexpected tcp "$WORK/clock.qxf" 0 "-pc=0100" --device clock \
    --installed tqd=3.20,wex=3.24,tqd-bios=2.16,wex-bios=2.16 "${FAST[@]}"; then
  expect_in "$REP" "session on clock: FAILED"
  expect_in "$REP" "protocol errors 0" absent
  report_case
fi

# The device ends the transfer with the request byte FF: success, without
# the final-state lines that only the transfer end frame brings.
for transport in tcp pty; do
  if run_case "end-ff-$transport" $transport "$WORK/clock.qxf" 0 "" --device clock --fault end-ff \
      --installed tqd=3.20,wex=3.24,tqd-bios=2.16,wex-bios=2.16 "${FAST[@]}"; then
    expect_in "$REP" "session on clock: OK"
    expect_clean_blocks "$REP"
    expect_in "$ERR" "Update successful"
    expect_in "$OUT" "update TQD Program (v2)  ok"
    expect_in "$OUT" "Update process terminates successful" absent
    report_case
  fi
done

# A request outside its component's region (block 32 of the TQD BIOS; in a
# 96-block package block 96): the updater sends no block for it and fails.
for transport in tcp pty; do
  for package in clock small; do
    if run_case "outside-$package-$transport" $transport "$WORK/$package.qxf" 1 "" --device clock --fault outside \
        --installed tqd=3.20 "${FAST[@]}"; then
      expect_in "$REP" "requests outside a region 1, answered with a block 0"
      expect_in "$REP" "blocks requested 0, received 0"
      expect_clean_requests "$REP"
      expect_in "$ERR" "ERROR, update failed !!!"
      report_case
    fi
  done
done

# A club station that wants its program: the activation notice.
if run_case station-updated tcp "$WORK/station.qxf" 0 "" --device station "${FAST[@]}"; then
  expect_in "$REP" "session on station: OK"
  expect_clean_blocks "$REP"
  expect_in "$OUT" "sent new ZMS App:    v1.07"
  expect_in "$OUT" "KORVEL Halden Club Station (ZMS) needs to activate the "
  expect_in "$OUT" "- Disconnect the Halden Club Station" absent
  report_case
fi

# A club station that wants nothing, with a club-station package: no relay.
if run_case station-nothing tcp "$WORK/station.qxf" 2 "" --device station+clock --installed zms=1.07 "${FAST[@]}"; then
  expect_in "$OUT" "No update blocks have been requested"
  expect_in "$ERR" "No update possible"
  expect_in "$REP" "relayed to clock" absent
  expect_in "$REP" "session on station+clock: OK"
  expect_clean_requests "$REP"
  report_case
fi

# The same with a loft-clock package: relay, the clock updated, disconnect lines.
if run_case station-relay tcp "$WORK/clock.qxf" 0 "" --device station+clock \
    --installed zms=1.07,tqd=3.20,wex=3.24,tqd-bios=2.16,wex-bios=2.16 "${FAST[@]}"; then
  expect_in "$REP" "relayed to clock"
  expect_in "$REP" "session on station+clock: OK"
  expect_clean_blocks "$REP"
  expect_in "$ERR" "Now connect KORVEL Orbis TQD to the KORVEL Club Station, please."
  expect_in "$OUT" "- Disconnect the Halden Club Station from power supply before"
  expect_in "$OUT" "  you can start further activities"
  report_case
fi

# Damaged frames from the device: the update fails cleanly, and whatever
# blocks did arrive were the right ones.
if run_case corrupt-frames tcp "$WORK/clock.qxf" 1 "" --device clock --installed tqd=3.20 --fault corrupt=4 "${FAST[@]}"; then
  expect_in "$ERR" "ERROR, update failed !!!"
  expect_in "$REP" "mismatched 0"
  expect_clean_requests "$REP"
  report_case
fi

# The last block of each component arrives damaged; the clock asks for it
# again at once (while the PC re-identifies it) or after being re-identified.
# Both end in success with every component intact.
for mode in again reidentify; do
  if run_case "damaged-last-$mode" tcp "$WORK/clock.qxf" 0 "" --device clock \
      --installed tqd=3.20,wex=3.20,tqd-bios=2.16,wex-bios=2.16 --fault damage-last --damaged-last $mode "${FAST[@]}"; then
    expect_in "$REP" "session on clock: OK"
    expect_in "$REP" "retried 2,"
    expect_in "$REP" "mismatched 0"
    expect_in "$REP" "never received 0"
    expect_count "$OUT" "update WEX Program (v2)  ok" 1
    expect_in "$OUT" " ok ok" absent
    expect_in "$ERR" "Update successful"
    report_case
  fi
done

if [ -n "${KLINE:-}" ]; then
  # Through a 9600 Bd line that paces the bytes while the pty takes them at
  # once (wake-up filler limited): the heavily stuffed block still gets its
  # request, and arrives intact.
  LINE_ARGS="--baud 9600"
  if run_case stuffed-block-9600 line "$WORK/stuffed.qxf" 0 "" --device clock --installed tqd-bios=2.10 \
      --power-up-ms 200 --linger-ms 300; then
    expect_in "$REP" "session on clock: OK"
    expect_clean_blocks "$REP"
    expect_in "$OUT" "update TQD BIOS          ok"
    report_case
  fi

  # A line that hands the PC its own bytes back 20 ms late: with -echo=1 the
  # echo is read back and dropped, never taken for the device's reply.
  LINE_ARGS="--baud 115200 --echo-ms 20"
  if run_case late-echo line "$WORK/clock.qxf" 0 "-echo=1" --device clock \
      --installed tqd=3.20,wex=3.24,tqd-bios=2.16,wex-bios=2.16 "${FAST[@]}"; then
    expect_in "$REP" "session on clock: OK"
    expect_clean_blocks "$REP"
    expect_in "$OUT" "current   TQD BIOS:"
    report_case
  fi
fi

# The line drops in the middle of the transfer.
if run_case link-dropped tcp "$WORK/clock.qxf" 1 "" --device clock --fault drop=5 "${FAST[@]}"; then
  expect_in "$ERR" "ERROR, update failed !!!"
  expect_in "$REP" "mismatched 0"
  expect_clean_requests "$REP"
  report_case
fi

# The package file is replaced during the first of two updates: the second
# only reloads it (new summary) and does not touch the device.
if [ -z "$FILTER" ] || [[ replaced-package == *$FILTER* ]]; then
  echo "--- replaced-package (tcp)"
  case_ok=1
  cp "$WORK/clock.qxf" "$WORK/replaced.qxf"
  touch -d '-1 hour' "$WORK/replaced.qxf"
  start_sim replaced tcp "$WORK/replaced.qxf" --device clock --installed tqd=3.20,wex=3.24,tqd-bios=2.16,wex-bios=2.16 "${FAST[@]}"
  timeout 150 "$UPDATE" "-c=$LINE" --repeat 2 "$WORK/replaced.qxf" >"$WORK/replaced.out" 2>"$WORK/replaced.err" &
  upid=$!
  for _ in $(seq 200); do grep -q "connecting" "$WORK/replaced.err" && break; sleep 0.05; done
  cp "$WORK/clock-new.qxf" "$WORK/replaced.tmp" && mv "$WORK/replaced.tmp" "$WORK/replaced.qxf"
  wait $upid
  status=$?
  sim_report replaced >"$WORK/replaced.rep"
  OUT=$WORK/replaced.out ERR=$WORK/replaced.err REP=$WORK/replaced.rep
  [ "$status" -eq 0 ] || fail "exit status $status, expected 0"
  expect_in "$REP" "session on clock: OK"
  expect_clean_requests "$REP"
  expect_count "$REP" "session on" 1
  expect_count "$OUT" "  TQD App:    v3.24" 1
  expect_count "$OUT" "  TQD App:    v3.25" 1
  report_case
fi

# A device server whose port is busy accepts and closes at once: every one
# of three updates fails at once and says why; the program never hangs.
if [ -z "$FILTER" ] || [[ busy-port == *$FILTER* ]]; then
  echo "--- busy-port (tcp)"
  case_ok=1
  python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); c.close()
' >"$WORK/busy.port" &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$WORK/busy.port" ] && break; sleep 0.05; done
  t0=$SECONDS
  timeout 60 "$UPDATE" "-c=127.0.0.1:$(cat "$WORK/busy.port")" --repeat 3 "$WORK/clock.qxf" \
    >"$WORK/busy.out" 2>"$WORK/busy.err"
  status=$?
  OUT=$WORK/busy.out ERR=$WORK/busy.err REP=/dev/null
  [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
  echo "    exit $status after $((SECONDS - t0)) s"
  expect_in "$OUT" "--- update 3 of 3"
  expect_count "$ERR" "korvelupdate: wake-up: " 3
  report_case
fi

# A silent device: "connect failed" after the whole 30 s wake-up wait; no
# answer at all is exit status 5.
if run_case silent-device tcp "$WORK/clock.qxf" 5 "" --device clock --fault silent "${FAST[@]}"; then
  expect_in "$ERR" "connect failed"
  expect_in "$ERR" "ERROR, update failed !!!"
  report_case
fi

echo "e2e: $failures failure(s)"
[ "$failures" -eq 0 ]
