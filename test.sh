#!/usr/bin/env bash
# Installs what is missing, builds Morvante and runs the whole test suite.
#   ./test.sh              normal build in build/
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   ./test.sh --tsan       ThreadSanitizer build in build-tsan/ (the concurrency tests alone:
#                          cmake --build build-tsan --target morvante_concurrency_tests)
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps.sh

build=build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ ${1:-} == --sanitize ]]; then
  build=build-asan
  cmake_args+=(-DMORVANTE_SANITIZE=ON -DMORVANTE_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
elif [[ ${1:-} == --tsan ]]; then
  build=build-tsan
  cmake_args+=(-DMORVANTE_TSAN=ON -DMORVANTE_BUILD_BENCH=OFF)
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
fi

jobs=$(nproc)
cmake -S . -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
