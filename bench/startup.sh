#!/usr/bin/env bash
# Times the start of the tool, whole processes: `morvante --version`, and a
# one-file encode and decode of a 1 s sound (44100 Hz 16-bit stereo), against
# a C++ hello world that this script builds (iostream, the same compiler and
# flags as a release build, so that it loads the same C++ runtime).
#
# Each case is timed by `perf stat -r RUNS` (hyperfine -N where perf is
# missing or may not count), the destination removed before each run; the
# cases take turns for several rounds so that a busy moment of a shared
# machine falls on all of them alike, and the table gives each case's
# median of the rounds' means, their range, and the ratio to hello world.
#
#   bench/startup.sh [path/to/morvante] [rounds] [runs]
#
# rounds defaults to 5, runs to 50. BENCH_DIR chooses where the files live
# (default /dev/shm, else $TMPDIR). STARTUP_BEFORE=path/to/another/morvante
# times that build's cases as well, in the same rounds (a before and after).
set -euo pipefail
cd "$(dirname "$0")/.."
mv_bin=${1:-build/cli/morvante}
rounds=${2:-5}
runs=${3:-50}
[[ -x $mv_bin ]] || { echo "no $mv_bin: build first (cmake --build build)" >&2; exit 2; }
mv_bin=$(realpath "$mv_bin")
cxx=${CXX:-c++}
command -v "$cxx" >/dev/null || { echo "missing a C++ compiler ($cxx)" >&2; exit 2; }

base=${BENCH_DIR:-}
if [[ -z $base ]]; then
  if [[ -d /dev/shm && -w /dev/shm ]]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
fi
work=$(mktemp -d "$base/morvante-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cat >hello.cpp <<'EOF'
#include <iostream>
int main() {
    std::cout << "hello, world\n";
    return 0;
}
EOF
"$cxx" -O2 -o hello hello.cpp
"$mv_bin" -q tone one.wav --seconds 1 --rate 44100 --bits 16 --channels 2
"$mv_bin" -q encode one.wav one.adpcm.wav

tool=hyperfine
if command -v perf >/dev/null && perf stat -r 2 -x, -e task-clock true >/dev/null 2>&1; then
  tool=perf
elif ! command -v hyperfine >/dev/null; then
  echo "missing perf and hyperfine" >&2
  exit 2
fi
echo "in $work ($(stat -f -c %T "$work")); $rounds rounds of $runs runs each, by $tool;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

# mean_ms CMD...: the mean wall time of runs runs of CMD, in milliseconds,
# out.wav removed before each.
mean_ms() {
  if [[ $tool == perf ]]; then
    perf stat -r "$runs" --pre 'rm -f out.wav' -o stat.txt -- "$@" >/dev/null 2>&1
    awk '/seconds time elapsed/ {printf "%.3f", $1 * 1000}' stat.txt
  else
    hyperfine -N -w 5 -r "$runs" --prepare 'rm -f out.wav' --export-json h.json -- "$*" \
      >/dev/null 2>&1
    /usr/bin/python3 -c 'import json; print("%.3f" % (json.load(open("h.json"))["results"][0]["mean"] * 1000))'
  fi
}

names=("hello world" "morvante --version" "morvante encode (1 s)" "morvante decode (1 s)")
cmds=("./hello"
  "$mv_bin --version"
  "$mv_bin -q encode one.wav out.wav"
  "$mv_bin -q decode one.adpcm.wav out.wav")
if [[ -n ${STARTUP_BEFORE:-} ]]; then
  before=$(realpath "$STARTUP_BEFORE")
  names+=("before: --version" "before: encode (1 s)" "before: decode (1 s)")
  cmds+=("$before --version"
    "$before -q encode one.wav out.wav"
    "$before -q decode one.adpcm.wav out.wav")
fi
declare -A got
for ((r = 0; r < rounds; r++)); do
  for i in "${!names[@]}"; do
    read -r -a cmd <<<"${cmds[$i]}"
    got[$i]+="$(mean_ms "${cmd[@]}") "
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
range() { tr ' ' '\n' | grep . | sort -g | awk 'NR==1{lo=$1} {hi=$1} END{printf "%s-%s", lo, hi}'; }
hello=$(median <<<"${got[0]}")
printf '\n%-24s %10s %18s %10s\n' case "median ms" "range ms" "vs hello"
for i in "${!names[@]}"; do
  m=$(median <<<"${got[$i]}")
  printf '%-24s %10.3f %18s %9.2fx\n' "${names[$i]}" "$m" "$(range <<<"${got[$i]}")" \
    "$(awk -v a="$m" -v b="$hello" 'BEGIN{print (b > 0 ? a / b : 0)}')"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
