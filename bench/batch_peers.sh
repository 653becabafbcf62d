#!/usr/bin/env bash
# Times a batch of many small files, whole processes: morvante's own batch
# (`encode in/*.wav -o out`, and decode) against `cp -r` of the same bytes,
# and against one process per file under `xargs -P N` and GNU parallel for
# morvante, sox, ffmpeg and sndfile-convert, N the cores this shell may use
# (nproc). The files are 2-10 s of 16-bit sound, mono and stereo at several
# rates, made once with `morvante tone`.
#
# Each round runs every case once, in the same order, so that a busy moment
# of a shared machine falls on all of them alike; the table gives each
# case's median wall time and CPU seconds (user + system, children
# included) over the rounds, its files per second and its largest peak
# memory (the largest single process: for xargs and parallel, one tool's
# process), then the ratios to cp. For the batch itself it adds the threads
# it made (strace, one untimed run) at the full count and at a fifth of it,
# which should be the same.
#
#   bench/batch_peers.sh [path/to/morvante] [rounds] [files]
#
# rounds defaults to 3, files to 2000. BENCH_DIR=/some/dir puts the files
# elsewhere than /dev/shm (or $TMPDIR without it). BATCH_NO_PARALLEL=1 leaves
# out GNU parallel (its dispatch alone takes about 12 s per 2,000 files and
# tool); BATCH_ONLY=morvante leaves out the peers and their decode too.
# BATCH_BEFORE=path/to/another/morvante times that build's batch and its
# xargs runs as well, in the same rounds (a before and after).
# Decoding's cp is the same `cp -r` of the PCM sources: the decoded files
# hold the same number of bytes give or take a block's padding.
set -euo pipefail
cd "$(dirname "$0")/.."
mv_bin=${1:-build/cli/morvante}
rounds=${2:-3}
count=${3:-2000}
jobs=$(nproc)
[[ -x $mv_bin ]] || { echo "no $mv_bin: build first (cmake --build build)" >&2; exit 2; }
mv_bin=$(realpath "$mv_bin")
before=${BATCH_BEFORE:-}
if [[ -n $before ]]; then
  [[ -x $before ]] || { echo "no $before" >&2; exit 2; }
  before=$(realpath "$before")
fi
only=${BATCH_ONLY:-}
tools=(/usr/bin/time xargs)
[[ $only == morvante ]] || tools+=(sox ffmpeg sndfile-convert)
[[ -n ${BATCH_NO_PARALLEL:-} || $only == morvante ]] || tools+=(parallel)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup-deps.sh" >&2; exit 2; }
done

base=${BENCH_DIR:-}
if [[ -z $base ]]; then
  if [[ -d /dev/shm && -w /dev/shm ]]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
fi
work=$(mktemp -d "$base/morvante-batch.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir in adpcm

# The sources: lengths, rates and channel counts spread over the batch, the
# same for every run of the script (a fixed seed).
rates=(8000 11025 16000 22050 32000 44100 48000)
RANDOM=32
for ((i = 0; i < count; i++)); do
  printf 'in/f%05d.wav\0--seconds\0%d.%d\0--rate\0%d\0--channels\0%d\0--freq\0%d\0' \
    "$i" $((2 + RANDOM % 8)) $((RANDOM % 10)) "${rates[RANDOM % ${#rates[@]}]}" \
    $((1 + RANDOM % 2)) $((200 + RANDOM % 1800))
done | xargs -0 -n 9 -P "$jobs" "$mv_bin" -q tone
"$mv_bin" -q -y encode in/*.wav -o adpcm
( cd in && printf '%s\0' *.wav ) >names
bytes=$(du -sb in | cut -f1)
echo "files in $work ($(stat -f -c %T "$work")): $count sources, $((bytes / 1000000)) MB of PCM;" \
  "$rounds rounds, interleaved; N = $jobs (nproc), $(getconf _NPROCESSORS_ONLN) CPUs online"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# One process per file, under xargs or GNU parallel: sets line to the
# command for CMD, in which @IN@ and @OUT@ stand for SRC/NAME and out/NAME;
# the names come on standard input.
line=()
per_file() { # per_file DISPATCH SRC CMD...
  local how=$1 src=$2
  shift 2
  local -a cmd=("$@")
  cmd=("${cmd[@]//@IN@/$src/\{\}}")
  cmd=("${cmd[@]//@OUT@/out/\{\}}")
  if [[ $how == xargs ]]; then
    line=(xargs -0 -P "$jobs" -I{} "${cmd[@]}")
  else
    line=(parallel -0 -j "$jobs" "${cmd[@]}")
  fi
}

declare -A walls cpus peaks
cases=()
# run_case KEY CMD...: one timed run into a fresh, empty out/ (made and
# emptied untimed; cp makes its own). Standard input is the list of names.
run_case() {
  local key=$1
  shift
  rm -rf out
  [[ $key == cp* ]] || mkdir out
  # The wall time to the millisecond (time's own is to the hundredth).
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%e %U %S %M" -o t "$@" >/dev/null 2>err || {
    echo "failed: $key: $*" >&2; head -5 err >&2; exit 1; }
  t1=$(date +%s%N)
  local n
  n=$(find out -name '*.wav' | wc -l)
  ((n == count)) || { echo "$key wrote $n files of $count" >&2; head -5 err >&2; exit 1; }
  local e u s m
  read -r e u s m <t
  e=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", (b - a) / 1e9}')
  [[ -n ${walls[$key]:-} ]] || cases+=("$key")
  walls[$key]+="$e "
  cpus[$key]+="$(awk -v u="$u" -v s="$s" 'BEGIN{printf "%.2f", u + s}') "
  if ((m > ${peaks[$key]:-0})); then peaks[$key]=$m; fi
}

enc_mv=("$mv_bin" -q -y encode @IN@ @OUT@)
enc_sox=(sox @IN@ -e ms-adpcm @OUT@)
enc_ffmpeg=(ffmpeg -nostdin -hide_banner -loglevel error -y -i @IN@ -c:a adpcm_ms @OUT@)
enc_sndfile=(sndfile-convert -ms-adpcm @IN@ @OUT@)
dec_mv=("$mv_bin" -q -y decode @IN@ @OUT@)
dec_sox=(sox @IN@ -e signed-integer -b 16 @OUT@)
dec_ffmpeg=(ffmpeg -nostdin -hide_banner -loglevel error -y -i @IN@ -c:a pcm_s16le @OUT@)
dec_sndfile=(sndfile-convert -pcm16 @IN@ @OUT@)

one_round() {
  run_case "cp -r" cp -r in out
  run_case "morvante encode batch" "$mv_bin" -q -y encode in/*.wav -o out
  run_case "morvante decode batch" "$mv_bin" -q -y decode adpcm/*.wav -o out
  if [[ -n $before ]]; then
    run_case "before: morvante encode batch" "$before" -q -y encode in/*.wav -o out
    run_case "before: morvante decode batch" "$before" -q -y decode adpcm/*.wav -o out
  fi
  local how dir tool src name P
  for how in xargs parallel; do
    [[ $how == parallel && (-n ${BATCH_NO_PARALLEL:-} || $only == morvante) ]] && continue
    P="-P$jobs"
    [[ $how == parallel ]] && P="-j$jobs"
    for dir in enc dec; do
      src=in
      [[ $dir == dec ]] && src=adpcm
      for tool in mv sox ffmpeg sndfile; do
        [[ $tool != mv && $only == morvante ]] && continue
        local -n args=${dir}_$tool
        name=$tool
        [[ $tool == mv ]] && name=morvante
        [[ $tool == sndfile ]] && name=sndfile-convert
        per_file "$how" "$src" "${args[@]}"
        run_case "$how $P $name ${dir}ode" "${line[@]}" <names
        if [[ $tool == mv && $how == xargs && -n $before ]]; then
          per_file "$how" "$src" "$before" "${args[@]:1}"
          run_case "before: $how $P $name ${dir}ode" "${line[@]}" <names
        fi
      done
    done
  done
}
for ((r = 1; r <= rounds; r++)); do
  one_round
  echo "round $r done; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
rm -rf out

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
range() { tr ' ' '\n' | grep . | sort -g | awk 'NR==1{lo=$1} {hi=$1} END{printf "%s-%s", lo, hi}'; }
cp_wall=$(median <<<"${walls["cp -r"]}")
printf '\n%-38s %8s %13s %8s %9s %10s %8s\n' case "wall s" "wall range" "CPU s" files/s "peak MiB" "vs cp"
for key in "${cases[@]}"; do
  w=$(median <<<"${walls[$key]}")
  c=$(median <<<"${cpus[$key]}")
  printf '%-38s %8.3f %13s %8.2f %9.0f %10.1f %7.2fx\n' "$key" "$w" "$(range <<<"${walls[$key]}")" \
    "$c" "$(awk -v n="$count" -v w="$w" 'BEGIN{print (w > 0 ? n / w : 0)}')" \
    "$(awk -v m="${peaks[$key]}" 'BEGIN{print m / 1024}')" \
    "$(awk -v a="$w" -v b="$cp_wall" 'BEGIN{print (b > 0 ? a / b : 0)}')"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# The batch's threads and peak memory at the full count and at a fifth of
# it: flat when the batch hands its files to one set of workers.
if command -v strace >/dev/null; then
  for bin in "$mv_bin" ${before:+"$before"}; do
  [[ -n $before ]] && echo "$bin:"
  for n in $((count / 5)) "$count"; do
    mapfile -t some < <(tr '\0' '\n' <names | head -n "$n" | sed 's|^|in/|')
    rm -rf out
    strace -f -qq -e trace=clone,clone3 -e signal=none -o clones \
      "$bin" -q -y encode "${some[@]}" -o out >/dev/null
    rm -rf out
    /usr/bin/time -f "%M" -o t "$bin" -q -y encode "${some[@]}" -o out >/dev/null
    # A call that another thread's line cut in two ends on its "resumed" line.
    made=$(grep -cE '^[0-9]+ +(clone3?\(|<\.\.\. clone3? resumed).*= [0-9]+$' clones || true)
    echo "batch of $n files: $made threads made, peak $(($(cat t) / 1024)) MiB"
  done
  done
fi
