"""What the Python tests share: the tool and the library of the build tree,
WAVE files built byte by byte, and, with MORVANTE_HIDE_NUMPY=1, an
interpreter on which numpy cannot be imported (the run without numpy)."""

import importlib.abc
import json
import math
import os
import struct
import subprocess
import sys

import pytest

if os.environ.get("MORVANTE_HIDE_NUMPY") == "1":

    class _NoNumpy(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == "numpy" or name.startswith("numpy."):
                raise ImportError(f"{name} is hidden for this run")
            return None

    sys.meta_path.insert(0, _NoNumpy())
    for _m in [m for m in sys.modules if m == "numpy" or m.startswith("numpy.")]:
        del sys.modules[_m]

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
CLI = os.environ.get("MORVANTE_CLI", os.path.join(SOURCE, "build", "cli", "morvante"))
os.environ.setdefault("MORVANTE_LIBRARY", os.path.join(SOURCE, "build", "libmorvante.so"))
PACKAGE_DIR = os.path.join(SOURCE, "python")
sys.path.insert(0, PACKAGE_DIR)
# The interpreters the tests start find the same package.
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_DIR, os.environ.get("PYTHONPATH")) if p)


def run_cli(*args, check=True, **kw):
    """The tool, answering every question Yes, its output as text."""
    r = subprocess.run([CLI, "-y", *map(str, args)], capture_output=True, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{args}: {r.returncode}\n{r.stderr.decode(errors='replace')}")
    return r


def cli_info(path):
    r = run_cli("info", "--json", path, check=False)
    return json.loads(r.stdout.decode("utf-8"))


def tone(path, seconds=0.2, rate=22050, channels=1, bits=16, freq=440.0, **items):
    args = ["tone", path, "--seconds", seconds, "--rate", rate, "--channels", channels, "--bits", bits]
    args += ["--freq", freq]
    for k, v in items.items():
        args += ["--set", f"{k}={v}"]
    run_cli(*args)
    return path


# WAVE files byte by byte, for what the tool does not write.
def chunk(cid: bytes, data: bytes) -> bytes:
    return cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def info_list(items) -> bytes:
    body = b"".join(chunk(i, t + b"\0") for i, t in items)
    return chunk(b"LIST", b"INFO" + body)


def wave(*chunks: bytes) -> bytes:
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def fmt_pcm(channels=1, rate=22050, bits=16) -> bytes:
    align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", 1, channels, rate, rate * align, align, bits))


def pcm16(frames, channels=1, seed=1) -> bytes:
    """A sweep with a little noise, deterministic."""
    out = []
    x = seed
    for i in range(frames):
        for c in range(channels):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            v = 9000 * math.sin(i * (0.01 + i * 1e-6) + c) + (x % 2001) - 1000
            out.append(int(v))
    return struct.pack(f"<{len(out)}h", *out)


@pytest.fixture
def cli():
    return run_cli
