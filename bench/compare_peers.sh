#!/usr/bin/env bash
# Times morvante against sox, ffmpeg and libsndfile, and against cp, as whole
# processes: encoding to 4-bit ADPCM and decoding it back, on a 60-minute
# 16-bit stereo 44100 Hz file and a 60-minute 16-bit mono 22050 Hz file. For
# each tool: the wall time of its fastest run, the CPU seconds (user + system)
# and the peak memory of that run. The runs of all tools are interleaved, one
# round after another, so that a busy moment of a shared machine falls on all
# of them alike. Then the targets, as ratios measured in this one run.
#
#   bench/compare_peers.sh [path/to/morvante] [runs]
#
# MORVANTE_ENCODE_ARGS adds options to every timed morvante encode, e.g.
# MORVANTE_ENCODE_ARGS="--quality compat" to time that encoder instead of the
# default one.
#
# Every file lives in one place for the whole run: a tmpfs (/dev/shm) when
# there is one, else $TMPDIR; BENCH_DIR=/some/dir chooses (e.g. a disk). The
# place and its file system are printed first.
set -euo pipefail
cd "$(dirname "$0")/.."
mv_bin=${1:-build/cli/morvante}
runs=${2:-3}
read -r -a enc_args <<<"${MORVANTE_ENCODE_ARGS:-}"
for tool in sox ffmpeg sndfile-convert taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup-deps.sh" >&2; exit 2; }
done
[[ -x $mv_bin ]] || { echo "no $mv_bin: build first (./test.sh or cmake --build build)" >&2; exit 2; }
mv_bin=$(realpath "$mv_bin")

base=${BENCH_DIR:-}
if [[ -z $base ]]; then
  if [[ -d /dev/shm && -w /dev/shm ]]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
fi
work=$(mktemp -d "$base/morvante-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "files in $work ($(stat -f -c %T "$work")); $runs runs of each, interleaved; $(nproc) CPUs"
echo "morvante encode options: ${enc_args[*]:-(none)}"

# run_once KEY CMD...: one timed run; keeps the fastest run's "wall cpu peak_kib" in res[KEY].
# Every tool writes $work/out.wav, removed before each run (untimed), so that
# none of them pays for freeing an earlier output.
declare -A res
run_once() {
  local key=$1
  shift
  rm -f "$work/out.wav"
  /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || {
    echo "failed: $*" >&2; cat "$work/err" >&2; exit 1; }
  local t u s m
  read -r t u s m <"$work/t"
  local cpu
  cpu=$(awk -v u="$u" -v s="$s" 'BEGIN{printf "%.2f", u + s}')
  local old=${res[$key]:-}
  if [[ -z $old ]] || awk -v a="$t" -v b="${old%% *}" 'BEGIN{exit !(a<b)}'; then
    res[$key]="$t $cpu $m"
  fi
}
field() { # field KEY N: the Nth of "wall cpu peak"
  local -a f
  read -r -a f <<<"${res[$1]}"
  echo "${f[$(($2 - 1))]}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}'; }

verdict=0
check() { # check TEXT CONDITION
  if awk "BEGIN{exit !($2)}"; then echo "met:    $1"; else echo "MISSED: $1"; verdict=1; fi
}

# bench_file NAME CHANNELS RATE BLOCK: one file's table and targets.
bench_file() {
  local name=$1 ch=$2 rate=$3 block=$4
  local src=$work/$name.wav ref=$work/$name-adpcm.wav pcm=$work/$name-pcm.wav out=$work/out.wav
  "$mv_bin" tone "$src" --seconds 3600 --rate "$rate" --bits 16 --channels "$ch" --freq 523
  "$mv_bin" encode "$src" "$ref"
  "$mv_bin" decode "$ref" "$pcm"
  res=()
  for ((r = 0; r < runs; r++)); do
    run_once enc.cp cp "$src" "$out"
    run_once enc.morvante "$mv_bin" encode "${enc_args[@]}" "$src" "$out"
    run_once enc.sox sox "$src" -e ms-adpcm "$out"
    run_once enc.ffmpeg ffmpeg -v error -nostdin -y -i "$src" -c:a adpcm_ms -block_size "$block" "$out"
    run_once enc.sndfile sndfile-convert -ms-adpcm "$src" "$out"
    run_once enc.one taskset -c 0 "$mv_bin" encode "${enc_args[@]}" "$src" "$out"
    run_once enc.eight taskset -c 0-7 "$mv_bin" encode "${enc_args[@]}" "$src" "$out"
    run_once dec.cp cp "$pcm" "$out"
    run_once dec.morvante "$mv_bin" decode "$ref" "$out"
    run_once dec.sox sox "$ref" -e signed -b 16 "$out"
    run_once dec.ffmpeg ffmpeg -v error -nostdin -y -i "$ref" -c:a pcm_s16le "$out"
    run_once dec.sndfile sndfile-convert -pcm16 "$ref" "$out"
  done
  rm -f "$out"

  echo
  echo "== $name: 60 minutes, 16-bit, $ch channel(s), $rate Hz ($(du -m "$src" | cut -f1) MiB PCM, $(du -m "$ref" | cut -f1) MiB ADPCM)"
  printf '%-10s %9s %9s %12s %9s   %9s %9s %12s %9s\n' tool "enc s" "enc cpu" "ours/theirs" "peak KiB" \
    "dec s" "dec cpu" "ours/theirs" "peak KiB"
  local oe od
  oe=$(field enc.morvante 1)
  od=$(field dec.morvante 1)
  for t in morvante sox ffmpeg sndfile cp; do
    printf '%-10s %9s %9s %12s %9s   %9s %9s %12s %9s\n' "$t" \
      "$(field enc.$t 1)" "$(field enc.$t 2)" "$(ratio "$oe" "$(field enc.$t 1)")" "$(field enc.$t 3)" \
      "$(field dec.$t 1)" "$(field dec.$t 2)" "$(ratio "$od" "$(field dec.$t 1)")" "$(field dec.$t 3)"
  done
  echo "(cp: encode row copies the PCM input; decode row copies a file of the decoded output's size)"
  printf 'encode under taskset: 1 CPU %ss, 8 CPUs %ss\n' "$(field enc.one 1)" "$(field enc.eight 1)"

  local fe fd
  fe=$(for t in sox ffmpeg sndfile; do field enc.$t 1; done | sort -g | head -1)
  fd=$(for t in sox ffmpeg sndfile; do field dec.$t 1; done | sort -g | head -1)
  check "encode $(ratio "$oe" "$fe")x the fastest peer (${oe}s / ${fe}s) <= 0.3x" "$oe <= 0.3 * $fe"
  check "encode $(ratio "$oe" "$(field enc.cp 1)")x cp of the input <= 2x" "$oe <= 2 * $(field enc.cp 1)"
  check "decode $(ratio "$od" "$fd")x the fastest peer (${od}s / ${fd}s) <= 0.35x" "$od <= 0.35 * $fd"
  check "decode $(ratio "$od" "$(field dec.cp 1)")x cp of the output size <= 1.5x" \
    "$od <= 1.5 * $(field dec.cp 1)"
  check "encode CPU $(ratio "$(field enc.morvante 2)" "$(field enc.sndfile 2)")x libsndfile's per run <= 1x" \
    "$(field enc.morvante 2) <= $(field enc.sndfile 2)"
  check "encode on 8 CPUs $(ratio "$(field enc.one 1)" "$(field enc.eight 1)")x faster than on 1 >= 5x" \
    "$(field enc.one 1) >= 5 * $(field enc.eight 1)"
  check "peak memory $(field enc.morvante 3) KiB (encode), $(field dec.morvante 3) KiB (decode) < 16384 KiB" \
    "$(field enc.morvante 3) < 16384 && $(field dec.morvante 3) < 16384"
  rm -f "$src" "$ref" "$pcm"
}

bench_file stereo44k 2 44100 2048
bench_file mono22k 1 22050 512
exit $verdict
