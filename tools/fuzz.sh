#!/usr/bin/env bash
# Runs the fuzz targets for longer than the test suite does and prints, per
# target, how many inputs ran and how many crashed.
#   tools/fuzz.sh [SECONDS_PER_TARGET]   (default 300)
# Needs the host built with its tests (./dev build). New corpus entries go to
# build/host/fuzz/corpus-{target}; crashing inputs to build/host/fuzz/run-{time}/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
build=build/host
targets=(manifest installed)
for target in "${targets[@]}"; do
  if [ ! -x "$build/${target}_fuzz" ]; then
    echo "fuzz: $build/${target}_fuzz is missing; run ./dev build first" >&2
    exit 1
  fi
done
out="$build/fuzz/run-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
status=0
for target in "${targets[@]}"; do
  corpus="$build/fuzz/corpus-$target"
  mkdir -p "$corpus"
  executions=0
  crashes=0
  end=$((SECONDS + seconds))
  # libFuzzer stops at the first crash; it is started again until the time is used.
  while [ $SECONDS -lt $end ]; do
    left=$((end - SECONDS))
    log="$out/$target-$crashes.log"
    if "$build/${target}_fuzz" -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -dict=tests/fuzz/json.dict -artifact_prefix="$out/$target-" "$corpus" "tests/fuzz/seeds/$target" \
        >"$log" 2>&1; then
      crashed=0
    else
      crashed=1
    fi
    ran=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ -z "$ran" ]; then
      # A crash skips the final stats; the last status line still counts the runs.
      ran=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
    fi
    executions=$((executions + ${ran:-0}))
    if [ $crashed -eq 1 ]; then
      crashes=$((crashes + 1))
      status=1
    fi
  done
  echo "$target: $executions executions in ${seconds} s, $crashes crashes"
done
if [ $status -ne 0 ]; then
  echo "crashing inputs and logs: $out" >&2
fi
exit $status
