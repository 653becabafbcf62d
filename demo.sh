#!/usr/bin/env bash
# Installs what is missing, builds Morvante and shows it at work on a sample
# WAVE file that it makes itself.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

mkdir -p out
mv=build/cli/morvante
set -x
"$mv" -y tone out/sample.wav --seconds 2 --rate 22050 --bits 16 --channels 1 \
  --title "Morvante sample" --artist "Morvante" --comment "A 440 Hz tone made by morvante tone"
"$mv" info out/sample.wav
"$mv" info out/sample.wav INAM
# -y: a run after the first replaces what the one before wrote.
"$mv" -y encode out/sample.wav out/sample-adpcm.wav
"$mv" info --json out/sample-adpcm.wav
"$mv" -y decode out/sample-adpcm.wav out/sample-back.wav --bits 16
cat out/sample-back.wav | "$mv" info - INAM
"$mv" play out/sample-back.wav ||
  { set +x; echo "(no sound output here: playing on the silent device instead)"; set -x;
    "$mv" play --device null out/sample-back.wav; }
