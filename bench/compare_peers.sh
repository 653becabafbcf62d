#!/usr/bin/env bash
# Times morvante against sox, ffmpeg and libsndfile on one 10-minute 16-bit
# stereo 44100 Hz file: encoding to 4-bit ADPCM and decoding it back, each as a
# whole process, best of a few runs, with each process's peak memory.
#
#   bench/compare_peers.sh [path/to/morvante] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
mv_bin=${1:-build/cli/morvante}
runs=${2:-3}
for tool in sox ffmpeg sndfile-convert /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup-deps.sh" >&2; exit 2; }
done
[[ -x $mv_bin ]] || { echo "no $mv_bin: build first (./test.sh or cmake --build build)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/in.wav
"$mv_bin" tone "$src" --seconds 600 --rate 44100 --bits 16 --channels 2 --freq 523
"$mv_bin" encode "$src" "$work/ref-adpcm.wav"

# best_of NAME CMD...: runs CMD $runs times; prints "seconds peak_kib" of the fastest.
best_of() {
  local best_t="" best_m=""
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || {
      echo "failed: $*" >&2; cat "$work/err" >&2; exit 1; }
    read -r t m <"$work/t"
    if [[ -z $best_t ]] || awk -v a="$t" -v b="$best_t" 'BEGIN{exit !(a<b)}'; then best_t=$t; best_m=$m; fi
  done
  echo "$best_t $best_m"
}

declare -A enc dec
enc[morvante]=$(best_of "$mv_bin" encode "$src" "$work/o.wav")
enc[sox]=$(best_of sox "$src" -e ms-adpcm "$work/o.wav")
enc[ffmpeg]=$(best_of ffmpeg -v error -nostdin -y -i "$src" -c:a adpcm_ms -block_size 2048 "$work/o.wav")
enc[sndfile]=$(best_of sndfile-convert -ms-adpcm "$src" "$work/o.wav")
in=$work/ref-adpcm.wav
dec[morvante]=$(best_of "$mv_bin" decode "$in" "$work/o.wav")
dec[sox]=$(best_of sox "$in" -e signed -b 16 "$work/o.wav")
dec[ffmpeg]=$(best_of ffmpeg -v error -nostdin -y -i "$in" -c:a pcm_s16le "$work/o.wav")
dec[sndfile]=$(best_of sndfile-convert -pcm16 "$in" "$work/o.wav")

printf '%-10s %10s %12s %10s   %10s %12s %10s\n' tool "encode s" "ours/theirs" "peak KiB" "decode s" "ours/theirs" "peak KiB"
for t in morvante sox ffmpeg sndfile; do
  read -r et em <<<"${enc[$t]}"
  read -r dt dm <<<"${dec[$t]}"
  read -r oet _ <<<"${enc[morvante]}"
  read -r odt _ <<<"${dec[morvante]}"
  er=$(awk -v a="$oet" -v b="$et" 'BEGIN{printf "%.2f", a/b}')
  dr=$(awk -v a="$odt" -v b="$dt" 'BEGIN{printf "%.2f", a/b}')
  printf '%-10s %10s %12s %10s   %10s %12s %10s\n' "$t" "$et" "$er" "$em" "$dt" "$dr" "$dm"
done

# The targets: encode faster than the fastest peer, decode in at most half
# its time, and under 8 MiB of peak memory either way.
verdict=0
read -r oet oem <<<"${enc[morvante]}"
read -r odt odm <<<"${dec[morvante]}"
fe=$(for t in sox ffmpeg sndfile; do read -r s _ <<<"${enc[$t]}"; echo "$s"; done | sort -g | head -1)
fd=$(for t in sox ffmpeg sndfile; do read -r s _ <<<"${dec[$t]}"; echo "$s"; done | sort -g | head -1)
check() { if awk "BEGIN{exit !($2)}"; then echo "met:    $1"; else echo "MISSED: $1"; verdict=1; fi; }
check "encode ${oet}s < fastest peer ${fe}s" "$oet < $fe"
check "decode ${odt}s <= half of fastest peer ${fd}s" "$odt <= $fd / 2"
check "peak memory ${oem} KiB (encode), ${odm} KiB (decode) < 8192 KiB" "$oem < 8192 && $odm < 8192"
exit $verdict
