#!/usr/bin/python3
"""Reads a WAVE file's samples and writes them as a new ADPCM file with a
title, through the installed Python package: retitle.py IN OUT TITLE"""
import sys

import morvante


def main(argv):
    if len(argv) != 4:
        print("usage: retitle.py IN OUT TITLE", file=sys.stderr)
        return 2
    try:
        samples, rate = morvante.read(argv[1])
        morvante.write(argv[2], samples, rate, format="adpcm", info={"INAM": argv[3]})
    except morvante.Error as e:
        print(f"retitle.py: {e}", file=sys.stderr)
        return 1
    print(morvante.info(argv[2])["info"][0]["text"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
