#!/usr/bin/env bash
# Compares what two builds write, byte for byte: every export and every
# conversion mode of the tool over a table of sources (made here with sox,
# and the fuzzers' seed files). Used to show that a change of the code's
# inner workings left the output as it was.
#   scripts/compare-builds.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail
old=$(cd "$1" && pwd) new=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
cd "$work/src"
# Sources: the shapes the conversions take, and the seed files of the fuzzers.
for shape in "1 11025 8" "2 22050 16" "2 44100 16" "1 48000 24" "2 8000 32"; do
  read -r ch rate bits <<<"$shape"
  sox -n -r "$rate" -c "$ch" -b "$bits" "s-$ch-$rate-$bits.wav" synth 1.3 pinknoise vol 0.6 \
    2>/dev/null
done
sox -n -r 22050 -c 2 -e floating-point -b 32 "s-float.wav" synth 0.7 sine 300 2>/dev/null
for f in "$here"/fuzz/corpus/*/*; do cp "$f" "seed-$(basename "$(dirname "$f")")-$(basename "$f").wav"; done
cat >"$work/host.c" <<'C'
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
/* Calls the exports of the library at argv[1]: CONVERT2ADPCM, CONVERT2PCM at
   8 and 16 bits, and GETINFOTEXT of every field, for the source argv[2],
   into folder argv[3]; prints every result. */
int main(int argc, char **argv) {
    void *h = dlopen(argv[1], RTLD_NOW);
    if (!h || argc != 4) return 2;
    int32_t (*toAdpcm)(uint16_t, const char *, const char *) = dlsym(h, "CONVERT2ADPCM");
    int32_t (*toPcm)(uint16_t, const char *, const char *, int16_t) = dlsym(h, "CONVERT2PCM");
    int32_t (*info)(const char *, char *, uint16_t) = dlsym(h, "GETINFOTEXT");
    char out[4096];
    snprintf(out, sizeof out, "%s/adpcm.wav", argv[3]);
    printf("CONVERT2ADPCM %d\n", toAdpcm(0, argv[2], out));
    for (int bits = 8; bits <= 16; bits += 8) {
        snprintf(out, sizeof out, "%s/pcm%d.wav", argv[3], bits);
        printf("CONVERT2PCM %d %d\n", bits, toPcm(0, argv[2], out, (int16_t)bits));
    }
    for (uint16_t f = 0; f < 24; ++f) {
        static char text[70000];
        strcpy(text, "(untouched)");
        info(argv[2], text, f);
        printf("GETINFOTEXT %u %s\n", f, text);
    }
    return 0;
}
C
cc -O1 -o "$work/host" "$work/host.c" -ldl
run() { # build outdir
  local b=$1 o=$2
  mkdir -p "$o"
  for s in "$work"/src/*.wav; do
    local n d
    n=$(basename "$s" .wav)
    d="$o/$n"
    mkdir -p "$d"
    "$work/host" "$b/libmorvante.so" "$s" "$d" >"$d/exports.txt" 2>&1 || echo "host $?" >>"$d/exports.txt"
    for q in compat good best; do
      "$b/cli/morvante" -q -y encode --quality "$q" "$s" "$d/enc-$q.wav" >/dev/null 2>"$d/enc-$q.err" || echo "exit $?" >>"$d/enc-$q.err"
    done
    "$b/cli/morvante" -q -y encode --short-last-block --drop-chunks "$s" "$d/enc-short.wav" >/dev/null 2>"$d/enc-short.err" || true
    for bits in 8 16; do
      "$b/cli/morvante" -q -y decode --bits "$bits" "$d/enc-good.wav" "$d/dec-$bits.wav" >/dev/null 2>&1 || true
      "$b/cli/morvante" -q -y decode --bits "$bits" --keep-padding --keep-going "$s" "$d/decsrc-$bits.wav" >/dev/null 2>"$d/decsrc-$bits.err" || true
    done
    "$b/cli/morvante" info --json "$s" >"$d/info.json" 2>&1 || true
    "$b/cli/morvante" test "$s" >"$d/test.txt" 2>&1 || true
    "$b/cli/morvante" -q -y encode - - <"$s" >"$d/pipe.wav" 2>/dev/null || true
  done
  # Paths differ between the two runs only by the output folder's name.
  { grep -rl "$o" "$o" 2>/dev/null || true; } | xargs -r sed -i "s|$o|OUT|g"
}
run "$old" "$work/old"
run "$new" "$work/new"
files=$(find "$work/old" -type f | wc -l)
if diff -r "$work/old" "$work/new" >"$work/diff.txt"; then
  echo "same bytes: $files files from $(ls "$work"/src | wc -l) sources"
else
  head -50 "$work/diff.txt" || true
  echo "DIFFERENT: $(grep -c '^diff\|^Files\|^Only\|^Binary files' "$work/diff.txt") of $files files"
  exit 1
fi
