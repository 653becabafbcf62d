#!/usr/bin/env bash
# One real decode past 4 GiB: an ADPCM file of 44100 Hz stereo long enough
# that its 16-bit PCM passes 4 GiB (7 hours by default), decoded by the tool
# into RF64; then sox (sox --i) and libsndfile (sndfile-info) must report its
# true length, the tool's own info must read it, and --plain-wave must
# refuse the same decode. Not part of CI: it writes some 5.6 GB.
#
#   bench/rf64_decode.sh [path/to/morvante] [hours]
#
# The source is made from one minute of tone, encoded once by the tool, its
# blocks repeated (ADPCM blocks are independent, so the repetition is a
# valid stream). Files go to $BENCH_DIR (default $TMPDIR or /tmp) and are
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
mv_bin=${1:-build/cli/morvante}
hours=${2:-7}
for tool in sox sndfile-info /usr/bin/python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup-deps.sh" >&2; exit 2; }
done
[[ -x $mv_bin ]] || { echo "no $mv_bin: build first" >&2; exit 2; }
mv_bin=$(realpath "$mv_bin")
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/morvante-rf64.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "files in $work ($(df -h --output=avail "$work" | tail -1 | tr -d ' ') free)"

"$mv_bin" -q tone -y "$work/minute.wav" --seconds 60 --rate 44100 --channels 2 --freq 440
"$mv_bin" -q encode -y "$work/minute.wav" "$work/minute.adpcm.wav"

# The long source: the minute's format, its blocks repeated, "fact" counting
# every frame the blocks hold.
/usr/bin/python3 - "$work/minute.adpcm.wav" "$work/long.adpcm.wav" "$hours" <<'EOF'
import struct, sys
src, dst, hours = sys.argv[1], sys.argv[2], float(sys.argv[3])
b = open(src, 'rb').read()
chunks, at = {}, 12
while at + 8 <= len(b):
    cid, size = b[at:at + 4], struct.unpack('<I', b[at + 4:at + 8])[0]
    chunks[cid] = b[at + 8:at + 8 + size]
    at += 8 + size + (size & 1)
fmt, data = chunks[b'fmt '], chunks[b'data']
block, spb = struct.unpack('<H', fmt[12:14])[0], struct.unpack('<H', fmt[18:20])[0]
blocks = len(data) // block
data = data[:blocks * block]
reps = int(hours * 60) + 1
frames = reps * blocks * spb
with open(dst, 'wb') as f:
    body = 4 + (8 + len(fmt)) + 12 + 8 + reps * len(data)
    f.write(b'RIFF' + struct.pack('<I', body) + b'WAVE')
    f.write(b'fmt ' + struct.pack('<I', len(fmt)) + fmt)
    f.write(b'fact' + struct.pack('<II', 4, frames))
    f.write(b'data' + struct.pack('<I', reps * len(data)))
    for _ in range(reps):
        f.write(data)
print(f"source: {reps} x {blocks} blocks of {block} bytes, {frames} frames "
      f"({frames / 44100 / 3600:.2f} h), {body + 8} bytes")
open(dst + '.frames', 'w').write(str(frames))
EOF
frames=$(cat "$work/long.adpcm.wav.frames")
echo "decoded size expected: $((frames * 4)) data bytes (4 GiB is 4294967296)"

echo "--- morvante decode (RF64)"
/usr/bin/time -f "wall %e s, cpu %U+%S s, peak %M KiB" \
  "$mv_bin" -q decode -y "$work/long.adpcm.wav" "$work/out.wav"
ls -l "$work/out.wav"
head -c 48 "$work/out.wav" | od -A d -t x1 | head -3

status=0
check() { # NAME GOT WANT
  if [[ $2 == "$3" ]]; then echo "ok   $1: $2"; else echo "FAIL $1: $2 (want $3)"; status=1; fi
}
check "sox --i -s" "$(sox --i -s "$work/out.wav")" "$frames"
check "sox --i -t" "$(sox --i -t "$work/out.wav")" "wav"
check "sndfile-info Frames" \
  "$(sndfile-info "$work/out.wav" | sed -n 's/^Frames *: *//p' | head -1)" "$frames"
sndfile-info "$work/out.wav" | sed -n '/^RF64/,/^data/p' | head -12
echo "--- morvante info"
"$mv_bin" info "$work/out.wav" 2>&1 | head -20 || true

echo "--- morvante decode --plain-wave (refused)"
if "$mv_bin" -q decode -y --plain-wave "$work/long.adpcm.wav" "$work/plain.wav" 2>"$work/err"; then
  echo "FAIL: --plain-wave wrote a file"; status=1
else
  cat "$work/err"
  check "nothing written" "$([[ -e $work/plain.wav ]] && echo yes || echo no)" "no"
fi
exit $status
