#!/bin/bash
# Builds and tests every preset given, then the integration tests once more
# with the ARM builds of the apps under qemu-user; prints one summary line per
# preset and fails when any build or test failed. With KES_PRUNE_BUILDS=1 (CI)
# a preset's build tree that nothing later needs is removed once its tests
# have run, so the whole run fits on a small disk.
set -u
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
declare -A summary
status=0
needed_later() { case "$1" in host|zel|tz) return 0 ;; *) return 1 ;; esac; }
mkdir -p build
echo "disk free before the build: $(df -h --output=avail build | tail -1 | tr -d ' ')"
for p in "$@"; do
  log=build/$p.test.log
  mkdir -p build
  if ! cmake --preset "$p" >"$log" 2>&1 || ! cmake --build --preset "$p" -j "$JOBS" >>"$log" 2>&1; then
    tail -50 "$log"
    summary[$p]="$p: BUILD FAILED (see $log)"
    status=1
    continue
  fi
  if ctest --preset "$p" -j "$JOBS" 2>&1 | tee -a "$log" | tail -40; then :; fi
  line=$(grep -E "tests passed|tests failed" "$log" | tail -1)
  if grep -q "100% tests passed" <<<"$line"; then
    summary[$p]="$p: $line"
  elif [ -z "$line" ]; then
    summary[$p]="$p: no tests"
  else
    summary[$p]="$p: FAILED: $line"
    status=1
  fi
  if [ "${KES_PRUNE_BUILDS:-0}" = 1 ] && ! needed_later "$p"; then
    rm -rf "build/$p"
  fi
done
# Integration tests again, with the simulator starting the ARM app builds.
if [ -x build/host/sim/socsim ] && [ -d build/zel ] && [ -d build/tz ]; then
  log=build/integration-arm.test.log
  if SOCSIM_APP_DIR_ZEL=$PWD/build/zel SOCSIM_APP_DIR_MAIN=$PWD/build/tz \
     ctest --test-dir build/host -L integration -j "$JOBS" --output-on-failure >"$log" 2>&1; then
    summary[integration-arm]="integration-arm: $(grep -E 'tests passed|tests failed' "$log" | tail -1)"
  else
    tail -60 "$log"
    summary[integration-arm]="integration-arm: FAILED: $(grep -E 'tests passed|tests failed' "$log" | tail -1)"
    status=1
  fi
fi
# Bounded fuzz runs of the parsers.
for f in scripts/fuzz-*.sh; do
  [ -x "$f" ] || continue
  name=$(basename "$f" .sh)
  log=build/$name.log
  if "$f" >"$log" 2>&1; then
    summary[$name]="$name: passed ($(tail -1 "$log"))"
  else
    tail -40 "$log"
    summary[$name]="$name: FAILED (see $log)"
    status=1
  fi
  extra="${extra:-} $name"
done
echo
echo "== summary =="
for p in "$@" integration-arm ${extra:-}; do
  [ -n "${summary[$p]:-}" ] && echo "${summary[$p]}"
done
exit $status
