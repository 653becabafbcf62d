#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time on its
# committed seed corpus. Fails on any finding.
#
#   fuzz/run.sh [seconds per target]      default 60
#   fuzz/run.sh --runs N                  each target for N executions instead
#   fuzz/run.sh --regen                   rewrite the seed corpora
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANTE_FUZZ=ON \
  -DMORVANTE_BUILD_TESTS=OFF -DMORVANTE_BUILD_BENCH=OFF -DMORVANTE_BUILD_CLI=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

targets=(fuzz_open fuzz_decode fuzz_encode fuzz_convert fuzz_reader)
if [[ ${1:-} == --regen ]]; then
  rm -rf fuzz/corpus
  "$build/fuzz/make_corpus" fuzz/corpus
  exit 0
fi
limit=(-max_total_time="${1:-60}")
if [[ ${1:-} == --runs ]]; then
  limit=(-runs="$2")
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
out=$build/runs
rm -rf "$out"
mkdir -p "$out"
pids=()
for t in "${targets[@]}"; do
  # Work on a copy: the committed corpus stays as the generator wrote it.
  mkdir -p "$out/$t/corpus" "$out/$t/artifacts"
  cp fuzz/corpus/"$t"/* "$out/$t/corpus/"
  "$build/fuzz/$t" "${limit[@]}" -dict=fuzz/riff.dict -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$t/artifacts/" -print_final_stats=1 "$out/$t/corpus" \
    >"$out/$t/log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$out/$t/log" | awk '{print $2}')
    echo "fuzz: $t: no finding in ${runs:-?} executions"
  else
    echo "fuzz: $t: FINDING (log: $out/$t/log)" >&2
    tail -40 "$out/$t/log" >&2
    status=1
  fi
done
exit $status
