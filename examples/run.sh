#!/usr/bin/env bash
# Builds the examples against the Morvante installed in PREFIX and runs them
# on a tone the installed tool makes: the C program through pkg-config (run
# with LD_LIBRARY_PATH, as a program linked against a private prefix is) and
# through CMake's find_package (which records the library's folder itself).
#   examples/run.sh PREFIX [SCRATCH]
set -euo pipefail
prefix=$(realpath "$1")
scratch=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$scratch"

"$prefix/bin/morvante" -y tone "$scratch/in.wav" --seconds 0.5 --title "Example tone" >/dev/null

cmake -S "$here" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/build" >/dev/null
"$scratch/build/convert" "$scratch/in.wav" "$scratch/out.wav"
"$scratch/build/show" "$scratch/out.wav"
"$scratch/build/retitle" "$scratch/in.wav" "$scratch/retitled.wav" "A new title"
"$scratch/build/show" "$scratch/retitled.wav" | grep -q "INAM Name       A new title"

pc=$(dirname "$(find "$prefix" -name morvante.pc | head -n 1)")
# shellcheck disable=SC2046 # pkg-config's flags are separate words
cc "$here/c/convert.c" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs morvante) \
  -o "$scratch/convert-pc"
LD_LIBRARY_PATH=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir morvante) \
  "$scratch/convert-pc" "$scratch/in.wav" "$scratch/out-pc.wav"
cmp "$scratch/out.wav" "$scratch/out-pc.wav"

# The Python script, through the package installed beside the library (where
# Debian's python3 is).
if [[ -x /usr/bin/python3 ]]; then
  package=$(dirname "$(find "$prefix" -path '*/morvante/__init__.py' | head -n 1)")
  PYTHONPATH=$(dirname "$package") /usr/bin/python3 "$here/python/retitle.py" \
    "$scratch/in.wav" "$scratch/retitled.py.wav" "A title from Python" |
    grep -qx "A title from Python"
  "$scratch/build/show" "$scratch/retitled.py.wav" | grep -q "INAM Name       A title from Python"
fi
