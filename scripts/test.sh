#!/bin/bash
# Installs what is missing, builds every tree and runs every test:
#   native (gcc, warnings as errors), ASan+UBSan and TSan (clang),
#   Windows (MinGW-w64 cross build, tests under Wine), bounded fuzzing,
#   and the Wine end-to-end run of the dialog program.
# Usage: scripts/test.sh [stage...]   stages: native asan tsan windows fuzz gui
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export WINEPREFIX=${WINEPREFIX:-$ROOT/build/wineprefix}
export WINEDEBUG=-all

scripts/setup.sh || exit 1

STAGES=("$@")
[ ${#STAGES[@]} -eq 0 ] && STAGES=(native asan tsan windows fuzz gui)

passed=0
failed=0
failures=()
declare -A seconds

stage() {  # stage NAME command...
  local name=$1; shift
  local t0=$SECONDS
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== $name FAILED"
  fi
  seconds[$name]=$((SECONDS - t0))
}

configure_build() {  # configure_build PRESET [extra cmake args...]
  local preset=$1; shift
  cmake --preset "$preset" -DKORVEL_WERROR=ON "$@" >/dev/null &&
    cmake --build "build/$preset" -j "$JOBS"
}

run_native() {
  configure_build native && ctest --test-dir build/native --output-on-failure -j "$JOBS"
}

run_asan() {
  configure_build asan &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$JOBS" -LE 'gui'
}

run_tsan() {
  # The threaded parts: platform, channel, worker and the mailbox.
  configure_build tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -L 'platform|channel|protocol|ui|sim|line|hardening|cli|common'
}

run_windows() {
  configure_build windows && ctest --test-dir build/windows --output-on-failure -j 1 -LE 'gui'
}

run_fuzz() {
  configure_build fuzz || return 1
  local ok=0 t
  for t in $(find build/fuzz/fuzz -mindepth 2 -maxdepth 2 -type f -executable | sort); do
    local dir; dir=$(dirname "$t")
    local src=$ROOT/fuzz/$(basename "$dir")
    local corpus=$dir/corpus-$(basename "$t"); mkdir -p "$corpus"
    local seeds=""; [ -d "$src/regressions" ] && seeds=$src/regressions
    local extra=""; [ -f "$src/fuzz.options" ] && extra=$(cat "$src/fuzz.options")
    echo "--- $(basename "$t") for ${FUZZ_SECONDS}s"
    # shellcheck disable=SC2086
    if ! "$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$dir/" $extra "$corpus" $seeds >"$dir/$(basename "$t").log" 2>&1; then
      tail -40 "$dir/$(basename "$t").log"; ok=1
    else
      grep -E 'stat::number_of_executed_units|Done' "$dir/$(basename "$t").log" | tail -2
    fi
  done
  return $ok
}

run_gui() {
  # Needs the native tools (simulator, package tool) and the Windows programs;
  # also runs korvelupdate.exe under Wine against the simulator (no display).
  [ -x build/native/tools/sim/korvel-sim ] || configure_build native || return 1
  [ -d build/windows ] || configure_build windows || return 1
  # One retry: Wine without a window manager hands the focus back late at
  # times, and a key sent before that is lost (the product is not involved).
  ctest --test-dir build/windows --output-on-failure -L 'gui' --repeat until-pass:2
  local rc=$?
  # The dialog at 100 % and 150 %, without font replacement, and every
  # end-to-end moment, as screenshots.
  echo "screenshots: build/windows/tests/gui/artefacts/"
  return $rc
}

for s in "${STAGES[@]}"; do
  case $s in
    native|asan|tsan|windows|fuzz|gui) stage "$s" "run_$s" ;;
    *) echo "unknown stage $s"; exit 64 ;;
  esac
done

echo
for s in "${STAGES[@]}"; do printf '  %-8s %4ss\n' "$s" "${seconds[$s]:-0}"; done
[ $failed -gt 0 ] && echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
