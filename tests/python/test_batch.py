"""morvante.batch on this machine's threads: what goes where, what is
skipped, what is tried again, and the command line."""

import io
import json
import os
import subprocess
import sys

import pytest
from conftest import chunk, fmt_pcm, run_cli, tone, wave

import morvante
from morvante import batch


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    (src / "a" / "deep").mkdir(parents=True)
    (src / "b").mkdir()
    for i, p in enumerate(["a/one.wav", "a/deep/two.WAV", "b/three.wav", "b/four.wav"]):
        tone(src / p, seconds=0.2 + 0.1 * i, freq=300 + 100 * i)
    (src / "b" / "notes.txt").write_text("not a sound")
    return src


def _rel(pairs, root):
    return sorted((os.path.relpath(s, root), os.path.relpath(d, root)) for s, d in pairs)


def test_plan(tree, tmp_path):
    out = tmp_path / "out"
    # A folder: its WAVE files at any depth, in their places.
    assert _rel(batch.plan([str(tree)], str(out)), tmp_path) == [
        ("src/a/deep/two.WAV", "out/a/deep/two.WAV"),
        ("src/a/one.wav", "out/a/one.wav"),
        ("src/b/four.wav", "out/b/four.wav"),
        ("src/b/three.wav", "out/b/three.wav"),
    ]
    # A glob: in their places below its first folder without wildcards.
    assert _rel(batch.plan([str(tree / "*" / "*.wav")], str(out)), tmp_path) == [
        ("src/a/one.wav", "out/a/one.wav"),
        ("src/b/four.wav", "out/b/four.wav"),
        ("src/b/three.wav", "out/b/three.wav"),
    ]
    # Files: under their own names.
    assert _rel(batch.plan([str(tree / "a" / "one.wav"), str(tree / "b" / "notes.txt")], str(out)), tmp_path) == [
        ("src/a/one.wav", "out/one.wav"),
        ("src/b/notes.txt", "out/notes.txt"),
    ]
    # A destination inside the source tree is never a source.
    inside = tree / "a" / "converted"
    inside.mkdir()
    tone(inside / "old.wav")
    assert all("converted" not in s for s, _ in batch.plan([str(tree)], str(inside)))
    for sources, why in [
        ([str(tree / "a" / "one.wav"), str(tmp_path / "x" / "one.wav")], "does not exist"),
        ([str(tree / "nothing*.wav")], "matches no file"),
    ]:
        with pytest.raises(batch.PlanError, match=why):
            batch.plan(sources, str(out))
    (tmp_path / "x").mkdir()
    tone(tmp_path / "x" / "one.wav")
    with pytest.raises(batch.PlanError, match="both be written"):
        batch.plan([str(tree / "a" / "one.wav"), str(tmp_path / "x" / "one.wav")], str(out))


def test_a_batch_converts_what_is_missing_and_nothing_twice(tree, tmp_path):
    out = tmp_path / "out"
    lines = io.StringIO()
    rows = batch.run("encode", [str(tree)], str(out), options={"quality": "best"}, results=lines, workers=3)
    assert [r["status"] for r in rows] == ["ok"] * 4
    # The lines are the rows, in the order they finished.
    by_source = lambda r: r["source"]  # noqa: E731
    assert sorted(map(json.loads, lines.getvalue().splitlines()), key=by_source) == sorted(rows, key=by_source)
    for folder in ("a", "a/deep", "b"):
        wavs = sorted(p for p in (tree / folder).iterdir() if p.is_file() and p.suffix.lower() == ".wav")
        run_cli("encode", "--quality", "best", "-o", tmp_path / "tool" / folder, *wavs)
        for p in wavs:
            assert (out / folder / p.name).read_bytes() == (tmp_path / "tool" / folder / p.name).read_bytes()

    # Run again: a destination cut short, one that is not ADPCM and one that
    # is gone are made again; the others are left alone.
    cut = out / "a" / "one.wav"
    cut.write_bytes(cut.read_bytes()[:-100])
    tone(out / "b" / "three.wav")
    (out / "b" / "four.wav").unlink()
    kept = out / "a" / "deep" / "two.WAV"
    stamp = kept.stat().st_mtime_ns
    rows = batch.run("encode", [str(tree)], str(out), options={"quality": "best"})
    status = {os.path.relpath(r["destination"], out): r["status"] for r in rows}
    assert status == {"a/one.wav": "ok", "a/deep/two.WAV": "skipped", "b/three.wav": "ok", "b/four.wav": "ok"}
    assert kept.stat().st_mtime_ns == stamp
    for p in ("a/one.wav", "b/three.wav", "b/four.wav"):
        assert (out / p).read_bytes() == (tmp_path / "tool" / p).read_bytes()


def test_failures_are_reported_and_tried_again_where_that_can_help(tree, tmp_path):
    (tree / "b" / "junk.wav").write_bytes(b"RIFF but nothing more")
    # Three channels: encode refuses it.
    (tree / "b" / "three-ch.wav").write_bytes(wave(fmt_pcm(channels=3), chunk(b"data", bytes(600))))
    out = tmp_path / "out"
    out.mkdir()
    (out / "a").write_text("a file where a folder must be")
    rows = {os.path.relpath(r["source"], tree): r for r in batch.run("encode", [str(tree)], str(out), retries=2)}
    # Refused for what the file holds: once.
    assert rows["b/junk.wav"]["status"] == "failed" and rows["b/junk.wav"]["attempts"] == 1
    assert "junk.wav" in rows["b/junk.wav"]["reason"]
    assert rows["b/three-ch.wav"]["error"] == 2 and rows["b/three-ch.wav"]["attempts"] == 1
    # The system's refusal (the folder cannot be made): tried twice more.
    for p in ("a/one.wav", "a/deep/two.WAV"):
        assert rows[p]["status"] == "failed" and rows[p]["attempts"] == 3, rows[p]
    assert rows["b/three.wav"]["status"] == "ok" and rows["b/three.wav"]["attempts"] == 1


def test_decode_batch_with_options(tree, tmp_path):
    batch.run("encode", [str(tree)], str(tmp_path / "adpcm"))
    rows = batch.run("decode", [str(tmp_path / "adpcm")], str(tmp_path / "pcm"), options={"bits": 8})
    assert {r["status"] for r in rows} == {"ok"}
    for r in rows:
        assert morvante.info(r["destination"])["bits"] == 8


def _module(*args, **kw):
    return subprocess.run([sys.executable, "-m", "morvante.batch", *map(str, args)], capture_output=True,
                          text=True, env=os.environ, **kw)


def test_command_line(tree, tmp_path):
    out, results = tmp_path / "out", tmp_path / "rows.jsonl"
    r = _module("encode", tree, out, "--quality", "compat", "--results", results)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert r.stderr.splitlines()[-1].startswith("morvante.batch: 4 files: 4 converted, 0 skipped, 0 failed in ")
    rows = [json.loads(l) for l in results.read_text().splitlines()]
    assert {r["status"] for r in rows} == {"ok"} and len(rows) == 4
    run_cli("encode", "--quality", "compat", tree / "b" / "four.wav", tmp_path / "tool.wav")
    assert (out / "b" / "four.wav").read_bytes() == (tmp_path / "tool.wav").read_bytes()
    # The rows on standard output; a failure gives status 1 and its reason.
    (tree / "b" / "bad.wav").write_bytes(b"nothing")
    r = _module("encode", tree, out)
    assert r.returncode == 1
    rows = [json.loads(l) for l in r.stdout.splitlines()]
    assert sorted(r["status"] for r in rows) == ["failed", "skipped", "skipped", "skipped", "skipped"]
    assert "bad.wav" in r.stderr and ": 5 files: 0 converted, 4 skipped, 1 failed in " in r.stderr
    # What the batch does not take.
    for args in (["encode", tree], ["encode", tmp_path / "nowhere", out], ["encode", tree, out, "--quality", "x"]):
        assert _module(*args).returncode == 2, args


def test_progress_line(tree, tmp_path, capsys):
    batch.run("encode", [str(tree)], str(tmp_path / "out"), progress=True)
    err = capsys.readouterr().err
    assert "] 4/4  4 converted, 0 skipped, 0 failed" in err and err.endswith("\r\033[K")
