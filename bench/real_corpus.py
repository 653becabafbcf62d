#!/usr/bin/env python3
"""The real-recording corpus of the quality benchmark: excerpts of music,
speech and sound effects from Debian packages, at 44100 Hz stereo, 22050 Hz
mono and 11025 Hz mono, 16-bit.

  bench/real_corpus.py DIR        builds DIR/corpus/*.wav and prints the list

The packages are fetched with `apt-get download` into DIR/debs and unpacked
with `dpkg-deb -x` into DIR/root (never installed); nothing is kept in the
repository. Needs apt-get, dpkg-deb, sox and ffmpeg (for the mp3 tracks).
Run again, it reuses what DIR holds. Only the standard library.
"""
import glob
import os
import subprocess
import sys

PACKAGES = ["drascula-music", "asc-music", "frozen-bubble-data", "bzflag-data",
            "asterisk-core-sounds-en-wav", "asterisk-core-sounds-fr-wav"]

# (name, kind, source path under the unpacked root, start s, length s)
MUSIC = [(f"drascula-{t}", "music", f"usr/share/scummvm/drascula/audio/{t}.ogg", 15, 30)
         for t in ("track1", "track2", "track3", "track5", "track6", "track7", "track9",
                   "track11", "track13", "track14", "track16", "track18", "track19",
                   "track23", "track26", "track30")] + [
    ("fb-mainzik-1p", "music", "usr/share/games/frozen-bubble/snd/frozen-mainzik-1p.ogg", 30, 30),
    ("fb-mainzik-2p", "music", "usr/share/games/frozen-bubble/snd/frozen-mainzik-2p.ogg", 30, 30),
    ("fb-introzik", "music", "usr/share/games/frozen-bubble/snd/introzik.ogg", 30, 30),
    ("asc-frontiers", "music", "usr/share/games/asc/music/frontiers.mp3", 30, 30),
    ("asc-time-to-strike", "music", "usr/share/games/asc/music/time_to_strike.mp3", 30, 30),
    ("asc-machine-wars", "music", "usr/share/games/asc/music/machine_wars.mp3", 30, 30),
]
# Loud short effects, alone and all of them end to end.
SFX = [("bzflag-thief", "sfx", "usr/share/games/bzflag/thief.wav", 0, None),
       ("bzflag-missile", "sfx", "usr/share/games/bzflag/missile.wav", 0, None),
       ("bzflag-all", "sfx", "usr/share/games/bzflag/*.wav", 0, None)]
# Telephone prompts (8 kHz), some 40 s of them end to end per source.
SPEECH = [(f"prompts-{lang}{i}", "speech", f"usr/share/asterisk/sounds/{voice}/*.wav", i, 40)
          for lang, voice in (("en", "en_US_f_Allison"), ("fr", "fr_CA_f_June"))
          for i in range(4)]
SHAPES = [("44s", 44100, 2), ("22m", 22050, 1), ("11m", 11025, 1)]


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def duration(path):
    return float(subprocess.run(["soxi", "-D", path], check=True, capture_output=True,
                                text=True).stdout)


def fetch(top):
    debs, root = os.path.join(top, "debs"), os.path.join(top, "root")
    os.makedirs(debs, exist_ok=True)
    for p in PACKAGES:
        if not glob.glob(os.path.join(debs, f"{p}_*.deb")):
            subprocess.run(["apt-get", "download", p], cwd=debs, check=True,
                           stdout=subprocess.DEVNULL)
    if not os.path.isdir(root):
        for d in sorted(glob.glob(os.path.join(debs, "*.deb"))):
            run(["dpkg-deb", "-x", d, root])
    return root


def stage(root, tmp, name, pattern, start, length):
    """One 16-bit 44100 Hz stereo WAVE of the excerpt; None if the source is missing."""
    out = os.path.join(tmp, f"{name}.wav")
    if os.path.exists(out):
        return out
    files = sorted(glob.glob(os.path.join(root, pattern)))
    if not files:
        return None
    if name.startswith("prompts-"):
        # Source i: every fourth prompt from the i-th on, up to the length.
        picked, total = [], 0.0
        for f in files[start::4]:
            if total >= length:
                break
            picked.append(f)
            total += duration(f)
        files, start, length = picked, 0, None
    parts = []
    for k, f in enumerate(files):
        p = os.path.join(tmp, f"{name}.part{k}.wav")
        if f.endswith(".mp3"):
            run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", f, "-ar", "44100", "-ac", "2",
                 "-c:a", "pcm_s16le", p])
        else:
            run(["sox", "-D", f, "-r", "44100", "-c", "2", "-b", "16", p])
        parts.append(p)
    cmd = ["sox", "-D"] + parts + [out]
    if length:
        cmd += ["trim", str(start), str(length)]
    run(cmd)
    for p in parts:
        os.remove(p)
    return out


def build(top):
    """[(name, kind, shape, path)] of every file of the corpus."""
    root = fetch(top)
    tmp, out = os.path.join(top, "staged"), os.path.join(top, "corpus")
    os.makedirs(tmp, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    items = []
    for name, kind, pattern, start, length in MUSIC + SPEECH + SFX:
        staged = stage(root, tmp, name, pattern, start, length)
        if staged is None:
            print(f"real_corpus.py: {pattern} not found, left out", file=sys.stderr)
            continue
        for shape, rate, channels in SHAPES:
            path = os.path.join(out, f"{kind}-{name}-{shape}.wav")
            if not os.path.exists(path):
                # A normalised level would hide what the sources really are: kept as is.
                run(["sox", "-D", staged, "-r", str(rate), "-c", str(channels), "-b", "16", path])
            items.append((name, kind, shape, path))
    return items


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for name, kind, shape, path in build(sys.argv[1]):
        print(kind, shape, path)
