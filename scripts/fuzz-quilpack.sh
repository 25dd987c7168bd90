#!/bin/bash
# Builds the message-layer fuzz target (libFuzzer, clang, ASan and UBSan) in
# build/fuzz and runs it for a bounded time (QUILPACK_FUZZ_SECONDS, default
# 60). Fails on a crash, a sanitizer report or a round-trip mismatch.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${QUILPACK_FUZZ_SECONDS:-60}
dir=build/fuzz
mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKES_TARGET=host -DKES_SANITIZE=ON \
  -DQUILPACK_FUZZ=ON >"$dir/configure.log" 2>&1 || { tail -30 "$dir/configure.log"; exit 1; }
cmake --build "$dir" --target quilpack_fuzz

# Seeds: a class-selector byte followed by an encoding of that class.
corpus=$dir/quilpack-corpus
mkdir -p "$corpus"
seed() { printf "$2" >"$corpus/seed-$1"; }
seed getstate '\x01\x08\x01\x10\x01\x18\x01\x20\x05\x2a\x02ab\x30\x01'
seed keyparams '\x08\x0a\x04\x08\x01\x10\x02\x0a\x03\x22\x01k'
seed verification '\x0c\x08\x05\x1a\x04\x0a\x02\x08\x01\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x2a\x01A'
seed group '\x09\x1b\x50\x80\x00\x2b\x10\x01\x2c\x1c\x0a\x01A'
seed finishop '\x21\x0a\x02\x08\x01\x12\x02\x0a\x00\x1a\x01d\x2a\x02\x32\x00\x32\x02\x20\x01'
seed csr '\x2c\x08\x01\x12\x04\x0a\x00\x0a\x00\x1a\x01x'

log=$dir/quilpack-fuzz.log
if ! "$dir/generated/pellix/app/quilpack_fuzz" -max_total_time="$secs" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" "$corpus" >"$log" 2>&1; then
  tail -40 "$log"
  echo "quilpack fuzz: FAILED (see $log)"
  exit 1
fi
runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo "?")
echo "quilpack fuzz: $runs runs in ${secs}s, no crash or mismatch"
