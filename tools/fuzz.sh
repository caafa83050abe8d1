#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/) with clang and runs each for a
# while, all at once: ./tools/fuzz.sh [seconds per target, default 600]
# Prints the executions of each target and any crash; exits non-zero on one.
# The corpus grows in build/fuzz/corpus/, seeded from tests/fuzz/seeds/; a
# crashing input is kept in build/fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
out=build/fuzz
cmake -S . -B "$out" -G Ninja -DPENNARK_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$out" >/dev/null
mkdir -p "$out/crashes"
# Stacks with names.
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer; fi

targets=()
for source in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
pids=()
for target in "${targets[@]}"; do
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  [ -d "tests/fuzz/seeds/$target" ] && cp -n "tests/fuzz/seeds/$target"/* "$corpus"/ 2>/dev/null || true
  extra=()
  case "$target" in bridge_message_fuzz | manifest_fuzz | installed_fuzz) extra+=("-dict=tests/fuzz/json.dict") ;; esac
  "$out/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/crashes/$target-" "${extra[@]}" "$corpus" >"$out/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=CRASH; failed=1; fi
  runs=$(grep -oE '^Done [0-9]+ runs in [0-9]+ second' "$out/$target.log" | tail -n 1 || true)
  printf '%-22s %-6s %s\n' "$target" "$status" "${runs:-no summary}"
  if [ "$status" = CRASH ]; then
    grep -E 'ERROR|SUMMARY|Test unit written|runtime error' "$out/$target.log" | head -n 8 | sed 's/^/    /'
  fi
done
exit $failed
