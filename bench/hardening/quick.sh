#!/bin/bash
# CI-sized hardening check (about two minutes): a 20-update soak in one
# korvelupdate process with a dropped link every tenth update (outcomes
# checked against the simulator, descriptors and threads must not grow),
# then SIGINT at seeded random moments in 5 updates (3 over loopback TCP,
# 2 over a pty): exit 130 within 15 s of the signal and the port released.
# Nothing here asserts a speed; 15 s is the worker's own stop bound plus margin.
# Usage: bench/hardening/quick.sh BUILD_DIR   (a tree with korvelupdate,
#        korvel-sim, korvel-line and korvelpack; built when missing)
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?usage: quick.sh BUILD_DIR}
passed=0 failed=0
check() {
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $*"; fi
}
check timeout 300 python3 "$HERE/soak.py" --build "$BUILD" --updates 20 --fault-every 10
check timeout 300 python3 "$HERE/sigint.py" --build "$BUILD" --tcp-runs 3 --pty-runs 2 --seed 11
echo "hardening: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
