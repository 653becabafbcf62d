"""Batches: many files converted into a destination tree, on this machine's
cores or on a Dask distributed cluster.

    from morvante import batch
    rows = batch.run("encode", ["recordings/"], "adpcm/", options={"quality": "best"})
    rows = batch.run("encode", ["recordings/**/*.wav"], "adpcm/", scheduler="tcp://host:8786")

or from a shell: ``python3 -m morvante.batch encode SRC... DST [--scheduler ADDR]``.

Each file is one task. A task writes its destination through the library,
which writes a temporary file and moves it into place only when it is
complete, so no partial file is ever seen under a destination's name. A
destination that exists already, is of the kind the command makes and reads
back whole (morvante.test) is skipped: a batch run again after a crash or a
lost worker converts what is missing and nothing twice. A task that fails is
tried again, on another worker where there is one, up to ``retries`` times;
a file the library refuses for what it holds (not PCM, not a WAVE file, a
damaged block) is not, since another try gives the same answer.

The result is one row per file (a dict, written as a JSON line when asked):
``source``, ``destination``, ``status`` ("ok", "skipped" or "failed"),
``seconds``, ``attempts``, ``worker``, for a failure ``reason`` and
``error`` (the library's number, or None), and after failed attempts
``failed_on`` (the workers they ran on).
"""

from __future__ import annotations

import concurrent.futures
import glob
import json
import os
import socket
import sys
import threading
import time
import uuid
from typing import IO, Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from .. import _files, _lib
from .._errors import Error

COMMANDS = ("encode", "decode")

# Refusals of the source for what it holds: another try, anywhere, gives
# the same answer.
_FINAL = {
    _lib.ERR_BADSOURCE,
    _lib.ERR_BADHEADER,
    _lib.ERR_NOTADPCM,
    _lib.ERR_NOTPCM,
    _lib.ERR_NOFORMAT,
    _lib.ERR_NOTWAVE,
    _lib.ERR_DAMAGED,
    _lib.ERR_BADPARAM,
}

Row = Dict[str, Any]


class PlanError(ValueError):
    """The sources and the destination do not make a batch (two sources for
    one destination, a source that does not exist, ...)."""


# --------------------------------------------------------------------------
# What goes where
# --------------------------------------------------------------------------


def _is_wave(name: str) -> bool:
    return name.lower().endswith((".wav", ".wave"))


def _inside(path: str, folder: str) -> bool:
    path, folder = os.path.abspath(path), os.path.abspath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def plan(sources: Sequence[str], dest: str) -> List[Tuple[str, str]]:
    """The (source, destination) pairs of a batch.

    Each source is a file (it goes into ``dest`` under its own name), a
    folder (its WAVE files, at any depth, keep their place below it), or a
    glob pattern such as ``music/**/*.wav`` (the files keep their place below
    the pattern's first folder without wildcards). Files inside ``dest`` are
    never sources. Raises PlanError when a source matches nothing or two
    sources would go to one destination.
    """
    pairs: List[Tuple[str, str]] = []
    for source in sources:
        if glob.has_magic(source):
            root = source
            while glob.has_magic(root):
                root = os.path.dirname(root)
            found = sorted(p for p in glob.glob(source, recursive=True) if os.path.isfile(p))
            if not found:
                raise PlanError(f"'{source}' matches no file")
            pairs += [(p, os.path.join(dest, os.path.relpath(p, root or "."))) for p in found]
        elif os.path.isdir(source):
            for top, dirs, names in os.walk(source):
                dirs[:] = sorted(d for d in dirs if not _inside(os.path.join(top, d), dest))
                for n in sorted(names):
                    if _is_wave(n):
                        p = os.path.join(top, n)
                        pairs.append((p, os.path.join(dest, os.path.relpath(p, source))))
        elif os.path.exists(source):
            pairs.append((source, os.path.join(dest, os.path.basename(source))))
        else:
            raise PlanError(f"'{source}' does not exist")
    pairs = [(s, d) for s, d in pairs if not _inside(s, dest)]
    seen: Dict[str, str] = {}
    for s, d in pairs:
        key = os.path.abspath(d)
        if key in seen:
            raise PlanError(f"'{seen[key]}' and '{s}' would both be written to '{d}'")
        seen[key] = s
    return pairs


# --------------------------------------------------------------------------
# One task: one file
# --------------------------------------------------------------------------


def _worker_name() -> str:
    if "distributed" in sys.modules:  # imported only where a cluster runs the task
        from distributed import get_worker

        try:
            return get_worker().address
        except ValueError:
            pass
    return f"{socket.gethostname()}:{os.getpid()}:{threading.current_thread().name}"


def _already_done(command: str, dst: str) -> bool:
    """Whether dst is a whole file of the kind the command makes."""
    try:
        if not _files.test(dst)["whole"]:
            return False
        tag = _files.info(dst)["format"]["tag"]
    except Error:
        return False
    return tag == 2 if command == "encode" else tag == 1


def convert_file(command: str, src: str, dst: str, options: Mapping[str, Any]) -> Row:
    """Convert one file unless its destination is done already; never raises
    for a failure of the file (the row says it), so that a batch goes on."""
    start = time.monotonic()
    row: Row = {"source": src, "destination": dst, "worker": _worker_name()}
    try:
        if _already_done(command, dst):
            row["status"] = "skipped"
        else:
            os.makedirs(os.path.dirname(dst) or ".", exist_ok=True)
            convert = _files.encode if command == "encode" else _files.decode
            convert(src, dst, **options)
            row["status"] = "ok"
    except Error as e:
        # A source that opens but is no WAVE file is refused for what it
        # holds; one the system could not open may open on another try.
        final = e.number in _FINAL or (e.number == _lib.ERR_OPENFAILED and not isinstance(e, OSError))
        row.update(status="failed", reason=str(e), error=e.number, final=final)
    except OSError as e:  # the destination's folder could not be made
        row.update(status="failed", reason=str(e), error=None, final=False)
    row["seconds"] = round(time.monotonic() - start, 6)
    return row


def _worker_check() -> str:
    """Run on each worker before the batch: the library it loads."""
    return _files.library_version()


# --------------------------------------------------------------------------
# Running a batch
# --------------------------------------------------------------------------


class _Bar:
    """A progress line on a terminal, redrawn at most ten times a second."""

    def __init__(self, total: int, stream: IO[str]) -> None:
        self.total, self.stream, self.drawn = total, stream, 0.0
        self.counts = {"ok": 0, "skipped": 0, "failed": 0}

    def add(self, status: str) -> None:
        self.counts[status] += 1
        done = sum(self.counts.values())
        now = time.monotonic()
        if done < self.total and now - self.drawn < 0.1:
            return
        self.drawn = now
        width = 30
        filled = width * done // max(1, self.total)
        c = self.counts
        self.stream.write(
            "\r[%s%s] %d/%d  %d converted, %d skipped, %d failed"
            % ("#" * filled, "-" * (width - filled), done, self.total, c["ok"], c["skipped"], c["failed"])
        )
        self.stream.flush()

    def close(self) -> None:
        self.stream.write("\r\033[K")
        self.stream.flush()


class _Pool:
    """Where the tasks run: this machine's threads, or a Dask cluster."""

    def __init__(self, scheduler: Optional[str], workers: Optional[int]) -> None:
        self.scheduler = scheduler
        self.run_id = uuid.uuid4().hex[:12]
        if scheduler is None:
            self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 1)
            self.client = None
            return
        from distributed import Client

        self.client = Client(scheduler, timeout="30s")
        try:
            versions = self.client.run(_worker_check)
        except Exception as e:  # a worker that cannot import the package
            self.client.close()
            raise RuntimeError(f"the workers of {scheduler} cannot run morvante: {e}") from e
        if not versions:
            self.client.close()
            raise RuntimeError(f"{scheduler} has no workers")

    def submit(self, index: int, attempt: int, args: tuple, avoid: Iterable[str]) -> Any:
        if self.client is None:
            return self.executor.submit(convert_file, *args)
        kw: Dict[str, Any] = {}
        avoid = set(avoid)
        if avoid:
            others = [w for w in self.client.scheduler_info()["workers"] if w not in avoid]
            if others:
                kw = {"workers": others, "allow_other_workers": False}
        key = f"morvante-{args[0]}-{self.run_id}-{index}-{attempt}"
        return self.client.submit(convert_file, *args, key=key, pure=False, retries=0, **kw)

    def completed(self, futures: List[Any]) -> Any:
        if self.client is None:
            return _LocalCompleted(futures)
        from distributed import as_completed

        # The results are fetched as the tasks finish: a row left on a worker
        # that dies is lost, and its task runs again (and finds its file
        # done).
        return as_completed(futures, with_results=True, raise_errors=False)

    def outcome(self, item: Any) -> Tuple[Any, Optional[Row], Optional[BaseException]]:
        """The future, its row, or what stopped it."""
        if self.client is None:
            e = item.exception()
            return (item, None, e) if e else (item, item.result(), None)
        future, result = item
        if isinstance(result, BaseException):
            return future, None, result
        return future, result, None

    def close(self) -> None:
        if self.client is None:
            self.executor.shutdown()
        else:
            self.client.close()


class _LocalCompleted:
    """concurrent.futures' futures one at a time as they finish, with futures
    added on the way (as distributed.as_completed does)."""

    def __init__(self, futures: List[Any]) -> None:
        self.pending = set(futures)

    def add(self, future: Any) -> None:
        self.pending.add(future)

    def __iter__(self) -> "_LocalCompleted":
        return self

    def __next__(self) -> Any:
        if not self.pending:
            raise StopIteration
        done, _ = concurrent.futures.wait(self.pending, return_when=concurrent.futures.FIRST_COMPLETED)
        f = done.pop()
        self.pending.discard(f)
        return f


def run(
    command: str,
    sources: Sequence[str],
    dest: str,
    *,
    options: Optional[Mapping[str, Any]] = None,
    scheduler: Optional[str] = None,
    workers: Optional[int] = None,
    retries: int = 2,
    results: Optional[IO[str]] = None,
    progress: Optional[bool] = None,
    on_row: Optional[Callable[[Row], None]] = None,
) -> List[Row]:
    """Convert the files of ``sources`` (see plan()) into ``dest``.

    ``command`` is "encode" or "decode"; ``options`` are those of
    morvante.encode() or morvante.decode() (``{"quality": "best"}``).
    ``scheduler`` a Dask scheduler's address ("tcp://host:8786") runs the
    tasks on its workers, which must reach the same paths (shared storage)
    and import morvante; without it they run on ``workers`` threads here
    (one a core by default). A failed task is tried ``retries`` times more.
    ``results`` receives each row as a JSON line as soon as it is known;
    ``progress`` draws a progress line on stderr (None: when stderr is a
    terminal). Returns the rows in the order of the plan.
    """
    if command not in COMMANDS:
        raise ValueError(f"command is one of {', '.join(COMMANDS)}, not {command!r}")
    options = dict(options or {})
    pairs = plan(sources, dest)
    pool = _Pool(scheduler, workers)
    bar = _Bar(len(pairs), sys.stderr) if (sys.stderr.isatty() if progress is None else progress) else None
    rows: List[Optional[Row]] = [None] * len(pairs)
    try:
        index: Dict[Any, Tuple[int, int, List[str]]] = {}
        futures = []
        for i, (s, d) in enumerate(pairs):
            f = pool.submit(i, 1, (command, s, d, options), ())
            index[f] = (i, 1, [])
            futures.append(f)
        queue = pool.completed(futures)
        for item in queue:
            f, row, exc = pool.outcome(item)
            i, attempt, tried = index.pop(f)
            if row is None:
                # The task itself was lost (its worker died too often) or
                # could not run there.
                s, d = pairs[i]
                row = {"source": s, "destination": d, "status": "failed", "worker": None,
                       "reason": f"{type(exc).__name__}: {exc}", "error": None, "final": False, "seconds": None}
            if row["status"] == "failed" and not row["final"] and attempt <= retries:
                tried = tried + ([row["worker"]] if row.get("worker") else [])
                g = pool.submit(i, attempt + 1, (command, *pairs[i], options), tried)
                index[g] = (i, attempt + 1, tried)
                queue.add(g)
                continue
            row.pop("final", None)
            row["attempts"] = attempt
            if tried:
                row["failed_on"] = tried
            rows[i] = row
            if results is not None:
                results.write(json.dumps(row, ensure_ascii=False) + "\n")
                results.flush()
            if on_row is not None:
                on_row(row)
            if bar is not None:
                bar.add(row["status"])
    finally:
        if bar is not None:
            bar.close()
        pool.close()
    return [r for r in rows if r is not None]


def summary(rows: Sequence[Row], seconds: float) -> str:
    """One line: how many files were converted, skipped and failed, and how fast."""
    n = {s: sum(1 for r in rows if r["status"] == s) for s in ("ok", "skipped", "failed")}
    rate = len(rows) / seconds if seconds > 0 else 0.0
    return "%d files: %d converted, %d skipped, %d failed in %.2f s (%.1f files/s)" % (
        len(rows), n["ok"], n["skipped"], n["failed"], seconds, rate)
