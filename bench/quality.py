#!/usr/bin/env python3
"""Encoder quality and speed: our quality modes against sox, ffmpeg and libsndfile.

Builds a fixed corpus in a temporary folder (speech from espeak-ng in several
voices at 11025, 22050 and 44100 Hz, mono and stereo; music-like material:
plucked chords, a sweep, noise bursts, square waves and a mix of them; 16-bit
and 8-bit), encodes every file with each encoder at the same block size (the
format's rule, which sox follows; libsndfile has no block option and keeps its
own), decodes every result with sox and prints the SNR and the segmental SNR
over the speech and over the music, and the encode speed in MB of PCM per
second on one core (taskset) and as a whole process, each run writing a new
file.

  bench/quality.py [--cli build/cli/morvante] [--modes compat,best] [--repeat 3]
                   [--speed-seconds 60] [--keep] [--real DIR]

With --real DIR it measures the real-recording corpus instead (music,
speech and sound effects from Debian packages, built in DIR by
bench/real_corpus.py; see there): per group (kind and shape) the pooled SNR,
the median and the worst file, the files where an encoder falls below sox,
and, per encoder, the largest difference between ffmpeg's decode and sox's.
That part uses python3-numpy where it is there.

Without --modes it takes compat, good and best; max (hours on the real
corpus on one core) only when --modes names it, and bench/encoder_quality.cpp
holds it to the reference search on a sample of blocks. Needs sox,
espeak-ng and taskset; ffmpeg and sndfile-convert are measured when present.
Only the standard library.
"""
import argparse
import array
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
RATES = (11025, 22050, 44100)
SENTENCES = [
    "The quick brown fox jumps over the lazy dog, and the dog does not seem to mind at all.",
    "Please call Stella. Ask her to bring these things with her from the store: six spoons "
    "of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother Bob.",
    "Seventy-three thousand, four hundred and twelve listeners heard the announcement at noon.",
    "She sells sea shells by the sea shore; the shells she sells are surely sea shells.",
]
VOICES = ["en-us", "en-gb-x-rp+f3", "en-gb-scotland+m3", "de+f2", "fr+m4", "es+f4"]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, **kw)


def have(tool):
    return shutil.which(tool) is not None


# --- corpus ---------------------------------------------------------------

def write_wave(path, rate, channels, samples, bits=16):
    """samples: interleaved floats in -1..1."""
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(bits // 8)
        w.setframerate(rate)
        if bits == 16:
            a = array.array("h", (max(-32768, min(32767, int(round(v * 32767)))) for v in samples))
            if sys.byteorder != "little":
                a.byteswap()
            w.writeframes(a.tobytes())
        else:
            w.writeframes(bytes(max(0, min(255, int(round(v * 127)) + 128)) for v in samples))


def pluck(rate, freq, seconds, rng):
    """A plucked string (Karplus-Strong): a noise burst in a decaying delay line."""
    n = max(2, int(rate / freq))
    line = [rng.uniform(-1, 1) for _ in range(n)]
    out = []
    for i in range(int(rate * seconds)):
        v = line[i % n]
        line[i % n] = 0.996 * 0.5 * (v + line[(i + 1) % n])
        out.append(v)
    return out


def music(rate, seed):
    """About 14 s of music-like material per channel, channel-independent."""
    rng = random.Random(seed)
    chords = [(130.8, 164.8, 196.0), (110.0, 130.8, 164.8), (146.8, 185.0, 220.0),
              (98.0, 123.5, 146.8)]
    plucked = []
    for ch in chords:  # plucked chords, strings a little apart
        voices = [pluck(rate, f * rng.choice((1, 2)), 1.5, rng) for f in ch]
        plucked += [0.3 * sum(v) for v in zip(*voices)]
    sweep, phase = [], 0.0
    n = int(rate * 3)
    for i in range(n):  # 40 Hz to 0.45 of the rate, exponentially
        f = 40 * (0.45 * rate / 40) ** (i / n)
        phase += 2 * math.pi * f / rate
        sweep.append(0.7 * math.sin(phase))
    bursts = []
    for i in range(int(rate * 2)):  # 100 ms noise bursts, 100 ms apart, falling level
        on = (i // int(rate * 0.1)) % 2 == 0
        bursts.append(rng.gauss(0, 0.25) * (1 - i / (rate * 2)) if on else 0.0)
    square = []
    for i in range(int(rate * 2)):  # square waves: 220 Hz, then 880 Hz at full scale
        f, a = (220, 0.5) if i < rate else (880, 0.99)
        square.append(a if (i * f / rate) % 1 < 0.5 else -a)
    mix = [0.4 * p + 0.3 * s + 0.2 * q + 0.3 * b for p, s, q, b in
           zip(plucked, sweep * 3, square * 3, bursts * 4)][: int(rate * 3)]
    return plucked + sweep + bursts + square + mix


def build_corpus(tmp):
    """[(kind, path)] with kind 'speech' or 'music'."""
    items = []
    raw = []
    for i, voice in enumerate(VOICES):
        p = os.path.join(tmp, f"voice{i}.wav")
        run(["espeak-ng", "-v", voice, "-s", "155", "-w", p, SENTENCES[i % len(SENTENCES)]])
        raw.append(p)
    k = 0
    for rate in RATES:
        for channels in (1, 2):
            for bits in (16, 8):
                # Mono: one voice; stereo: two voices, one a side.
                a, b = raw[k % len(raw)], raw[(k + 1) % len(raw)]
                k += 1
                out = os.path.join(tmp, f"speech-{rate}-{channels}-{bits}.wav")
                if channels == 1:
                    run(["sox", "-D", a, "-r", str(rate), "-b", str(bits), out])
                else:
                    run(["sox", "-D", "-M", a, b, "-r", str(rate), "-b", str(bits), out])
                items.append(("speech", out))
    for rate in RATES:
        for channels in (1, 2):
            for bits in (16, 8):
                chans = [music(rate, 11 * rate + 3 * m + bits) for m in range(channels)]
                n = min(len(c) for c in chans)
                inter = [chans[m][i] for i in range(n) for m in range(channels)]
                out = os.path.join(tmp, f"music-{rate}-{channels}-{bits}.wav")
                write_wave(out, rate, channels, inter, bits)
                items.append(("music", out))
    return items


# --- encoders ---------------------------------------------------------------

def block_align(path):
    """The block the format's rule gives this PCM file (what sox and our default use)."""
    with wave.open(path, "rb") as w:
        rate, ch = w.getframerate(), w.getnchannels()
    n = 256 * ch
    if rate > 11025:
        n *= rate // 11000
    return n


def encoders(cli, modes):
    """name -> function(src, dst) giving the command line."""
    e = {}
    for m in modes:
        e[f"morvante {m}"] = lambda s, d, m=m: [cli, "-y", "encode", s, d, "--quality", m]
    e["sox"] = lambda s, d: ["sox", "-D", s, "-e", "ms-adpcm", d]
    if have("ffmpeg"):
        e["ffmpeg"] = lambda s, d: ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", s,
                                    "-c:a", "adpcm_ms", "-block_size", str(block_align(s)), d]
    if have("sndfile-convert"):
        e["libsndfile"] = lambda s, d: ["sndfile-convert", "-ms-adpcm", s, d]
    return e


def cli_modes(cli, tmp):
    """The --quality values the tool takes (tried on a short file)."""
    src = os.path.join(tmp, "probe.wav")
    write_wave(src, 11025, 1, [math.sin(i / 5) * 0.5 for i in range(2000)])
    modes = []
    for m in ("compat", "good", "best"):
        r = subprocess.run([cli, "-y", "encode", src, os.path.join(tmp, "probe-out.wav"), "--quality",
                            m], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            modes.append(m)
    return modes


def sox_samples(path):
    """A file decoded by sox to 16-bit signed samples, interleaved."""
    out = run(["sox", "-D", path, "-t", "raw", "-e", "signed", "-b", "16", "-L", "-"]).stdout
    a = array.array("h")
    a.frombytes(out)
    if sys.byteorder != "little":
        a.byteswap()
    return a


# --- measures ---------------------------------------------------------------

class Score:
    """Pooled SNR and segmental SNR over many files."""

    def __init__(self):
        self.sig = 0
        self.err = 0
        self.seg = []

    def add(self, ref, got, rate, channels):
        n = min(len(ref), len(got))
        assert len(got) >= len(ref), "a decoder gave fewer samples than the source holds"
        seg_len = int(rate * 0.02) * channels  # 20 ms segments
        floor = (32768 * 10 ** (-50 / 20)) ** 2  # skip segments quieter than -50 dBFS
        for at in range(0, n - seg_len + 1, seg_len):
            r = ref[at:at + seg_len]
            g = got[at:at + seg_len]
            s = sum(v * v for v in r)
            e = sum((a - b) ** 2 for a, b in zip(r, g))
            self.sig += s
            self.err += e
            if s / seg_len < floor:
                continue
            snr = 60.0 if e == 0 else 10 * math.log10(s / e)
            self.seg.append(min(60.0, max(-10.0, snr)))
        tail = n - n % seg_len if seg_len else 0
        self.sig += sum(v * v for v in ref[tail:n])
        self.err += sum((a - b) ** 2 for a, b in zip(ref[tail:n], got[tail:n]))

    def snr(self):
        return 10 * math.log10(self.sig / self.err) if self.err else float("inf")

    def segsnr(self):
        return sum(self.seg) / len(self.seg) if self.seg else float("nan")


def timed(cmd, dst, repeat, core):
    """The best of repeat runs of cmd, each writing a new file dst (replacing a
    file costs more: we put the new one on the disk before it takes the old
    one's name; the other tools simply overwrite it)."""
    best = float("inf")
    for _ in range(repeat):
        if os.path.exists(dst):
            os.remove(dst)
        full = (["taskset", "-c", str(core)] if core is not None else []) + cmd
        t = time.perf_counter()
        subprocess.run(full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        best = min(best, time.perf_counter() - t)
    return best


# --- the real-recording corpus ----------------------------------------------

def read_samples(path, tool):
    """A file decoded by sox or ffmpeg to 16-bit signed samples, interleaved."""
    if tool == "sox":
        cmd = ["sox", "-D", path, "-t", "raw", "-e", "signed", "-b", "16", "-L", "-"]
    else:
        cmd = ["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "s16le", "-"]
    out = run(cmd).stdout
    try:
        import numpy
        return numpy.frombuffer(out, dtype="<i2").astype(numpy.int64)
    except ImportError:
        a = array.array("h")
        a.frombytes(out)
        if sys.byteorder != "little":
            a.byteswap()
        return a


def snr_of(ref, got):
    n = len(ref)
    assert len(got) >= n, "a decoder gave fewer samples than the source holds"
    try:
        import numpy
        r, g = numpy.asarray(ref, dtype=numpy.float64), numpy.asarray(got[:n], dtype=numpy.float64)
        return float(numpy.dot(r, r)), float(numpy.dot(r - g, r - g))
    except ImportError:
        return (sum(v * v for v in ref), sum((a - b) ** 2 for a, b in zip(ref, got)))


def max_deviation(a, b):
    n = min(len(a), len(b))
    try:
        import numpy
        d = numpy.abs(numpy.asarray(a[:n]) - numpy.asarray(b[:n]))
        return int(d.max()) if n else 0, int((d > 4096).sum())
    except ImportError:
        d = [abs(x - y) for x, y in zip(a[:n], b[:n])]
        return max(d, default=0), sum(v > 4096 for v in d)


def db(sig, err):
    return 10 * math.log10(sig / err) if err else 99.0


def main_real(args, cli, tmp):
    sys.path.insert(0, HERE)
    import real_corpus
    items = real_corpus.build(os.path.abspath(args.real))
    modes = args.modes.split(",") if args.modes else cli_modes(cli, tmp)
    encs = encoders(cli, modes)
    groups = sorted({f"{kind}-{shape}" for _, kind, shape, _ in items})
    pooled = {e: {g: [0.0, 0.0] for g in groups} for e in encs}
    per_file = {e: {} for e in encs}
    ffdev = {e: (0, 0, "") for e in encs}
    for name, kind, shape, src in items:
        ref = read_samples(src, "sox")
        g = f"{kind}-{shape}"
        for e, cmd in encs.items():
            dst = os.path.join(tmp, "out.wav")
            run(cmd(src, dst))
            got = read_samples(dst, "sox")
            sig, err = snr_of(ref, got)
            pooled[e][g][0] += sig
            pooled[e][g][1] += err
            per_file[e][(g, name)] = db(sig, err)
            if have("ffmpeg"):
                dev, many = max_deviation(got, read_samples(dst, "ffmpeg"))
                if dev > ffdev[e][0]:
                    ffdev[e] = (dev, many, f"{name}-{shape}")
    print(f"real corpus: {len(items)} files ({len({n for n, *_ in items})} sources x "
          f"44100 Hz stereo / 22050 Hz mono / 11025 Hz mono), decoded by sox; SNR in dB")
    print()
    hdr = ["group"] + [f"{e} pooled / median / worst" for e in encs]
    print("| " + " | ".join(hdr) + " |")
    print("|" + "|".join("---" for _ in hdr) + "|")
    for g in groups:
        cells = [g]
        for e in encs:
            v = sorted(x for (gg, _), x in per_file[e].items() if gg == g)
            cells.append(f"{db(*pooled[e][g]):.2f} / {v[len(v) // 2]:.2f} / {v[0]:.2f}")
        print("| " + " | ".join(cells) + " |")
    if "sox" in encs:
        print()
        for e in encs:
            if not e.startswith("morvante"):
                continue
            d = [per_file[e][k] - per_file["sox"][k] for k in per_file[e]]
            below = [(per_file[e][k] - per_file["sox"][k], k) for k in per_file[e]
                     if per_file[e][k] < per_file["sox"][k]]
            worst = min(below) if below else None
            print(f"{e} - sox per file: {min(d):+.2f} to {max(d):+.2f} dB, below sox on "
                  f"{len(below)} of {len(d)}" +
                  (f" (worst {worst[0]:+.2f} on {worst[1][1]} {worst[1][0]})" if worst else ""))
    if have("ffmpeg"):
        print()
        for e in encs:
            dev, many, where = ffdev[e]
            print(f"{e}: ffmpeg's decode up to {dev} from sox's ({many} samples over 4096"
                  f"{', ' + where if where else ''})")
    # Speed: the music at 44100 Hz stereo end to end, cut to the length asked.
    parts = [p for _, kind, shape, p in items if shape == "44s" and kind == "music"]
    speed_src = os.path.join(tmp, "speed.wav")
    run(["sox", "-D"] + parts + [speed_src, "trim", "0", str(args.speed_seconds)])
    with wave.open(speed_src, "rb") as w:
        mb = w.getnframes() * 4 / 1e6
    print()
    print(f"speed on {mb:.1f} MB of 44100 Hz stereo music, best of {args.repeat}, "
          f"one core = taskset -c {args.core}:")
    base = None
    for e, cmd in encs.items():
        dst = os.path.join(tmp, "speed-out.wav")
        one = mb / timed(cmd(speed_src, dst), dst, args.repeat, args.core)
        if e == "sox":
            base = one
        print(f"  {e}: {one:.1f} MB/s" + (f" ({one / base:.1f}x sox)" if base else ""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "cli", "morvante"))
    ap.add_argument("--modes", help="comma-separated --quality values (default: all the tool takes)")
    ap.add_argument("--repeat", type=int, default=3, help="timed runs per encoder; the best counts")
    ap.add_argument("--speed-seconds", type=int, default=60,
                    help="length of the 44100 Hz stereo file the speed is measured on")
    ap.add_argument("--core", type=int, default=os.cpu_count() - 1,
                    help="the core of the one-core runs")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--real", metavar="DIR",
                    help="measure the real-recording corpus built (and cached) in DIR")
    args = ap.parse_args()
    for tool in ("sox", "espeak-ng", "taskset"):
        if not have(tool):
            sys.exit(f"quality.py: {tool} is needed")
    cli = os.path.abspath(args.cli)
    tmp = tempfile.mkdtemp(prefix="morvante-quality-")
    if args.real:
        try:
            main_real(args, cli, tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        return
    try:
        modes = args.modes.split(",") if args.modes else cli_modes(cli, tmp)
        encs = encoders(cli, modes)
        corpus = build_corpus(tmp)
        scores = {name: {"speech": Score(), "music": Score()} for name in encs}
        for kind, src in corpus:
            ref = sox_samples(src)
            with wave.open(src, "rb") as w:
                rate, ch = w.getframerate(), w.getnchannels()
            for name, cmd in encs.items():
                dst = os.path.join(tmp, "out.wav")
                run(cmd(src, dst))
                scores[name][kind].add(ref, sox_samples(dst), rate, ch)

        # Speed: the whole corpus at 44100 Hz stereo 16-bit, repeated to the length asked.
        parts = []
        for _, src in corpus:
            p = os.path.join(tmp, f"speed-part{len(parts)}.wav")
            run(["sox", "-D", src, "-r", "44100", "-c", "2", "-b", "16", p])
            parts.append(p)
        one = os.path.join(tmp, "speed-one.wav")
        run(["sox", "-D"] + parts + [one])
        with wave.open(one, "rb") as w:
            secs = w.getnframes() / w.getframerate()
        reps = max(1, math.ceil(args.speed_seconds / secs))
        speed_src = os.path.join(tmp, "speed.wav")
        run(["sox", "-D"] + [one] * reps + [speed_src, "trim", "0", str(args.speed_seconds)])
        with wave.open(speed_src, "rb") as w:
            mb = w.getnframes() * 4 / 1e6
        speed = {}
        for name, cmd in encs.items():
            dst = os.path.join(tmp, "speed-out.wav")
            speed[name] = (mb / timed(cmd(speed_src, dst), dst, args.repeat, args.core),
                           mb / timed(cmd(speed_src, dst), dst, args.repeat, None))

        print(f"corpus: {sum(k == 'speech' for k, _ in corpus)} speech and "
              f"{sum(k == 'music' for k, _ in corpus)} music files (11025/22050/44100 Hz, "
              f"mono/stereo, 16/8-bit), decoded by sox; speed on {mb:.1f} MB of 44100 Hz "
              f"stereo 16-bit PCM, best of {args.repeat}, one core = taskset -c {args.core}, "
              f"{os.cpu_count()} cores")
        print("libsndfile keeps its own block size (2048 bytes at 22050 Hz stereo and "
              "44100 Hz mono); every other encoder uses the format's rule.")
        print()
        hdr = ("encoder", "speech SNR", "speech segSNR", "music SNR", "music segSNR",
               "MB/s 1 core", "MB/s process")
        print("| " + " | ".join(hdr) + " |")
        print("|" + "|".join("---" for _ in hdr) + "|")
        for name in encs:
            s, m = scores[name]["speech"], scores[name]["music"]
            print(f"| {name} | {s.snr():.2f} | {s.segsnr():.2f} | {m.snr():.2f} | "
                  f"{m.segsnr():.2f} | {speed[name][0]:.1f} | {speed[name][1]:.1f} |")
        if "sox" in scores:
            print()
            sx = scores["sox"]
            for name in encs:
                if not name.startswith("morvante"):
                    continue
                sc = scores[name]
                print(f"{name}: speech {sc['speech'].snr() - sx['speech'].snr():+.2f} dB, "
                      f"music {sc['music'].snr() - sx['music'].snr():+.2f} dB over sox; "
                      f"{speed[name][0] / speed['sox'][0]:.1f}x sox's speed on one core, "
                      f"{speed[name][1] / speed['sox'][1]:.1f}x as a whole process")
    finally:
        if args.keep:
            print(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
