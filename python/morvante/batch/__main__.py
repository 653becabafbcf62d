"""python3 -m morvante.batch: convert many files, here or on a Dask cluster.

    python3 -m morvante.batch encode SRC... DST [--scheduler tcp://host:8786] [--quality best]
    python3 -m morvante.batch decode SRC... DST [--bits 8]

Each SRC is a file, a folder (its WAVE files at any depth) or a glob pattern
("music/**/*.wav"); each file goes below DST at the place it has below its
SRC. One JSON line per file goes to standard output (or --results FILE), a
one-line summary to stderr, and a progress line on a terminal. Exit status 0
when no file failed, 1 when one did, 2 for a command line the batch does not
take.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import List, Optional

from . import PlanError, run, summary


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python3 -m morvante.batch", description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    for name in ("encode", "decode"):
        c = sub.add_parser(name, help=f"{name} every file")
        c.add_argument("paths", nargs="+", metavar="SRC... DST", help="the sources, then the destination folder")
        c.add_argument("--scheduler", help="the Dask scheduler's address (tcp://host:8786); without it, this machine")
        c.add_argument("--workers", type=int, help="threads on this machine (default: one a core)")
        c.add_argument("--retries", type=int, default=2, help="tries after the first for a failed file (default 2)")
        c.add_argument("--results", help="write the JSON lines to this file instead of standard output")
        c.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                       help="a progress line on stderr (default: when stderr is a terminal)")
        c.add_argument("--drop-chunks", action="store_true", help="carry only 'plst' and the INFO list")
        if name == "encode":
            c.add_argument("--quality", choices=("compat", "good", "best", "max"), default="good")
            c.add_argument("--block-size", type=int, help="frames per block (default: the format's rule)")
            c.add_argument("--short-last-block", action="store_true")
        else:
            c.add_argument("--bits", type=int, choices=(8, 16), default=16)
            c.add_argument("--keep-padding", action="store_true")
            c.add_argument("--keep-going", action="store_true",
                           help="write damaged blocks as silence instead of failing the file")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    a = _parser().parse_args(argv)
    if len(a.paths) < 2:
        print("morvante.batch: give one or more sources and then the destination folder", file=sys.stderr)
        return 2
    options = {"carry_chunks": not a.drop_chunks}
    if a.command == "encode":
        options.update(quality=a.quality, frames_per_block=a.block_size, full_last_block=not a.short_last_block)
    else:
        options.update(bits=a.bits, cut_at_fact=not a.keep_padding, stop_at_damage=not a.keep_going)
    out = open(a.results, "w", encoding="utf-8") if a.results else sys.stdout
    start = time.monotonic()
    try:
        rows = run(a.command, a.paths[:-1], a.paths[-1], options=options, scheduler=a.scheduler,
                   workers=a.workers, retries=a.retries, results=out, progress=a.progress)
    except (PlanError, RuntimeError, OSError) as e:
        print(f"morvante.batch: {e}", file=sys.stderr)
        return 2 if isinstance(e, PlanError) else 1
    finally:
        if out is not sys.stdout:
            out.close()
    for r in rows:
        if r["status"] == "failed":
            print(f"morvante.batch: {r['reason']}", file=sys.stderr)
    print("morvante.batch: " + summary(rows, time.monotonic() - start), file=sys.stderr)
    return 1 if any(r["status"] == "failed" for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
