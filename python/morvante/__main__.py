"""python3 -m morvante FILE...: one JSON line per file, as ``morvante info --json``.

A file that cannot be opened gives the line {"file": ..., "error": ...} and
a message on stderr; the exit status is then 1. "-" reads standard input.
"""

from __future__ import annotations

import json
import os
import sys
from typing import List, Optional

from . import _files
from ._errors import Error


def _line(d: dict) -> str:
    return json.dumps(d, ensure_ascii=False, separators=(",", ":"))


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if not args or args[0] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stdout if args else sys.stderr)
        return 0 if args else 2
    if args.count("-") > 1:
        print("morvante: standard input ('-') can be read once", file=sys.stderr)
        return 2
    status = 0
    out = sys.stdout
    for arg in args:
        raw = os.fsencode(arg)
        try:
            if arg == "-":
                d = _files.info(sys.stdin.buffer.read())
                d["file"] = "-"
            else:
                d = _files.info(arg)
        except Error as e:
            print("morvante: " + str(e), file=sys.stderr)
            failed: dict = {}
            _files.put_text(failed, "file", raw)
            failed["error"] = str(e)
            print(_line(failed), file=out)
            status = 1
            continue
        if d["data_bytes_held"] < d["data_bytes"]:
            print(
                "morvante: warning: '%s' is shorter than its header says: its data chunk claims "
                "%d bytes, the file holds %d; shown is what it holds"
                % (arg, d["data_bytes"], d["data_bytes_held"]),
                file=sys.stderr,
            )
        try:
            print(_line(d), file=out)
            out.flush()
        except BrokenPipeError:
            # Nobody reads what follows: end quietly.
            sys.stdout = None  # type: ignore[assignment]
            return 141
    return status


if __name__ == "__main__":
    sys.exit(main())
