#!/usr/bin/env bash
# Installs what is missing, builds Morvante and shows it at work on a sample
# WAVE file that it makes itself.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps.sh

echo "Building Morvante in build/ (the first build takes a minute or two)..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The build's own percentage on one line; the compiler's messages, on
# stderr, come through as they are.
cmake --build build -j "$(nproc)" | while IFS= read -r line; do
  if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
    printf '\rbuilding: %3d%%' "${BASH_REMATCH[1]}"
  fi
done
printf '\rbuilt: build/cli/morvante\n'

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
