#!/usr/bin/env bash
# Installs the Debian packages that building and testing Morvante need, and
# only those that are missing. Safe to run again and again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config libtsan2
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libasound2-dev nlohmann-json3-dev
  sox sndfile-programs ffmpeg time espeak-ng parallel
  clang libclang-rt-14-dev clang-format
  python3 python3-pytest python3-numpy python3-dask python3-distributed
  zsh
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q </dev/null
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
