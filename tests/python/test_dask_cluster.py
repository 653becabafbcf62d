"""A batch on a real Dask cluster on this machine: a `dask scheduler` and two
`dask worker` processes on the loopback interface. One worker is killed
while the batch runs; every destination must still be there once, with the
tool's bytes, and a second run must convert nothing."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest
from conftest import run_cli, tone

pytest.importorskip("distributed")

FILES_PER_FOLDER = 100
FOLDERS = ("speech", "music", "noise")


def _start(args, log):
    out = open(log, "wb")
    # A process group of its own, so that the test ends what it started.
    return subprocess.Popen([sys.executable, "-m", "dask", *args], stdout=out, stderr=subprocess.STDOUT,
                            env=os.environ, start_new_session=True)


def _wait_for(pattern, log, proc, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        m = re.search(pattern, open(log, encoding="utf-8", errors="replace").read())
        if m:
            return m
        assert proc.poll() is None, open(log).read()
        time.sleep(0.05)
    raise AssertionError(f"not seen in {log}: {pattern}\n" + open(log).read())


@pytest.fixture
def cluster(tmp_path):
    procs = []
    try:
        log = tmp_path / "scheduler.log"
        s = _start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard"], log)
        procs.append(s)
        address = _wait_for(r"Scheduler at:\s+(tcp://127\.0\.0\.1:\d+)", log, s).group(1)
        workers = {}
        for name in ("w1", "w2"):
            wlog = tmp_path / f"{name}.log"
            w = _start(["worker", address, "--name", name, "--host", "127.0.0.1", "--nthreads", "1",
                        "--no-nanny", "--no-dashboard"], wlog)
            procs.append(w)
            addr = _wait_for(r"Start worker at:\s+(tcp://127\.0\.0\.1:\d+)", wlog, w).group(1)
            workers[addr] = w
        for name in ("w1", "w2"):
            _wait_for(r"Registered to:", tmp_path / f"{name}.log", procs[-1])
        yield address, workers
    finally:
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


def _sources(root):
    """Three folders of small files: a few distinct tones, copied under many
    names (each copy is a task of its own)."""
    for k, folder in enumerate(FOLDERS):
        d = root / folder
        d.mkdir(parents=True)
        first = [tone(d / f"f{i:03}.wav", seconds=3, rate=44100, freq=110 * (i + 2 + k)) for i in range(4)]
        for i in range(len(first), FILES_PER_FOLDER):
            shutil.copy(first[i % len(first)], d / f"f{i:03}.wav")


def _batch(src, dst, address, results):
    return subprocess.Popen(
        [sys.executable, "-m", "morvante.batch", "encode", str(src), str(dst), "--scheduler", address,
         "--quality", "best", "--results", str(results), "--no-progress"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=os.environ)


def _rows(results):
    if not results.exists():
        return []
    return [json.loads(l) for l in results.read_text().splitlines() if l.endswith("}")]


def test_a_failed_task_is_tried_again_on_the_other_worker(tmp_path, cluster):
    from morvante import batch

    address, workers = cluster
    tone(tmp_path / "a.wav")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "sub").write_text("a file where the destination's folder must be")
    rows = batch.run("encode", [str(tmp_path / "a.wav")], str(tmp_path / "out" / "sub"), scheduler=address,
                     retries=2)
    (row,) = rows
    assert row["status"] == "failed" and row["attempts"] == 3 and "sub" in row["reason"]
    # The second try on the worker the first did not run on; the third, with
    # no worker left untried, on either.
    assert set(row["failed_on"]) == set(workers) and len(row["failed_on"]) == 2
    assert row["worker"] in workers


def test_a_batch_survives_a_lost_worker_and_runs_again_for_nothing(tmp_path, cluster):
    address, workers = cluster
    src, dst = tmp_path / "src", tmp_path / "dst"
    _sources(src)
    total = FILES_PER_FOLDER * len(FOLDERS)

    results = tmp_path / "first.jsonl"
    batch = _batch(src, dst, address, results)
    # Kill one worker once the batch is well under way.
    end = time.monotonic() + 60
    while len(_rows(results)) < total // 5:
        assert batch.poll() is None, batch.communicate()
        assert time.monotonic() < end, "the batch made no progress"
        time.sleep(0.02)
    victim, survivor = list(workers)
    before = _rows(results)
    os.killpg(workers[victim].pid, signal.SIGKILL)
    workers[victim].wait()
    assert batch.poll() is None and len(before) < total, "the worker was killed after the batch had ended"
    out, err = batch.communicate(timeout=120)
    assert batch.returncode == 0, err.decode()
    # A file the lost worker had converted but whose row it still held runs
    # again, finds its destination whole and is skipped.
    assert re.search(rf"{total} files: \d+ converted, \d+ skipped, 0 failed", err.decode()), err.decode()

    rows = _rows(results)
    assert len(rows) == total and {r["status"] for r in rows} <= {"ok", "skipped"}
    assert all(r["status"] == "ok" for r in before)
    assert sorted(r["source"] for r in rows) == sorted(str(p) for p in src.rglob("*.wav"))
    assert victim in {r["worker"] for r in before}, "the killed worker had done none of the work"
    assert {r["worker"] for r in rows[len(before):]} <= {victim, survivor}
    assert survivor in {r["worker"] for r in rows[len(before) + 4:]}

    # Every destination once, nothing else (no temporary file left behind),
    # and the tool's bytes for each.
    made = sorted(str(p.relative_to(dst)) for p in dst.rglob("*") if p.is_file())
    assert made == sorted(str(p.relative_to(src)) for p in src.rglob("*.wav"))
    for folder in FOLDERS:
        run_cli("encode", "--quality", "best", "-o", tmp_path / "tool" / folder, *sorted((src / folder).iterdir()))
        for f in (src / folder).iterdir():
            assert (dst / folder / f.name).read_bytes() == (tmp_path / "tool" / folder / f.name).read_bytes(), f

    # Again, on the one worker left: nothing is converted, nothing is touched.
    stamps = {p: p.stat().st_mtime_ns for p in dst.rglob("*.wav")}
    again = _batch(src, dst, address, tmp_path / "second.jsonl")
    out, err = again.communicate(timeout=120)
    assert again.returncode == 0, err.decode()
    second = _rows(tmp_path / "second.jsonl")
    assert len(second) == total and {r["status"] for r in second} == {"skipped"}
    assert {r["worker"] for r in second} == {survivor}
    assert {p: p.stat().st_mtime_ns for p in dst.rglob("*.wav")} == stamps
