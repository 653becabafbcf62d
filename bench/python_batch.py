#!/usr/bin/python3
"""Batches: files per second of morvante.batch on 1, 2 and 4 workers of a
Dask cluster on this machine, and on as many threads of this process,
against the tool's own batch (`morvante encode -o DIR`) on the same cores.

Builds a corpus of --files WAVE files (--seconds long, 16-bit mono at
--rate; a few distinct tones, copied under many names) in a temporary
folder, then for each core count k:
  - tool:    taskset to cores 0..k-1, `morvante -q encode -o DIR FILES...`
  - dask:    a `dask scheduler` and k `dask worker --nthreads 1` processes,
             each worker pinned to one of cores 0..k-1 (the scheduler and
             this client are not pinned), `morvante.batch.run(...,
             scheduler=...)`; the cluster's start is not timed
  - threads: this process pinned to cores 0..k-1, `morvante.batch.run(...,
             workers=k)`
Each run writes a fresh destination tree; the best of --repeat runs counts.

  /usr/bin/python3 bench/python_batch.py [--build build] [--files 400] [--seconds 2]
        [--rate 22050] [--quality good] [--cores 1,2,4] [--repeat 3]

Needs python3-distributed and taskset. Run it on an otherwise idle machine.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def start(args, log, env, cpu=None):
    cmd = [sys.executable, "-m", "dask", *args]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu), *cmd]
    return subprocess.Popen(cmd, stdout=open(log, "wb"), stderr=subprocess.STDOUT, env=env,
                            start_new_session=True)


def wait_for(pattern, log, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        m = re.search(pattern, open(log, errors="replace").read())
        if m:
            return m
        time.sleep(0.05)
    raise RuntimeError(f"{log}: {pattern} not seen\n" + open(log).read())


class Cluster:
    def __init__(self, cpus, scratch, env):
        self.procs = []
        log = os.path.join(scratch, "scheduler.log")
        self.procs.append(start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard"], log, env))
        self.address = wait_for(r"Scheduler at:\s+(tcp://\S+)", log).group(1)
        for i, cpu in enumerate(cpus):
            wlog = os.path.join(scratch, f"worker{i}.log")
            self.procs.append(start(["worker", self.address, "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                     "--host", "127.0.0.1"], wlog, env, cpu=cpu))
        for i in range(len(cpus)):
            wait_for(r"Registered to:", os.path.join(scratch, f"worker{i}.log"))

    def close(self):
        for p in self.procs:
            os.killpg(p.pid, signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:  # a worker that hangs in its own shutdown
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--files", type=int, default=400)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rate", type=int, default=22050)
    ap.add_argument("--quality", default="good", choices=("compat", "good", "best"))
    ap.add_argument("--cores", default="1,2,4")
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()

    cli = os.path.join(a.build, "cli", "morvante")
    env = dict(os.environ, MORVANTE_LIBRARY=os.path.join(a.build, "libmorvante.so"),
               PYTHONPATH=os.path.join(SOURCE, "python"))
    os.environ.update(env)
    sys.path.insert(0, os.path.join(SOURCE, "python"))
    from morvante import batch

    cores = [int(c) for c in a.cores.split(",")]
    allowed = sorted(os.sched_getaffinity(0))
    if max(cores) > len(allowed):
        sys.exit(f"only {len(allowed)} cores may be used here")
    scratch = tempfile.mkdtemp(prefix="morvante-batch-bench-")
    try:
        src = os.path.join(scratch, "src")
        os.mkdir(src)
        distinct = []
        for i in range(min(8, a.files)):
            p = os.path.join(src, f"f{i:05}.wav")
            subprocess.run([cli, "tone", p, "--seconds", str(a.seconds), "--rate", str(a.rate),
                            "--freq", str(110 * (i + 2))], check=True, capture_output=True)
            distinct.append(p)
        for i in range(len(distinct), a.files):
            shutil.copy(distinct[i % len(distinct)], os.path.join(src, f"f{i:05}.wav"))
        files = sorted(os.path.join(src, n) for n in os.listdir(src))
        mb = sum(os.path.getsize(f) for f in files) / 1e6
        print(f"{a.files} files of {a.seconds} s at {a.rate} Hz, 16-bit mono ({mb:.1f} MB), "
              f"--quality {a.quality}, best of {a.repeat}; files per second:")

        def fresh():
            d = os.path.join(scratch, "dst")
            shutil.rmtree(d, ignore_errors=True)
            return d

        def best(run):
            times = []
            for _ in range(a.repeat):
                d = fresh()
                t = time.perf_counter()
                run(d)
                times.append(time.perf_counter() - t)
                assert len(os.listdir(d)) == a.files, d
            return a.files / min(times)

        print(f"{'cores':>5} {'tool -o DIR':>12} {'dask workers':>13} {'threads':>8}")
        for k in cores:
            pin = ",".join(str(c) for c in allowed[:k])

            def tool(d):
                subprocess.run(["taskset", "-c", pin, cli, "-q", "encode", "--quality", a.quality, "-o", d,
                                *files], check=True)

            cluster = Cluster(allowed[:k], scratch, env)
            try:

                def dask(d):
                    rows = batch.run("encode", [src], d, options={"quality": a.quality},
                                     scheduler=cluster.address, progress=False)
                    assert {r["status"] for r in rows} == {"ok"}

                dask_rate = best(dask)
            finally:
                cluster.close()

            def threads(d):
                before = os.sched_getaffinity(0)
                os.sched_setaffinity(0, allowed[:k])
                try:
                    rows = batch.run("encode", [src], d, options={"quality": a.quality}, workers=k,
                                     progress=False)
                finally:
                    os.sched_setaffinity(0, before)
                assert {r["status"] for r in rows} == {"ok"}

            print(f"{k:>5} {best(tool):>12.1f} {dask_rate:>13.1f} {best(threads):>8.1f}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
