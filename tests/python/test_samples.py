"""morvante.write: every form of samples gives the same file, every kind of
destination the same bytes, ADPCM the bytes encode() gives for the same
samples, and what it refuses leaves the destination as it was. The numpy
cases are skipped in the run with numpy hidden; the others are that run's."""

import array
import io
import math
import os
import struct
import threading

import pytest

import morvante

RATE = 22050


def _samples(frames, channels, seed=3):
    """Interleaved 16-bit samples: a sweep, some noise, and both extremes."""
    out, x = [], seed
    for i in range(frames):
        for c in range(channels):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            out.append(int(12000 * math.sin(i * (0.02 + c * 0.01 + i * 2e-6))) + x % 801 - 400)
    out[:2] = [32767, -32768][: len(out[:2])]
    return out


def _data(path):
    """The bytes of a file's data chunk."""
    d = morvante.info(path)
    (c,) = [c for c in d["chunks"] if c["id"] == "data"]
    with open(path, "rb") as f:
        f.seek(c["offset"] + 8)
        return f.read(c["size"])


def _np():
    return pytest.importorskip("numpy")


# Each form of the same stereo samples, and what it takes to say so.
FORMS = {
    "array h": lambda s: (array.array("h", s), {"channels": 2}),
    "array f": lambda s: (array.array("f", [v / 32768 for v in s]), {"channels": 2}),
    "array d": lambda s: (array.array("d", [v / 32768 for v in s]), {"channels": 2}),
    "bytes": lambda s: (struct.pack(f"<{len(s)}h", *s), {"channels": 2}),
    "bytearray": lambda s: (bytearray(struct.pack(f"<{len(s)}h", *s)), {"channels": 2}),
    "memoryview f": lambda s: (memoryview(array.array("f", [v / 32768 for v in s])), {"channels": 2}),
    "list": lambda s: (list(s), {"channels": 2}),
    "numpy int16 [frames, 2]": lambda s: (_np().array(s, dtype="int16").reshape(-1, 2), {}),
    "numpy int16 flat": lambda s: (_np().array(s, dtype="int16"), {"channels": 2}),
    "numpy float32": lambda s: (_np().array(s, dtype="float32").reshape(-1, 2) / 32768, {}),
    "numpy float64": lambda s: (_np().array(s, dtype="float64").reshape(-1, 2) / 32768, {}),
    "numpy strided": lambda s: (_np().array(s + s, dtype="int16").reshape(2, -1, 2)[0], {}),
}


@pytest.mark.parametrize("form", FORMS)
def test_every_form_of_samples_gives_the_same_file(tmp_path, form):
    s = _samples(3001, 2)
    samples, kw = FORMS[form](s)
    morvante.write(tmp_path / "pcm.wav", samples, RATE, format="pcm16", **kw)
    assert _data(tmp_path / "pcm.wav") == struct.pack(f"<{len(s)}h", *s)
    d = morvante.info(tmp_path / "pcm.wav")
    assert (d["sample_rate"], d["channels"], d["bits"], d["frames"]) == (RATE, 2, 16, 3001)


def test_pcm8_keeps_the_high_byte(tmp_path):
    s = _samples(1000, 1)
    morvante.write(tmp_path / "a.wav", array.array("h", s), 11025, format="pcm8")
    assert _data(tmp_path / "a.wav") == bytes(((v >> 8) + 128) & 0xFF for v in s)
    assert morvante.info(tmp_path / "a.wav")["bits"] == 8


ADPCM = [
    {},
    {"quality": "compat"},
    {"quality": "best"},
    {"frames_per_block": 500},
    {"full_last_block": False},
]


@pytest.mark.parametrize("options", ADPCM, ids=[str(o) or "defaults" for o in ADPCM])
def test_adpcm_is_what_encode_writes(tmp_path, options):
    s = _samples(5003, 2)
    items = {"INAM": "Piece", "IART": "Someone"}
    morvante.write(tmp_path / "pcm.wav", array.array("h", s), RATE, format="pcm16", info=items, channels=2)
    morvante.encode(tmp_path / "pcm.wav", tmp_path / "encoded.wav", **options)
    quality = options.pop("quality", "good")
    morvante.write(tmp_path / "written.wav", array.array("h", s), RATE, "adpcm", quality, items, channels=2,
                   **options)
    assert (tmp_path / "written.wav").read_bytes() == (tmp_path / "encoded.wav").read_bytes()


class _Unseekable(io.RawIOBase):
    def __init__(self):
        self.parts = []

    def writable(self):
        return True

    def write(self, b):
        self.parts.append(bytes(b))
        return len(b)


def test_every_destination_gets_the_same_bytes(tmp_path):
    s = array.array("h", _samples(70000, 1))  # more than one piece
    morvante.write(tmp_path / "path.wav", s, RATE, info={"INAM": "x"})
    want = (tmp_path / "path.wav").read_bytes()
    b = io.BytesIO()
    morvante.write(b, s, RATE, info={"INAM": "x"})
    assert b.getvalue() == want
    with open(tmp_path / "file.bin", "wb") as f:
        f.write(b"HEAD")  # written from where the file stands
        morvante.write(f, s, RATE, info={"INAM": "x"})
    assert (tmp_path / "file.bin").read_bytes() == b"HEAD" + want
    u = _Unseekable()
    morvante.write(u, s, RATE, info={"INAM": "x"})
    assert b"".join(u.parts) == want


def test_what_write_refuses(tmp_path):
    s = array.array("h", _samples(100, 1))
    (tmp_path / "there.wav").write_bytes(b"keep")
    cases = [
        (lambda: morvante.write(tmp_path / "there.wav", s, RATE, format="mp3"), ValueError),
        (lambda: morvante.write(tmp_path / "there.wav", s, RATE, quality="great"), ValueError),
        (lambda: morvante.write(tmp_path / "there.wav", s, 0), ValueError),
        (lambda: morvante.write(tmp_path / "there.wav", s[:99], RATE, channels=3), ValueError),
        (lambda: morvante.write(tmp_path / "there.wav", s[:99], RATE, channels=2), ValueError),
        (lambda: morvante.write(tmp_path / "there.wav", array.array("i", [1, 2]), RATE), TypeError),
        (lambda: morvante.write(tmp_path / "there.wav", [70000], RATE), ValueError),
        (lambda: morvante.write(tmp_path / "there.wav", b"\0\0\0", RATE), ValueError),
        (lambda: morvante.write(tmp_path / "there.wav", s, RATE, info={"ZZZZ": "not in the table"}), ValueError),
        (lambda: morvante.write(tmp_path / "there.wav", s, RATE, info={"INAM": "a\0b"}), ValueError),
        (lambda: morvante.write(tmp_path / "there.wav", s, RATE, replace=False), morvante.Error),
        (lambda: morvante.write(tmp_path / "no" / "a.wav", s, RATE), FileNotFoundError),
        (lambda: morvante.write(42, s, RATE), TypeError),
    ]
    for call, kind in cases:
        with pytest.raises(kind):
            call()
        assert (tmp_path / "there.wav").read_bytes() == b"keep"
    with pytest.raises(morvante.Error) as e:
        morvante.write(tmp_path / "there.wav", s, RATE, replace=False)
    assert e.value.number == 44 and e.value.path == str(tmp_path / "there.wav")
    assert sorted(os.listdir(tmp_path)) == ["there.wav"]


def test_a_file_object_that_fails(tmp_path):
    class Full(io.BytesIO):
        def write(self, b):
            if self.tell() + len(b) > 1000:
                raise OSError(28, "No space left on device")
            return super().write(b)

    with pytest.raises(OSError, match="No space"):
        morvante.write(Full(), array.array("h", _samples(20000, 1)), RATE, format="pcm16")


def test_threads_write_side_by_side(tmp_path):
    jobs = [(i, array.array("h", _samples(30000 + 1000 * i, 1 + i % 2, seed=i))) for i in range(6)]
    for i, s in jobs:
        morvante.write(tmp_path / f"alone{i}.wav", s, RATE, quality="best", channels=1 + i % 2)
    errors = []

    def work(i, s):
        try:
            morvante.write(tmp_path / f"together{i}.wav", s, RATE, quality="best", channels=1 + i % 2)
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=j) for j in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for i, _ in jobs:
        assert (tmp_path / f"together{i}.wav").read_bytes() == (tmp_path / f"alone{i}.wav").read_bytes()


def test_numpy_is_imported_only_for_its_arrays():
    import subprocess
    import sys

    code = ("import array, io, sys, morvante\n"
            "morvante.write(io.BytesIO(), array.array('h', [1, 2, 3]), 8000)\n"
            "print('numpy' in sys.modules)")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert r.stdout.strip() == "False", r.stderr
