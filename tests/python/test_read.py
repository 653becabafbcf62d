"""morvante.read and morvante.blocks against the C reader's own frames (a
small C host dumps them), and the conversions and info from bytes and file
objects against the same calls on paths. Run with numpy and with numpy
hidden: the samples are compared as bytes, whichever kind they come in."""

import io
import os
import struct
import subprocess
import threading

import pytest
from conftest import SOURCE, chunk, fmt_pcm, info_list, pcm16, run_cli, tone, wave

import morvante

HAVE_NUMPY = os.environ.get("MORVANTE_HIDE_NUMPY") != "1"

DUMP_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include "morvante.h"
/* dump PATH i|f: every frame the reader gives, raw, on stdout */
int main(int argc, char **argv) {
    MorvanteReader *r = NULL;
    MorvanteReaderInfo info = {sizeof info};
    int32_t e = MorvanteReaderOpen(argv[1], &r);
    if (e) { fprintf(stderr, "open %d\n", e); return 2; }
    MorvanteReaderGetInfo(r, &info);
    int floats = argv[2][0] == 'f';
    size_t size = (floats ? 4 : 2) * info.nChannels;
    char *buf = malloc(size * 1000);
    int64_t got;
    while ((got = floats ? MorvanteReaderReadFloat(r, (float *)buf, 1000)
                         : MorvanteReaderRead(r, (int16_t *)buf, 1000)) > 0)
        fwrite(buf, size, (size_t)got, stdout);
    MorvanteReaderClose(r);
    return got < 0 ? 3 : 0;
}
"""


@pytest.fixture(scope="module")
def dump(tmp_path_factory):
    d = tmp_path_factory.mktemp("dump")
    (d / "dump.c").write_text(DUMP_C)
    lib = os.environ["MORVANTE_LIBRARY"]
    subprocess.run(["cc", "-I", os.path.join(SOURCE, "include"), str(d / "dump.c"), lib,
                    "-Wl,-rpath," + os.path.dirname(os.path.abspath(lib)), "-o", str(d / "dump")], check=True)

    def run(path, dtype):
        r = subprocess.run([str(d / "dump"), str(path), "f" if dtype == "float32" else "i"], capture_output=True)
        assert r.returncode == 0, r.stderr
        return r.stdout

    return run


def _fmt(tag, channels, rate, bits):
    align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits))


def _ramp(n, lo, hi):
    """n integers from lo to hi, both ends included."""
    return [lo + (hi - lo) * i // max(1, n - 1) for i in range(n)]


def _make_files(d):
    """One file of each kind the reader reads: {name: (path, channels, frames)}."""
    files = {}
    files["pcm16 stereo"] = (tone(d / "pcm16.wav", seconds=0.4, channels=2, INAM="x"), 2, 8820)
    files["pcm8 mono"] = (tone(d / "pcm8.wav", seconds=0.3, rate=11025, bits=8), 1, 3308)
    # 24-bit: every rounding case (the halves) and both ends.
    s24 = _ramp(4001, -(1 << 23), (1 << 23) - 1) + [127, 128, 129, -127, -128, -129, 383, 384]
    raw24 = b"".join(struct.pack("<i", v)[:3] for v in s24)
    (d / "pcm24.wav").write_bytes(wave(_fmt(1, 1, 44100, 24), chunk(b"data", raw24)))
    files["pcm24 mono"] = (d / "pcm24.wav", 1, len(s24))
    # Floats past full scale (clipped), halves, a NaN.
    f = [x / 10000 for x in range(-13000, 13000)] + [0.5 / 32768, 1.5 / 32768, -0.5 / 32768, float("nan")]
    (d / "float32.wav").write_bytes(wave(_fmt(3, 2, 22050, 32), chunk(b"data", struct.pack(f"<{len(f)}f", *f))))
    files["float32 stereo"] = (d / "float32.wav", 2, len(f) // 2)
    (d / "float64.wav").write_bytes(wave(_fmt(3, 1, 8000, 64), chunk(b"data", struct.pack(f"<{len(f)}d", *f))))
    files["float64 mono"] = (d / "float64.wav", 1, len(f))
    run_cli("encode", d / "pcm16.wav", d / "adpcm2.wav")
    files["adpcm stereo"] = (d / "adpcm2.wav", 2, 8820)
    tone(d / "mono.wav", seconds=0.5, rate=22050)
    run_cli("encode", "--short-last-block", d / "mono.wav", d / "adpcm1.wav")
    files["adpcm mono"] = (d / "adpcm1.wav", 1, 11025)
    return files


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return _make_files(tmp_path_factory.mktemp("files"))


def _raw(samples):
    """The samples as the bytes of their frames, whichever kind they came in."""
    return samples.tobytes()


def _shape(samples):
    return tuple(samples.shape)


def _frames(samples):
    """Frames, for either kind (len() of a Samples counts samples, as an array's does)."""
    return samples.shape[0]


SLICES = [(0, None), (0, 1), (1000, 777), (1001, None), (2048, 4096), (-5, None), (-1, 10), (0, 0)]
KINDS = ["pcm16 stereo", "pcm8 mono", "pcm24 mono", "float32 stereo", "float64 mono", "adpcm stereo",
         "adpcm mono"]


@pytest.mark.parametrize("dtype", ["int16", "float32"])
@pytest.mark.parametrize("kind", KINDS)
def test_read_gives_the_c_readers_frames(files, dump, kind, dtype):
    path, channels, frames = files[kind]
    whole = dump(path, dtype)
    size = (2 if dtype == "int16" else 4) * channels
    assert len(whole) == frames * size
    for start, count in SLICES:
        start = start if start >= 0 else frames + start
        samples, rate = morvante.read(path, dtype, start, count)
        end = frames if count is None else min(frames, start + count)
        assert _raw(samples) == whole[start * size : end * size], (start, count)
        assert _shape(samples) == (end - start, channels)
        assert rate == morvante.info(path)["sample_rate"]


def test_what_the_samples_are(files):
    path, channels, frames = files["pcm16 stereo"]
    data = path.read_bytes()
    held = data[data.index(b"data") + 8 :][: frames * 4]  # the tone has nothing after its data
    s, _ = morvante.read(path)
    assert s.tobytes() == held
    f, _ = morvante.read(path, "float32")
    frame5 = list(f[5]) if HAVE_NUMPY else list(f[10:12])
    assert frame5 == [v / 32768 for v in struct.unpack("<2h", held[20:24])]
    plain, _ = morvante.read(path, numpy=False)
    assert isinstance(plain, morvante.Samples) and plain.typecode == "h"
    assert (plain.channels, plain.frames, plain.shape) == (2, frames, (frames, 2))
    assert plain.tobytes() == held
    if HAVE_NUMPY:
        import numpy as np

        assert isinstance(s, np.ndarray) and s.dtype == np.int16 and s.shape == (frames, 2)
        assert f.dtype == np.float32
        s2, _ = morvante.read(path, dtype=np.float32)
        assert s2.dtype == np.float32
    else:
        assert isinstance(s, morvante.Samples)
        with pytest.raises(ImportError):
            morvante.read(path, numpy=True)


def test_adpcm_reads_as_decode_writes(files, tmp_path):
    for kind in ("adpcm stereo", "adpcm mono"):
        path, channels, frames = files[kind]
        morvante.decode(path, tmp_path / "pcm.wav")
        d = morvante.info(tmp_path / "pcm.wav")
        (c,) = [c for c in d["chunks"] if c["id"] == "data"]
        want = (tmp_path / "pcm.wav").read_bytes()[c["offset"] + 8 :][: c["size"]]
        assert _raw(morvante.read(path)[0]) == want, kind


def test_samples_go_back_through_write(files, tmp_path):
    path, _, _ = files["pcm16 stereo"]
    s, rate = morvante.read(path, numpy=False)
    morvante.write(tmp_path / "again.wav", s, rate, format="pcm16")
    again, _ = morvante.read(tmp_path / "again.wav", numpy=False)
    assert again.channels == 2 and again == s


# --------------------------------------------------------------------------
# Sources
# --------------------------------------------------------------------------


class Stream(io.RawIOBase):
    """A pipe as a file object: it reads, in pieces of its own size, and
    does not seek."""

    def __init__(self, data, piece=777, fail_at=None):
        self.data, self.pos, self.piece, self.fail_at = data, 0, piece, fail_at

    def readable(self):
        return True

    def readinto(self, b):
        if self.fail_at is not None and self.pos >= self.fail_at:
            raise OSError(5, "Input/output error")
        n = min(len(b), self.piece, len(self.data) - self.pos)
        b[:n] = self.data[self.pos : self.pos + n]
        self.pos += n
        return n


class ReadOnly:
    """A file object with read() and nothing else (no readinto, no seek)."""

    def __init__(self, data):
        self.f = io.BytesIO(data)

    def read(self, n=-1):
        return self.f.read(n if n is None or n < 0 else min(n, 500))


def _sources(path):
    data = path.read_bytes()
    prefixed = io.BytesIO(b"HEAD" + data)
    prefixed.seek(4)  # a file object is read from where it stands
    return {
        "path": str(path),
        "pathlib": path,
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "readonly memoryview of a slice": memoryview(b"xx" + data)[2:],
        "BytesIO": io.BytesIO(data),
        "BytesIO from where it stands": prefixed,
        "open file": open(path, "rb"),
        "buffered stream": io.BufferedReader(Stream(data)),
        "raw stream": Stream(data, piece=100),
        "read() only": ReadOnly(data),
    }


@pytest.mark.parametrize("start,count", [(0, None), (3000, 2000)])
def test_every_source_reads_the_same(files, start, count):
    for kind in ("adpcm stereo", "pcm24 mono"):
        path = files[kind][0]
        want, rate = morvante.read(path, "float32", start, count)
        for name, src in _sources(path).items():
            got, r = morvante.read(src, "float32", start, count)
            assert (_raw(got), r) == (_raw(want), rate), (kind, name)
            if hasattr(src, "close"):
                src.close()


def test_a_stream_passes_over_what_it_is_not_asked_for():
    """The library may ask a stream for a later offset than the last byte
    it read: what lies between is read and dropped, and going back fails."""
    import ctypes

    from morvante import _source

    f = _source.FileReader(Stream(bytes(range(200)), piece=5))
    buf = ctypes.create_string_buffer(10)
    assert f._read_at(None, 0, ctypes.addressof(buf), 3) == 3 and buf.raw[:3] == bytes([0, 1, 2])
    assert f._read_at(None, 150, ctypes.addressof(buf), 10) == 10 and buf.raw == bytes(range(150, 160))
    assert f._read_at(None, 195, ctypes.addressof(buf), 10) == 5 and buf.raw[:5] == bytes(range(195, 200))
    assert f._read_at(None, 10, ctypes.addressof(buf), 1) == -1
    with pytest.raises(ValueError, match="cannot go back"):
        f.raise_kept()


def test_a_seekable_file_object_is_left_at_its_end(files):
    data = files["pcm16 stereo"][0].read_bytes()
    b = io.BytesIO(data)
    morvante.read(b, frames=10)
    assert b.tell() == len(data)


@pytest.mark.parametrize("step", [1, 1000, 4410, 70000])
def test_blocks_join_into_read(files, step):
    for kind in ("adpcm stereo", "pcm8 mono"):
        path, channels, frames = files[kind]
        for start in (0, 1234):
            want, rate = morvante.read(path, start=start)
            for src in (path, Stream(path.read_bytes())):
                pieces = morvante.blocks(src, step, start=start)
                assert (pieces.rate, pieces.channels, pieces.frames) == (rate, channels, frames)
                got = list(pieces)
                assert all(_frames(p) == step for p in got[:-1]) and 0 < _frames(got[-1]) <= step
                assert b"".join(_raw(p) for p in got) == _raw(want), (kind, start, step)


def test_blocks_close_their_source(files):
    path = files["pcm16 stereo"][0]
    with morvante.blocks(io.BytesIO(path.read_bytes()), 100) as pieces:
        first = next(pieces)
    assert _frames(first) == 100
    with pytest.raises(StopIteration):
        next(pieces)


def test_damaged_blocks_read_as_silence(tmp_path, dump):
    tone(tmp_path / "in.wav", seconds=0.5)
    run_cli("encode", tmp_path / "in.wav", tmp_path / "good.wav")
    data = bytearray((tmp_path / "good.wav").read_bytes())
    i = morvante.info(tmp_path / "good.wav")
    start = next(c["offset"] for c in i["chunks"] if c["id"] == "data") + 8
    data[start + 2 * i["block_size"]] = 9  # a pair the format lacks
    (tmp_path / "bad.wav").write_bytes(bytes(data))
    s, _ = morvante.read(tmp_path / "bad.wav")
    assert _raw(s) == dump(tmp_path / "bad.wav", "int16")
    spb = i["frames_per_block"]
    assert set(_raw(morvante.read(tmp_path / "bad.wav", start=2 * spb, frames=spb)[0])) == {0}
    pieces = morvante.blocks(tmp_path / "bad.wav", 1000)
    assert pieces.damage is None
    list(pieces)
    assert pieces.damage["first_block"] == 2 and pieces.damage["blocks"] == 1


# --------------------------------------------------------------------------
# Errors
# --------------------------------------------------------------------------


def test_read_errors(files, tmp_path):
    path = files["pcm16 stereo"][0]
    data = path.read_bytes()
    mp3 = wave(_fmt(0x55, 1, 22050, 0), chunk(b"data", b"\0" * 100))
    cases = [
        (lambda: morvante.read(tmp_path / "missing.wav"), FileNotFoundError),
        (lambda: morvante.read(tmp_path), morvante.Error),
        (lambda: morvante.read(b"not a wave file"), morvante.Error),
        (lambda: morvante.read(io.BytesIO(b"")), morvante.Error),
        (lambda: morvante.read(Stream(b"RIFF\0\0")), morvante.Error),
        (lambda: morvante.read(mp3), morvante.Error),
        (lambda: morvante.read(path, start=8821), ValueError),
        (lambda: morvante.read(path, start=-1), ValueError),
        (lambda: morvante.read(path, frames=-1), ValueError),
        (lambda: morvante.read(path, dtype="int32"), ValueError),
        (lambda: morvante.blocks(path, 0), ValueError),
        (lambda: morvante.blocks(tmp_path / "missing.wav", 10), morvante.Error),
        (lambda: morvante.read(io.StringIO("RIFF")), TypeError),
        (lambda: morvante.read(42), TypeError),
    ]
    for call, kind in cases:
        with pytest.raises(kind):
            call()
    with pytest.raises(morvante.Error) as e:
        morvante.read(tmp_path / "missing.wav")
    assert e.value.path == str(tmp_path / "missing.wav") and isinstance(e.value, FileNotFoundError)
    with pytest.raises(morvante.Error) as e:
        morvante.read(mp3)
    assert e.value.number == 2 and e.value.path is None
    # At the end itself nothing is left: empty, not an error.
    assert _frames(morvante.read(path, start=8820)[0]) == 0
    assert _frames(morvante.read(data[: len(data) - 4000])[0]) == 8820 - 1000  # cut off: what it holds


def test_a_file_object_that_fails_raises_its_own_error(files):
    path = files["adpcm stereo"][0]
    data = path.read_bytes()
    for src in (Stream(data, fail_at=3000), io.BufferedReader(Stream(data, fail_at=3000))):
        with pytest.raises(OSError, match="Input/output error") as e:
            morvante.read(src)
        assert not isinstance(e.value, morvante.Error)  # the object's own exception, not the library's
    # Failing while the reader opens.
    with pytest.raises(OSError, match="Input/output error"):
        morvante.read(Stream(data, fail_at=0))

    class Interrupted(io.BytesIO):
        def readinto(self, b):
            if self.tell() > 5000:
                raise KeyboardInterrupt
            return super().readinto(b[:100])  # short reads: called again and again

    with pytest.raises(KeyboardInterrupt):
        morvante.read(Interrupted(data))
    with pytest.raises(KeyboardInterrupt):
        list(morvante.blocks(Interrupted(data), 500))
    # and the next read is untouched by it
    assert _raw(morvante.read(io.BytesIO(data))[0]) == _raw(morvante.read(path)[0])


# --------------------------------------------------------------------------
# Threads
# --------------------------------------------------------------------------


def test_threads_read_side_by_side(files):
    """Eight threads read at once, each through its own callbacks or memory
    or path, and each gets what it gets alone."""
    kinds = KINDS + ["pcm16 stereo"]
    alone = {k: _raw(morvante.read(files[k][0], "float32")[0]) for k in kinds}
    make = [lambda p: p, lambda p: p.read_bytes(), lambda p: io.BytesIO(p.read_bytes()),
            lambda p: Stream(p.read_bytes())]
    results = {}
    barrier = threading.Barrier(len(kinds))

    def work(i, kind):
        barrier.wait()
        try:
            for j in range(4):
                got = _raw(morvante.read(make[(i + j) % 4](files[kind][0]), "float32")[0])
                assert got == alone[kind], (kind, j)
                joined = b"".join(_raw(p) for p in morvante.blocks(make[(i + j + 1) % 4](files[kind][0]), 999,
                                                                     dtype="float32"))
                assert joined == alone[kind], (kind, j)
            results[i] = "ok"
        except BaseException as e:  # reported below, in the test's thread
            results[i] = repr(e)

    threads = [threading.Thread(target=work, args=(i, k)) for i, k in enumerate(kinds)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: "ok" for i in range(len(kinds))}


# --------------------------------------------------------------------------
# info, encode and decode from memory and file objects; bytes out
# --------------------------------------------------------------------------


def test_conversions_from_every_source(files, tmp_path):
    cases = [("encode", files["pcm16 stereo"][0], {"quality": "best"}),
             ("decode", files["adpcm stereo"][0], {"bits": 8})]
    for call, path, options in cases:
        convert = getattr(morvante, call)
        convert(path, tmp_path / "from-path.wav", **options)
        want = (tmp_path / "from-path.wav").read_bytes()
        for name, src in _sources(path).items():
            out = tmp_path / "out.wav"
            result = convert(src, out, **options)
            assert out.read_bytes() == want, (call, name)
            assert result["short_source"] is None
            made = convert(_sources(path)[name], None, **options)
            assert isinstance(made, morvante.Converted) and made == want, (call, name)
            assert made.outcome == result
            os.unlink(out)


def test_a_stream_conversion_does_not_see_what_follows_the_data(tmp_path):
    body = pcm16(3000)
    data = wave(fmt_pcm(), chunk(b"data", body), info_list([(b"INAM", b"After")]))
    morvante.encode(data, tmp_path / "whole.wav")
    morvante.encode(Stream(data), tmp_path / "stream.wav")
    assert morvante.tags(tmp_path / "whole.wav") == {"INAM": "After"}
    assert morvante.tags(tmp_path / "stream.wav") == {}
    assert morvante.read(tmp_path / "stream.wav")[0].tobytes() == morvante.read(tmp_path / "whole.wav")[0].tobytes()
    # info reads all of a stream: the item is there
    assert [i["id"] for i in morvante.info(Stream(data))["info"]] == ["INAM"]


def test_bytes_out_with_items_and_errors(files, tmp_path):
    path = files["pcm16 stereo"][0]
    made = morvante.encode(path, None, info={"INAM": "New", "IART": "Someone"})
    (tmp_path / "made.wav").write_bytes(made)
    tags = morvante.tags(tmp_path / "made.wav")
    assert (tags["INAM"], tags["IART"]) == ("New", "Someone")
    morvante.encode(path, tmp_path / "file.wav", info={"INAM": "New", "IART": "Someone"})
    assert made == (tmp_path / "file.wav").read_bytes()
    with pytest.raises(FileNotFoundError) as e:
        morvante.encode(tmp_path / "missing.wav", None)
    assert isinstance(e.value, morvante.Error) and e.value.path == str(tmp_path / "missing.wav")
    for call, src, number in [(morvante.decode, path, 9), (morvante.encode, b"junk", 1),
                              (morvante.encode, wave(fmt_pcm(channels=3), chunk(b"data", bytes(600))), 2)]:
        for dst in (None, tmp_path / "never.wav"):
            with pytest.raises(morvante.Error) as e:
                call(src, dst)
            assert not (tmp_path / "never.wav").exists()
    with pytest.raises(morvante.Error) as e:
        morvante.decode(path, None)
    assert e.value.number == 9
    with pytest.raises(OSError, match="Input/output error"):
        morvante.encode(Stream(path.read_bytes(), fail_at=5000), tmp_path / "never.wav")
    assert not (tmp_path / "never.wav").exists()
