#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, address and undefined-behaviour
# sanitizers) and runs each for the given number of seconds (default 60).
#   bash scripts/fuzz.sh [seconds] [target-name-filter]
# FUZZ_JOBS targets run side by side (default 2); FUZZ_BUILD_DIR moves the build;
# FUZZ_SEED fixes libFuzzer's seed so that a run can be repeated.
# Corpora grow in build/fuzz/corpus/<target> between runs; a crash, leak or
# time-out leaves its input in build/fuzz/findings/<target>/ and fails the run.
# A summary table goes to build/fuzz/summary.md.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
filter="${2:-}"
jobs="${FUZZ_JOBS:-2}"

out="${FUZZ_BUILD_DIR:-build/fuzz}"
cmake --preset fuzz -B "$out" >/dev/null
cmake --build "$out" --target ovra_fuzz

mkdir -p "$out/corpus" "$out/findings" "$out/logs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local name="$1" binary="$2" seeds="$3" dict="$4"
  local corpus="$out/corpus/$name" findings="$out/findings/$name" log="$out/logs/$name.log"
  mkdir -p "$corpus" "$findings"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
              -print_final_stats=1 -artifact_prefix="$findings/")
  [[ "$dict" != - ]] && args+=(-dict="$dict")
  [[ -n "${FUZZ_SEED:-}" ]] && args+=(-seed="$FUZZ_SEED")
  local dirs=("$corpus")
  [[ "$seeds" != - && -d "$seeds" ]] && dirs+=("$seeds")
  if "$binary" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    echo ok >"$out/logs/$name.result"
  else
    echo failed >"$out/logs/$name.result"
  fi
}

manifest="$out/fuzz-targets.txt"
rows=()
while IFS= read -r row; do
  [[ -n "$row" ]] || continue
  [[ -z "$filter" || "$row" == *"$filter"* ]] && rows+=("$row")
done <"$manifest"
((${#rows[@]})) || { echo "no fuzz targets match '$filter'" >&2; exit 1; }

running=0
for row in "${rows[@]}"; do
  IFS=$'\t' read -r name binary seeds dict <<<"$row"
  rm -f "$out/logs/$name.result"
  run_one "$name" "$binary" "$seeds" "$dict" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
summary="$out/summary.md"
echo "| target | seconds | execs | corpus | result |" >"$summary"
echo "|---|---|---|---|---|" >>"$summary"
for row in "${rows[@]}"; do
  IFS=$'\t' read -r name _ _ _ <<<"$row"
  log="$out/logs/$name.log"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  units=$(find "$out/corpus/$name" -type f | wc -l)
  result=$(cat "$out/logs/$name.result" 2>/dev/null || echo missing)
  if [[ "$result" != ok ]]; then
    failed=1
    result="FINDING (see $log and $out/findings/$name/)"
  else
    result="0 findings"
  fi
  echo "| $name | $seconds | ${execs:-?} | $units | $result |" >>"$summary"
done
cat "$summary"
exit "$failed"
