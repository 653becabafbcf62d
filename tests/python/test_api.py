"""The package against the library and the tool: the same fields, the same
bytes, the errors each failure raises, and calls from several threads."""

import ctypes
import io
import os
import shutil
import subprocess
import sys
import threading

import pytest
from conftest import SOURCE, chunk, cli_info, fmt_pcm, info_list, pcm16, run_cli, tone, wave

import morvante
from morvante import _lib

# --------------------------------------------------------------------------
# The records as the C compiler lays them out
# --------------------------------------------------------------------------


def test_records_match_the_header(tmp_path):
    lines = ['#include <stdio.h>', '#include <stddef.h>', '#include "morvante.h"', "int main(void) {"]
    for cname, cls in _lib.RECORDS.items():
        lines.append(f'printf("{cname} %zu\\n", sizeof({cname}));')
        for field, _ in cls._fields_:
            lines.append(f'printf("{cname}.{field} %zu\\n", offsetof({cname}, {field}));')
    lines.append("return 0; }")
    src = tmp_path / "layout.c"
    src.write_text("\n".join(lines))
    exe = tmp_path / "layout"
    subprocess.run(["cc", "-I", os.path.join(SOURCE, "include"), str(src), "-o", str(exe)], check=True)
    want = dict(l.split() for l in subprocess.run([str(exe)], capture_output=True, text=True).stdout.splitlines())
    got = {}
    for cname, cls in _lib.RECORDS.items():
        got[cname] = str(ctypes.sizeof(cls))
        for field, _ in cls._fields_:
            got[f"{cname}.{field}"] = str(getattr(cls, field).offset)
    assert got == want


# --------------------------------------------------------------------------
# info: the fields of `morvante info --json`
# --------------------------------------------------------------------------


def _files(d):
    """Files the tool writes, and some it does not: each one a case."""
    a = tone(d / "mono16.wav", INAM="Héllo")
    tone(d / "stereo8.wav", seconds=0.1, rate=11025, channels=2, bits=8, IART="Someone")
    run_cli("encode", a, d / "adpcm.wav")
    # A text that is not UTF-8, an id the table lacks, a chunk of its own.
    (d / "odd.wav").write_bytes(
        wave(
            info_list([(b"INAM", b"caf\xe9"), (b"ZZZZ", b"mine")]),
            fmt_pcm(),
            chunk(b"cue ", b"\0" * 4),
            chunk(b"data", pcm16(300)),
        )
    )
    # Cut off: the data chunk claims more than the file holds.
    full = (d / "adpcm.wav").read_bytes()
    (d / "cut.wav").write_bytes(full[: len(full) - 700])
    return sorted(p.name for p in d.iterdir())


def test_info_has_the_fields_of_the_tool(tmp_path):
    for name in _files(tmp_path):
        path = str(tmp_path / name)
        assert morvante.info(path) == cli_info(path), name


def test_info_of_bytes_and_file_objects(tmp_path):
    for name in _files(tmp_path):
        path = tmp_path / name
        want = dict(morvante.info(path), file=None)
        data = path.read_bytes()
        assert morvante.info(data) == want, name
        assert morvante.info(bytearray(data)) == want, name
        assert morvante.info(io.BytesIO(data)) == want, name
        with open(path, "rb") as f:
            assert morvante.info(f) == want, name
    with pytest.raises(TypeError):
        morvante.info(io.StringIO("RIFF"))


def test_non_utf8_texts_keep_their_bytes(tmp_path):
    _files(tmp_path)
    d = morvante.info(tmp_path / "odd.wav")
    name = next(i for i in d["info"] if i["id"] == "INAM")
    assert name["text"] == "caf\ufffd" and name["text_hex"] == b"caf\xe9".hex()
    assert [i["id"] for i in d["info"]] == ["INAM", "ZZZZ"]
    assert [c["id"] for c in d["chunks"]] == ["LIST", "fmt ", "cue ", "data"]


def test_module_prints_what_the_tool_prints(tmp_path):
    names = _files(tmp_path)
    args = [str(tmp_path / n) for n in names] + [str(tmp_path / "missing.wav"), str(tmp_path)]
    py = subprocess.run([sys.executable, "-m", "morvante", *args], capture_output=True, env=os.environ)
    tool = run_cli("info", "--json", *args, check=False)
    assert py.returncode == tool.returncode == 1
    assert py.stdout.decode().splitlines() == tool.stdout.decode().splitlines()
    assert py.stderr.decode().splitlines() == tool.stderr.decode().splitlines()
    # Standard input.
    data = (tmp_path / "adpcm.wav").read_bytes()
    py = subprocess.run([sys.executable, "-m", "morvante", "-"], input=data, capture_output=True)
    tool = run_cli("info", "--json", "-", input=data)
    assert py.returncode == 0 and py.stdout == tool.stdout


# --------------------------------------------------------------------------
# Conversions: the tool's bytes for the same options
# --------------------------------------------------------------------------

ENCODES = [
    ({}, []),
    ({"quality": "compat"}, ["--quality", "compat"]),
    ({"quality": "best"}, ["--quality", "best"]),
    ({"quality": "max"}, ["--quality", "max"]),
    ({"frames_per_block": 500}, ["--block-size", "500"]),
    ({"full_last_block": False}, ["--short-last-block"]),
    ({"carry_chunks": False}, ["--drop-chunks"]),
    ({"info": {"INAM": "New", "IART": "Somebody"}}, ["--set", "INAM=New", "--set", "IART=Somebody"]),
    ({"info": {"INAM": ""}}, ["--set", "INAM="]),
    ({"channels": 1}, ["--channels", "1"]),
]


@pytest.mark.parametrize("options,flags", ENCODES, ids=[" ".join(f) or "defaults" for _, f in ENCODES])
def test_encode_gives_the_tools_bytes(tmp_path, options, flags):
    src = tone(tmp_path / "in.wav", seconds=0.37, channels=2, INAM="Old")
    result = morvante.encode(src, tmp_path / "py.wav", **options)
    run_cli("encode", *flags, src, tmp_path / "tool.wav")
    assert (tmp_path / "py.wav").read_bytes() == (tmp_path / "tool.wav").read_bytes()
    assert result["damage"] is None and result["short_source"] is None and result["left_out"] == []


DECODES = [
    ({}, []),
    ({"bits": 8}, ["--bits", "8"]),
    ({"cut_at_fact": False}, ["--keep-padding"]),
    ({"carry_chunks": False}, ["--drop-chunks"]),
    ({"info": {"ICMT": "decoded"}}, ["--comment", "decoded"]),
]


@pytest.mark.parametrize("options,flags", DECODES, ids=[" ".join(f) or "defaults" for _, f in DECODES])
def test_decode_gives_the_tools_bytes(tmp_path, options, flags):
    src = tone(tmp_path / "in.wav", seconds=0.37)
    run_cli("encode", src, tmp_path / "adpcm.wav")
    morvante.decode(tmp_path / "adpcm.wav", tmp_path / "py.wav", **options)
    run_cli("decode", *flags, tmp_path / "adpcm.wav", tmp_path / "tool.wav")
    assert (tmp_path / "py.wav").read_bytes() == (tmp_path / "tool.wav").read_bytes()


def test_zero_options_give_the_exports_bytes(tmp_path):
    """The options that turn everything off give CONVERT2ADPCM's and
    CONVERT2PCM's bytes, called here directly through the C interface."""
    src = str(tone(tmp_path / "in.wav", seconds=0.3, rate=11025, INAM="T"))
    lib = _lib.load()
    lib.CONVERT2ADPCM.argtypes = [ctypes.c_uint16, ctypes.c_char_p, ctypes.c_char_p]
    lib.CONVERT2PCM.argtypes = [ctypes.c_uint16, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int16]
    assert lib.CONVERT2ADPCM(0, src.encode(), str(tmp_path / "c.wav").encode()) == 0
    morvante.encode(src, tmp_path / "py.wav", quality="compat", full_last_block=False,
                    carry_chunks=False, keep_unknown_info=False)
    assert (tmp_path / "py.wav").read_bytes() == (tmp_path / "c.wav").read_bytes()
    assert lib.CONVERT2PCM(0, str(tmp_path / "c.wav").encode(), str(tmp_path / "c16.wav").encode(), 16) == 0
    morvante.decode(tmp_path / "c.wav", tmp_path / "py16.wav", cut_at_fact=False, stop_at_damage=False,
                    carry_chunks=False, keep_unknown_info=False)
    assert (tmp_path / "py16.wav").read_bytes() == (tmp_path / "c16.wav").read_bytes()


def _damaged(d):
    """An ADPCM file whose third block names a pair the format lacks."""
    src = tone(d / "in.wav", seconds=0.5)
    run_cli("encode", src, d / "good.wav")
    data = bytearray((d / "good.wav").read_bytes())
    i = morvante.info(d / "good.wav")
    start = next(c["offset"] for c in i["chunks"] if c["id"] == "data") + 8
    data[start + 2 * i["block_size"]] = 9
    (d / "bad.wav").write_bytes(bytes(data))
    return d / "bad.wav"


def test_damaged_blocks(tmp_path):
    bad = _damaged(tmp_path)
    with pytest.raises(morvante.Error) as e:
        morvante.decode(bad, tmp_path / "out.wav")
    assert e.value.number == 45 and not isinstance(e.value, OSError)
    assert e.value.damage == {"blocks": 1, "first_block": 2, "first_frame": 2024, "first_frames": 1012,
                              "pair_index": 9, "pairs": 7}
    assert not (tmp_path / "out.wav").exists()
    result = morvante.decode(bad, tmp_path / "out.wav", stop_at_damage=False)
    assert result["damage"]["first_block"] == 2
    run_cli("decode", "--keep-going", bad, tmp_path / "tool.wav")
    assert (tmp_path / "out.wav").read_bytes() == (tmp_path / "tool.wav").read_bytes()


def test_short_source_is_told(tmp_path):
    src = tone(tmp_path / "in.wav", seconds=0.3)
    claimed = morvante.info(src)["data_bytes"]
    src.write_bytes(src.read_bytes()[:-1000])
    result = morvante.encode(src, tmp_path / "out.wav")
    assert result["short_source"] == {"claimed": claimed, "held": claimed - 1000}


# --------------------------------------------------------------------------
# Errors
# --------------------------------------------------------------------------


def _error_cases(d):
    pcm = tone(d / "pcm.wav")
    (d / "three.wav").write_bytes(wave(fmt_pcm(channels=3), chunk(b"data", bytes(600))))
    (d / "junk.wav").write_bytes(b"not a wave file at all")
    (d / "exists.wav").write_bytes(b"keep me")
    # (call, number, OSError subclass or None, the path it is about)
    return [
        (lambda: morvante.encode(d / "missing.wav", d / "o.wav"), 1, FileNotFoundError, d / "missing.wav"),
        (lambda: morvante.encode(d / "three.wav", d / "o.wav"), 2, None, d / "three.wav"),
        (lambda: morvante.decode(pcm, d / "o.wav"), 9, None, pcm),
        (lambda: morvante.encode(pcm, d / "no" / "o.wav"), 5, FileNotFoundError, d / "no" / "o.wav"),
        (lambda: morvante.encode(pcm, pcm), 5, None, pcm),
        (lambda: morvante.encode(pcm, d / "exists.wav", replace=False), 44, None, d / "exists.wav"),
        (lambda: morvante.info(d / "junk.wav"), 31, None, d / "junk.wav"),
        (lambda: morvante.info(d), 31, IsADirectoryError, d),
        (lambda: morvante.test(d / "missing.wav"), 31, FileNotFoundError, d / "missing.wav"),
        (lambda: morvante.tags(d / "junk.wav", {"INAM": "x"}), 1, None, d / "junk.wav"),
        (lambda: morvante.play(d / "missing.wav", device="null"), 31, FileNotFoundError, d / "missing.wav"),
    ]


def test_errors(tmp_path):
    for call, number, os_class, about in _error_cases(tmp_path):
        with pytest.raises(morvante.Error) as e:
            call()
        err = e.value
        assert (err.number, err.path) == (number, str(about)), str(err)
        assert err.name == _lib.load().MorvanteGetErrorName(number).decode()
        if os_class is None:
            assert not isinstance(err, OSError), str(err)
        else:
            assert isinstance(err, os_class) and err.errno and err.filename == str(about), str(err)
            assert err.reason == os.strerror(err.errno)
        assert str(about) in str(err)
    assert (tmp_path / "exists.wav").read_bytes() == b"keep me"
    assert not (tmp_path / "o.wav").exists()


def test_errors_survive_pickling(tmp_path):
    import pickle

    for call, *_ in _error_cases(tmp_path):
        with pytest.raises(morvante.Error) as e:
            call()
        back = pickle.loads(pickle.dumps(e.value))
        assert type(back) is type(e.value)
        assert (back.number, back.reason, back.path, str(back)) == (e.value.number, e.value.reason, e.value.path, str(e.value))


@pytest.mark.parametrize(
    "call",
    [
        lambda p: morvante.encode(p, p + ".o", quality="great"),
        lambda p: morvante.encode(p, p + ".o", channels=3),
        lambda p: morvante.decode(p, p + ".o", bits=24),
        lambda p: morvante.tags(p, {"TOOLONG": "x"}),
        lambda p: morvante.tags(p, {"IN\x01M": "x"}),
        lambda p: morvante.tags(p, {"INAM": "a\0b"}),
    ],
)
def test_bad_arguments(tmp_path, call):
    p = str(tone(tmp_path / "a.wav", INAM="Same"))
    before = open(p, "rb").read()
    with pytest.raises(ValueError):
        call(p)
    assert open(p, "rb").read() == before


# --------------------------------------------------------------------------
# Progress
# --------------------------------------------------------------------------


def test_progress_is_told(tmp_path):
    src = tone(tmp_path / "in.wav", seconds=2)
    seen = []
    morvante.encode(src, tmp_path / "out.wav", progress=lambda done, total: seen.append((done, total)))
    assert len(seen) > 1
    totals = {t for _, t in seen}
    assert len(totals) == 1 and seen[-1][0] == totals.pop()
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)


def test_an_exception_in_progress_stops_and_leaves_the_destination(tmp_path):
    src = tone(tmp_path / "in.wav", seconds=2)
    run_cli("encode", src, tmp_path / "adpcm.wav")
    for call, dst in [
        (lambda **k: morvante.encode(src, tmp_path / "out.wav", **k), tmp_path / "out.wav"),
        (lambda **k: morvante.decode(tmp_path / "adpcm.wav", tmp_path / "dec.wav", **k), tmp_path / "dec.wav"),
    ]:
        dst.write_bytes(b"before")
        calls = []

        def stop(done, total):
            calls.append(done)
            raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            call(progress=stop)
        assert len(calls) == 1
        assert dst.read_bytes() == b"before"
        assert not [n for n in os.listdir(tmp_path) if "morvante" in n]


# --------------------------------------------------------------------------
# test(): reading a file through
# --------------------------------------------------------------------------


def test_test_finds_what_the_tool_finds(tmp_path):
    good = tone(tmp_path / "pcm.wav")
    run_cli("encode", good, tmp_path / "adpcm.wav")
    bad = _damaged(tmp_path)
    data = (tmp_path / "adpcm.wav").read_bytes()
    (tmp_path / "cut.wav").write_bytes(data[:-301])
    for path, whole in [(good, True), (tmp_path / "adpcm.wav", True), (bad, False), (tmp_path / "cut.wav", False)]:
        r = morvante.test(path)
        assert r["whole"] is whole and bool(r["problems"]) is not whole, path
        line = run_cli("test", path, check=False).stdout.decode().strip()
        assert line == f"'{path}': " + ("; ".join(r["problems"]) or "ok")
    assert morvante.test(bad)["damage"]["first_block"] == 2
    cut = morvante.test(tmp_path / "cut.wav")
    assert cut["data_bytes"] - cut["data_bytes_held"] == 301


# --------------------------------------------------------------------------
# tags
# --------------------------------------------------------------------------


def test_tags_read_and_set_as_the_tool_does(tmp_path):
    a = tone(tmp_path / "a.wav", INAM="One", IART="Me")
    shutil.copy(a, tmp_path / "b.wav")
    assert morvante.tags(a) == {"IART": "Me", "INAM": "One", "ISFT": "morvante tone"}
    after = morvante.tags(a, {"INAM": "Two", "ICMT": "said", "IART": None}, remove=["ISFT"])
    assert after == {"INAM": "Two", "ICMT": "said"}
    run_cli("tag", "--set", "INAM=Two", "--set", "ICMT=said", "--remove", "IART", "--remove", "ISFT", tmp_path / "b.wav")
    assert a.read_bytes() == (tmp_path / "b.wav").read_bytes()
    assert morvante.tags(a, {"ZZZZ": "mine"}, clear=True) == {"ZZZZ": "mine"}
    assert morvante.tags(a, clear=True) == {}


def test_tags_keep_bytes_that_are_not_utf8(tmp_path):
    (tmp_path / "a.wav").write_bytes(wave(info_list([(b"INAM", b"caf\xe9")]), fmt_pcm(), chunk(b"data", pcm16(10))))
    t = morvante.tags(tmp_path / "a.wav")
    assert t == {"INAM": "caf\udce9"}
    morvante.tags(tmp_path / "a.wav", {"IART": t["INAM"]})
    assert morvante.info(tmp_path / "a.wav")["info"][0]["text_hex"] == b"caf\xe9".hex()


# --------------------------------------------------------------------------
# Several threads
# --------------------------------------------------------------------------


def test_threads_side_by_side(tmp_path):
    """Conversions on eight threads at once give the bytes each gives alone,
    and each failing thread gets its own error, about its own file."""
    jobs = []
    for i in range(8):
        src = tone(tmp_path / f"in{i}.wav", seconds=0.5 + i * 0.1, freq=200 + 50 * i)
        quality = ["compat", "good", "best"][i % 3]
        morvante.encode(src, tmp_path / f"alone{i}.wav", quality=quality)
        missing = tmp_path / f"missing{i}.wav"
        jobs.append((src, quality, missing))
    results = {}
    barrier = threading.Barrier(len(jobs))

    def work(i, src, quality, missing):
        barrier.wait()
        try:
            for _ in range(3):
                morvante.encode(src, tmp_path / f"together{i}.wav", quality=quality)
                try:
                    morvante.encode(missing, tmp_path / f"never{i}.wav")
                except FileNotFoundError as e:
                    assert e.path == str(missing), e.path
            results[i] = "ok"
        except BaseException as e:  # reported below, in the test's thread
            results[i] = repr(e)

    threads = [threading.Thread(target=work, args=(i, *j)) for i, j in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: "ok" for i in range(len(jobs))}
    for i in range(len(jobs)):
        assert (tmp_path / f"together{i}.wav").read_bytes() == (tmp_path / f"alone{i}.wav").read_bytes()


# --------------------------------------------------------------------------
# Playback, the library's place, and numpy
# --------------------------------------------------------------------------


def test_play_on_the_silent_device(tmp_path):
    src = tone(tmp_path / "a.wav", seconds=0.3)
    run_cli("encode", src, tmp_path / "b.wav")
    for f in (src, tmp_path / "b.wav"):
        assert morvante.play(f, device="null") is None


def _import_in_child(env):
    code = "import morvante; morvante.info(%r)" % os.devnull
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_a_library_asked_for_by_name_is_that_one(tmp_path):
    env = dict(os.environ, MORVANTE_LIBRARY=str(tmp_path / "nowhere.so"))
    r = _import_in_child(env)
    assert r.returncode != 0 and "nowhere.so" in r.stderr and "MORVANTE_LIBRARY" in r.stderr
    r = subprocess.run([sys.executable, "-c", "import morvante; print(morvante.library_path())"],
                       capture_output=True, text=True, env=os.environ)
    assert os.path.samefile(r.stdout.strip(), os.environ["MORVANTE_LIBRARY"])


def test_the_package_needs_no_numpy():
    if os.environ.get("MORVANTE_HIDE_NUMPY") == "1":
        with pytest.raises(ImportError):
            import numpy  # noqa: F401
    code = "import sys, morvante; morvante.library_version(); print('numpy' in sys.modules)"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert r.stdout.strip() == "False", r.stderr
