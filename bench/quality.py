#!/usr/bin/env python3
"""Encoder quality and speed: our quality modes against sox, ffmpeg and libsndfile.

Builds a fixed corpus in a temporary folder (speech from espeak-ng in several
voices at 11025, 22050 and 44100 Hz, mono and stereo; music-like material:
plucked chords, a sweep, noise bursts, square waves and a mix of them; 16-bit
and 8-bit), encodes every file with each encoder at the same block size (the
format's rule, which sox follows; libsndfile has no block option and keeps its
own), decodes every result with sox and prints, over the speech and over the
music, the pooled SNR and segmental SNR with the encode speed in MB of PCM per
second on one core (taskset) and as a whole process, each run writing a new
file; then, per measure, the pooled figure, the median file and the worst
file of every encoder, the files where a mode falls behind sox, and how far
ffmpeg's decode of each encoder's files strays from sox's decode.

  bench/quality.py [--cli build/cli/morvante] [--modes compat,good,best,max]
                   [--repeat 3] [--speed-seconds 60] [--keep] [--real DIR]
                   [--jobs N] [--max-seconds S] [--nw] [--gamma G]

With --real DIR it measures the real-recording corpus instead (music,
speech and sound effects from Debian packages, built in DIR by
bench/real_corpus.py; see there), grouped by kind and shape.

Without --modes it takes compat, good and best. max (hours on the real
corpus on one core) only when --modes names it, and then on an excerpt of
--max-seconds (default 2) from the middle of every file, where every other
encoder is measured again beside it; bench/encoder_quality.cpp holds it to
the reference search on a sample of blocks. --nw adds the noise-weighted
search experiment of bench/encoder_quality.cpp (its --encode, through
build/bench/morvante_quality): the search with the error weighted by the
block's A(z/G) (G = --gamma, 0.9) and the same search unweighted, with a
table per rate against best. --jobs N measures N files at a time (the speed
runs stay one at a time). Needs numpy (Debian's python3-numpy: the script
starts itself again with /usr/bin/python3 when the interpreter that runs it
has none), sox, espeak-ng and taskset; ffmpeg and sndfile-convert are
measured when present.

The measures, each from the source as sox reads it and the encoded file as
sox decodes it (cut to the source's length), per file and pooled over a
group:
  SNR      10 log10(sum x^2 / sum (y - x)^2); pooled: the sums over the group.
  segSNR   the mean of 20 ms segments' SNR (interleaved samples, segments
           under -50 dBFS left out, each held to -10..60 dB); pooled: the
           mean over the group's segments.
  A-SNR    the SNR of the A-weighted signals: each channel's spectrum over
           the whole file weighted by the A curve (IEC 61672, 0 dB at
           1 kHz); pooled: the sums.
  NMR      the noise-to-mask ratio, lower is better; below 0 dB the noise
           is under the estimated masking threshold. Each channel is cut in
           frames of 2048 samples, 1024 apart (the last filled up with
           zeros), under a periodic Hann window; a frame's power spectrum is
           scaled so that its bins add up to the mean square, and a sine at
           full scale is 96 dB SPL. For the source's frame (after Johnston,
           1988): the bins from 20 Hz to 20.5 kHz summed in the 25 critical
           bands (band z, 1..25, edges 20, 100, 200, ... 15500, 20500 Hz, cut
           at half the rate); spread across bands with Schroeder's function,
           15.81 + 7.5 (dz + 0.474) - 17.5 sqrt(1 + (dz + 0.474)^2) dB for a
           masker dz bands below, and divided by what that spreading adds to
           equal energy in every band; lowered by the offset
           a (14.5 + z) + (1 - a) 5.5 dB, where the tonality a =
           min(SFM / -60 dB, 1) and SFM is the frame's spectral flatness
           (geometric over arithmetic mean of its bins, each held at least
           at the level of 16-bit rounding noise); and held at least at the
           threshold in quiet (Terhardt: 3.64 f^-0.8 - 6.5 exp(-0.6 (f -
           3.3)^2) + 0.001 f^4 dB SPL, f in kHz), taken at the band's
           quietest bin. That is the mask M_b. The error y - x is framed
           the same way and summed in the same bands: N_b. A frame's NMR is
           10 log10 of the mean over its bands of N_b / M_b, held at
           -40 dB or above (noise that far under the mask counts no better);
           frames where the source is all zero are left out. A file's NMR
           is the mean over its frames (both channels' frames of a stereo
           file); pooled: the mean over the group's frames.
tests/python/test_quality_measures.py holds the NMR and the A-weighted SNR
to signals whose answer is known.
"""
import argparse
import array
import concurrent.futures
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import wave

try:
    import numpy as np
except ImportError:  # the run starts itself again where numpy is (see main)
    np = None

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


def encoders(cli, modes, nw=None):
    """name -> function(src, dst) giving the command line. nw: (the
    morvante_quality program, g) for the noise-weighted search experiment."""
    e = {}
    for m in modes:
        e[f"morvante {m}"] = lambda s, d, m=m: [cli, "-y", "encode", s, d, "--quality", m]
    e["sox"] = lambda s, d: ["sox", "-D", s, "-e", "ms-adpcm", d]
    if have("ffmpeg"):
        e["ffmpeg"] = lambda s, d: ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", s,
                                    "-c:a", "adpcm_ms", "-block_size", str(block_align(s)), d]
    if have("sndfile-convert"):
        e["libsndfile"] = lambda s, d: ["sndfile-convert", "-ms-adpcm", s, d]
    if nw:
        qbin, gamma = nw
        e["nw g=0"] = lambda s, d: [qbin, "--encode", "nw0", s, d]
        e[f"nw g={gamma:g}"] = lambda s, d: [qbin, "--gamma", str(gamma), "--encode", "nw", s, d]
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


# --- measures ---------------------------------------------------------------

def read_samples(path, tool="sox"):
    """A file decoded by sox or ffmpeg to 16-bit signed samples, interleaved."""
    if tool == "sox":
        cmd = ["sox", "-D", path, "-t", "raw", "-e", "signed", "-b", "16", "-L", "-"]
    else:
        cmd = ["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "s16le", "-"]
    return np.frombuffer(run(cmd).stdout, dtype="<i2").astype(np.int64)


def wave_shape(path):
    with wave.open(path, "rb") as w:
        return w.getframerate(), w.getnchannels()


def db(sig, err):
    return 10 * math.log10(sig / err) if err else 99.0


def segment_snrs(ref, got, rate, channels):
    """The SNR of every 20 ms segment (interleaved samples) not under -50 dBFS, held to -10..60."""
    seg_len = int(rate * 0.02) * channels
    n = len(ref) // seg_len * seg_len
    r = ref[:n].reshape(-1, seg_len).astype(np.float64)
    g = got[:n].reshape(-1, seg_len).astype(np.float64)
    s = (r * r).sum(axis=1)
    e = ((r - g) ** 2).sum(axis=1)
    keep = s / seg_len >= (32768 * 10 ** (-50 / 20)) ** 2
    s, e = s[keep], e[keep]
    with np.errstate(divide="ignore"):
        snr = np.where(e > 0, 10 * np.log10(s / np.where(e > 0, e, 1)), 60.0)
    return np.clip(snr, -10.0, 60.0)


def a_weight(f):
    """The A curve's power gain at f Hz (IEC 61672; 1 at 1 kHz)."""
    f2 = np.asarray(f, dtype=np.float64) ** 2
    ra = (12194.0 ** 2 * f2 * f2) / ((f2 + 20.6 ** 2) * np.sqrt((f2 + 107.7 ** 2) * (f2 + 737.9 ** 2))
                                     * (f2 + 12194.0 ** 2))
    return (ra * 10 ** (2.0 / 20)) ** 2


def a_energy(x, rate, channels):
    """The A-weighted energy of interleaved samples, over each channel's whole spectrum."""
    x = np.asarray(x, dtype=np.float64).reshape(-1, channels)
    w = a_weight(np.fft.rfftfreq(len(x), 1.0 / rate))
    return float(sum((w * np.abs(np.fft.rfft(x[:, c])) ** 2).sum() for c in range(channels)))


# The noise-to-mask ratio (the module's header says how it is formed).
NMR_FRAME, NMR_HOP = 2048, 1024
BARK_EDGES = (20, 100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000, 2320, 2700,
              3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 20500)
FULL_SCALE_SPL = 96.0  # dB SPL of a sine at full scale
NMR_FLOOR = -40.0


def terhardt(f):
    """The threshold in quiet in dB SPL at f Hz."""
    k = np.asarray(f, dtype=np.float64) / 1000.0
    return 3.64 * k ** -0.8 - 6.5 * np.exp(-0.6 * (k - 3.3) ** 2) + 1e-3 * k ** 4


def schroeder(dz):
    """The spreading function in dB, dz = masked band - masking band (Bark)."""
    t = np.asarray(dz, dtype=np.float64) + 0.474
    return 15.81 + 7.5 * t - 17.5 * np.sqrt(1 + t * t)


def frames_of(x):
    """(frames, NMR_FRAME) of one channel, frames NMR_HOP apart, the last filled up with zeros."""
    n = len(x)
    count = 1 if n <= NMR_FRAME else -(-(n - NMR_FRAME) // NMR_HOP) + 1
    padded = np.zeros((count - 1) * NMR_HOP + NMR_FRAME)
    padded[:n] = x
    return np.lib.stride_tricks.sliding_window_view(padded, NMR_FRAME)[::NMR_HOP]


def tonality(power):
    """Per frame (rows of bin powers): min(SFM / -60 dB, 1), 1 for a pure tone, near 0 for noise."""
    gm = np.exp(np.mean(np.log(power), axis=1))
    sfm_db = 10 * np.log10(gm / np.mean(power, axis=1))
    return np.minimum(sfm_db / -60.0, 1.0)


class Masker:
    """The masking threshold of every frame and band of a source (interleaved
    samples, `channels` of them, at `rate`); frame_nmrs() measures an error
    against it."""

    def __init__(self, ref, rate, channels):
        self.rate, self.channels = rate, channels
        self.window = np.hanning(NMR_FRAME + 1)[:-1]
        self.scale = 2.0 / (NMR_FRAME * float((self.window ** 2).sum()))
        level0 = FULL_SCALE_SPL - 10 * math.log10(32768.0 ** 2 / 2)  # dB SPL of power 1
        freqs = np.arange(NMR_FRAME // 2 + 1) * rate / NMR_FRAME
        band = np.searchsorted(BARK_EDGES, freqs, side="right") - 1
        used = (band >= 0) & (band < len(BARK_EDGES) - 1) & (freqs <= rate / 2)
        self.bins = np.nonzero(used)[0]
        band = band[self.bins]
        self.starts = np.concatenate(([0], np.nonzero(np.diff(band))[0] + 1))
        z = band[self.starts] + 1.0  # each band's number, 1..25
        quiet_db = np.minimum.reduceat(terhardt(freqs[self.bins]), self.starts)
        self.quiet = 10 ** ((quiet_db - level0) / 10)
        self.spread = 10 ** (schroeder(z[:, None] - z[None, :]) / 10)  # [masked, masking]
        self.spread_gain = self.spread.sum(axis=1)
        self.tone_offset, self.noise_offset = 14.5 + z, 5.5
        self.rounding = 2.0 / (12.0 * NMR_FRAME)  # a bin's power of 16-bit rounding noise
        x = np.asarray(ref, dtype=np.float64).reshape(-1, channels)
        self.masks, self.active = [], []
        for c in range(channels):
            p = self.power(x[:, c])
            energy = np.add.reduceat(p, self.starts, axis=1)
            alpha = tonality(np.maximum(p, self.rounding))[:, None]
            offset = alpha * self.tone_offset + (1 - alpha) * self.noise_offset
            spread = energy @ self.spread.T / self.spread_gain
            self.masks.append(np.maximum(spread * 10 ** (-offset / 10), self.quiet))
            self.active.append(np.any(frames_of(x[:, c]) != 0, axis=1))

    def power(self, x):
        spectrum = np.fft.rfft(frames_of(x) * self.window, axis=1)
        return (np.abs(spectrum[:, self.bins]) ** 2) * self.scale

    def band_energy(self, x):
        return np.add.reduceat(self.power(x), self.starts, axis=1)

    def frame_nmrs(self, err):
        """Every frame's NMR in dB (frames of a silent source left out) of the
        error err (interleaved, the source's length)."""
        e = np.asarray(err, dtype=np.float64).reshape(-1, self.channels)
        out = []
        for c in range(self.channels):
            ratio = (self.band_energy(e[:, c]) / self.masks[c]).mean(axis=1)
            with np.errstate(divide="ignore"):
                v = 10 * np.log10(ratio)
            out.append(np.maximum(v, NMR_FLOOR)[self.active[c]])
        return np.concatenate(out)


def nmr(ref, got, rate, channels):
    """A file's NMR in dB: the mean of its frames'."""
    ref = np.asarray(ref)
    v = Masker(ref, rate, channels).frame_nmrs(np.asarray(got)[:len(ref)] - ref)
    return float(v.mean()) if len(v) else float("nan")


def max_deviation(a, b):
    n = min(len(a), len(b))
    d = np.abs(a[:n] - b[:n])
    return (int(d.max()) if n else 0), int((d > 4096).sum())


# --- measuring a corpus -----------------------------------------------------

DST = "\0dst"  # where a command line names its output


def measure_file(src, rate, channels, cmds, tmp, ffmpeg):
    """Every encoder's figures on one file: name -> record of sums."""
    work = tempfile.mkdtemp(dir=tmp)
    try:
        ref = read_samples(src)
        masker = Masker(ref, rate, channels)
        a_ref = a_energy(ref, rate, channels)
        sig = float(np.dot(ref, ref))
        out = {}
        for name, cmd in cmds.items():
            dst = os.path.join(work, "out.wav")
            if os.path.exists(dst):
                os.remove(dst)
            run([dst if c == DST else c for c in cmd])
            got = read_samples(dst)
            if len(got) < len(ref):
                raise RuntimeError(f"{name} on {src}: {len(got)} samples decoded of {len(ref)}")
            got = got[:len(ref)]
            err = got - ref
            seg = segment_snrs(ref, got, rate, channels)
            frames = masker.frame_nmrs(err)
            rec = {"sig": sig, "err": float(np.dot(err, err)), "seg_sum": float(seg.sum()),
                   "seg_n": len(seg), "asig": a_ref, "aerr": a_energy(err, rate, channels),
                   "nmr_sum": float(frames.sum()), "nmr_n": len(frames), "dev": 0, "over": 0}
            if ffmpeg:
                rec["dev"], rec["over"] = max_deviation(got, read_samples(dst, "ffmpeg"))
            out[name] = rec
        return out
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(items, encs, tmp, jobs):
    """items: [dict(name, group, rate, channels, path)] -> [name -> record] in their order."""
    ff = have("ffmpeg")
    args = [(it["path"], it["rate"], it["channels"],
             {e: f(it["path"], DST) for e, f in encs.items()}, tmp, ff) for it in items]
    if jobs <= 1:
        return [measure_file(*a) for a in args]
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(measure_file, *zip(*args)))


# label, key, +1 where higher is better, -1 where lower is
MEASURES = [("SNR", "snr", 1), ("segSNR", "seg", 1), ("A-SNR", "asnr", 1), ("NMR", "nmr", -1)]


def value(recs, key):
    """A measure over records (one file's, or a group's pooled)."""
    total = lambda k: sum(r[k] for r in recs)
    if key == "snr":
        return db(total("sig"), total("err"))
    if key == "asnr":
        return db(total("asig"), total("aerr"))
    if key == "seg":
        n = total("seg_n")
        return total("seg_sum") / n if n else float("nan")
    n = total("nmr_n")
    return total("nmr_sum") / n if n else float("nan")


def worse(a, b, better):
    """Whether a is worse than b."""
    return a < b if better > 0 else a > b


def print_tables(items, results, names, group_of):
    groups = sorted({group_of(it) for it in items})
    rows = [(g, [i for i, it in enumerate(items) if group_of(it) == g]) for g in groups]
    rows.append(("all", list(range(len(items)))))
    for label, key, better in MEASURES:
        print()
        print(f"{label} in dB, pooled / median file / worst file"
              f"{' (lower is better)' if better < 0 else ''}:")
        print()
        print("| group | files | " + " | ".join(names) + " |")
        print("|---|---|" + "---|" * len(names))
        for g, idx in rows:
            cells = []
            for e in names:
                v = [value([results[i][e]], key) for i in idx]
                w = min(v) if better > 0 else max(v)
                cells.append(f"{value([results[i][e] for i in idx], key):.2f} / "
                             f"{float(np.median(v)):.2f} / {w:.2f}")
            print(f"| {g} | {len(idx)} | " + " | ".join(cells) + " |")
    print()
    print("Per encoder over all files: the files where it is worse than sox by each measure "
          "(and its range against sox by SNR), and ffmpeg's decode against sox's: the largest "
          "difference of a sample, the samples over 4096 and the file of the largest.")
    print()
    hdr = ["encoder"] + [f"{label} worse than sox" for label, _, _ in MEASURES] + [
        "SNR - sox per file", "ffmpeg max |dev|", "samples > 4096", "file of the max"]
    print("| " + " | ".join(hdr) + " |")
    print("|" + "---|" * len(hdr))
    n = len(items)
    for e in names:
        cells = [e]
        d = [value([r[e]], "snr") - value([r["sox"]], "snr") for r in results] if "sox" in names \
            else []
        for label, key, better in MEASURES:
            if "sox" not in names or e == "sox":
                cells.append("")
                continue
            bad = [i for i, r in enumerate(results)
                   if worse(value([r[e]], key), value([r["sox"]], key), better)]
            cells.append(f"{len(bad)} of {n}")
        cells.append(f"{min(d):+.2f} to {max(d):+.2f}" if d and e != "sox" else "")
        if have("ffmpeg"):
            devs = [r[e]["dev"] for r in results]
            i = int(np.argmax(devs))
            cells += [str(devs[i]), str(sum(r[e]["over"] for r in results)),
                      items[i]["label"] if devs[i] else ""]
        else:
            cells += ["", "", ""]
        print("| " + " | ".join(cells) + " |")
    if "sox" in names:
        for e in names:
            if not e.startswith("morvante"):
                continue
            below = sorted((value([r[e]], "snr") - value([r["sox"]], "snr"), items[i]["label"])
                           for i, r in enumerate(results)
                           if value([r[e]], "snr") < value([r["sox"]], "snr"))
            if below:
                print(f"{e} below sox by SNR: " +
                      ", ".join(f"{lbl} {dv:+.3f}" for dv, lbl in below[:8]) +
                      (" ..." if len(below) > 8 else ""))


def print_experiment(items, results, gamma):
    """The noise-weighted search against best, per rate."""
    best, flat, weighted = "morvante best", "nw g=0", f"nw g={gamma:g}"
    if not all(e in results[0] for e in (best, flat, weighted)):
        return
    print()
    print(f"Noise-weighted search (bench/encoder_quality.cpp --encode nw, A(z/{gamma:g}) of the "
          f"block's order-{10} LPC) against best and the same search unweighted (g=0), pooled "
          "per rate; NMR lower is better:")
    print()
    hdr = ["rate", "files", "NMR best", "NMR g=0", f"NMR g={gamma:g}", "NMR change",
           "files NMR lower", "A-SNR best", "A-SNR g=0", f"A-SNR g={gamma:g}", "A-SNR change",
           "SNR best", f"SNR g={gamma:g}"]
    print("| " + " | ".join(hdr) + " |")
    print("|" + "---|" * len(hdr))
    ok = True
    for rate in sorted({it["rate"] for it in items}):
        idx = [i for i, it in enumerate(items) if it["rate"] == rate]
        v = lambda e, k: value([results[i][e] for i in idx], k)
        dn = v(weighted, "nmr") - v(best, "nmr")
        da = v(weighted, "asnr") - v(best, "asnr")
        lower = sum(value([results[i][weighted]], "nmr") < value([results[i][best]], "nmr")
                    for i in idx)
        ok &= dn < 0 and da >= -1.0
        print(f"| {rate} | {len(idx)} | {v(best, 'nmr'):.2f} | {v(flat, 'nmr'):.2f} | "
              f"{v(weighted, 'nmr'):.2f} | {dn:+.2f} | {lower} of {len(idx)} | "
              f"{v(best, 'asnr'):.2f} | {v(flat, 'asnr'):.2f} | {v(weighted, 'asnr'):.2f} | "
              f"{da:+.2f} | {v(best, 'snr'):.2f} | {v(weighted, 'snr'):.2f} |")
    print()
    print(f"The rule (lower NMR at every rate, A-SNR at most 1 dB lower): "
          f"{'met' if ok else 'not met'}; the search stays an experiment of the benchmark.")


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


SLOW = ("morvante max", "nw g=")


def is_slow(name):
    return any(name.startswith(s) for s in SLOW)


def speeds(encs, speed_src, args, tmp, process=True):
    """name -> (MB/s on one core, MB/s as a whole process or None). The slow
    encoders run once on the first --max-seconds of the file."""
    out = {}
    short = os.path.join(tmp, "speed-short.wav")
    run(["sox", "-D", speed_src, short, "trim", "0", str(args.max_seconds)])
    for name, cmd in encs.items():
        src, repeat = (short, 1) if is_slow(name) else (speed_src, args.repeat)
        with wave.open(src, "rb") as w:
            mb = w.getnframes() * w.getnchannels() * w.getsampwidth() / 1e6
        dst = os.path.join(tmp, "speed-out.wav")
        one = mb / timed(cmd(src, dst), dst, repeat, args.core)
        whole = mb / timed(cmd(src, dst), dst, repeat, None) if process else None
        out[name] = (one, whole)
    return out


def excerpts(items, seconds, tmp):
    """The items cut to `seconds` from the middle (max's sample)."""
    out = []
    folder = os.path.join(tmp, "excerpts")
    os.makedirs(folder, exist_ok=True)
    for it in items:
        with wave.open(it["path"], "rb") as w:
            length = w.getnframes() / w.getframerate()
        start = max(0.0, (length - seconds) / 2)
        p = os.path.join(folder, f"{len(out)}-{os.path.basename(it['path'])}")
        run(["sox", "-D", it["path"], p, "trim", f"{start:.6f}", str(seconds)])
        out.append(dict(it, path=p))
    return out


def measure_and_print(items, encs, args, tmp, group_of, what):
    """The tables of the full files for every encoder but max, and, where
    max is asked for, the tables of the excerpts for all of them."""
    full = {e: f for e, f in encs.items() if e != "morvante max"}
    results = measure(items, full, tmp, args.jobs)
    print()
    print(f"## {what}, whole files")
    print_tables(items, results, list(full), group_of)
    print_experiment(items, results, args.gamma)
    if "morvante max" in encs:
        cut = excerpts(items, args.max_seconds, tmp)
        cut_results = measure(cut, encs, tmp, args.jobs)
        print()
        print(f"## {what}, {args.max_seconds:g} s from the middle of every file (max's sample)")
        print_tables(cut, cut_results, list(encs), group_of)
    return results


# --- the two corpora --------------------------------------------------------

def main_real(args, cli, tmp, encs):
    sys.path.insert(0, HERE)
    import real_corpus
    items = []
    for name, kind, shape, path in real_corpus.build(os.path.abspath(args.real)):
        rate, ch = wave_shape(path)
        items.append(dict(name=name, group=f"{kind}-{shape}", label=f"{name}-{shape}",
                          rate=rate, channels=ch, path=path))
    print(f"real corpus: {len(items)} files ({len({it['name'] for it in items})} sources x "
          f"44100 Hz stereo / 22050 Hz mono / 11025 Hz mono), decoded by sox")
    measure_and_print(items, encs, args, tmp, lambda it: it["group"], "real corpus")
    # Speed: the music at 44100 Hz stereo end to end, cut to the length asked.
    parts = [it["path"] for it in items if it["group"] == "music-44s"]
    speed_src = os.path.join(tmp, "speed.wav")
    run(["sox", "-D"] + parts + [speed_src, "trim", "0", str(args.speed_seconds)])
    with wave.open(speed_src, "rb") as w:
        mb = w.getnframes() * 4 / 1e6
    print()
    print(f"speed on {mb:.1f} MB of 44100 Hz stereo music, best of {args.repeat}, "
          f"one core = taskset -c {args.core} (max and the experiment: once, on its first "
          f"{args.max_seconds:g} s):")
    sp = speeds(encs, speed_src, args, tmp, process=False)
    base = sp.get("sox", (None,))[0]
    for e, (one, _) in sp.items():
        print(f"  {e}: {one:.3g} MB/s" + (f" ({one / base:.3g}x sox)" if base else ""))


def main_synthetic(args, cli, tmp, encs):
    corpus = build_corpus(tmp)
    items = []
    for kind, path in corpus:
        rate, ch = wave_shape(path)
        items.append(dict(name=os.path.basename(path)[:-4], group=kind,
                          label=os.path.basename(path)[:-4], rate=rate, channels=ch, path=path))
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
    speed = speeds(encs, speed_src, args, tmp)
    full = {e: f for e, f in encs.items() if e != "morvante max"}
    results = measure(items, full, tmp, args.jobs)

    print(f"corpus: {sum(k == 'speech' for k, _ in corpus)} speech and "
          f"{sum(k == 'music' for k, _ in corpus)} music files (11025/22050/44100 Hz, "
          f"mono/stereo, 16/8-bit), decoded by sox; speed on {mb:.1f} MB of 44100 Hz "
          f"stereo 16-bit PCM, best of {args.repeat}, one core = taskset -c {args.core}, "
          f"{os.cpu_count()} cores (max and the experiment: once, on its first "
          f"{args.max_seconds:g} s)")
    print("libsndfile keeps its own block size (2048 bytes at 22050 Hz stereo and "
          "44100 Hz mono); every other encoder uses the format's rule.")
    print()
    hdr = ("encoder", "speech SNR", "speech segSNR", "music SNR", "music segSNR",
           "MB/s 1 core", "MB/s process")
    print("| " + " | ".join(hdr) + " |")
    print("|" + "|".join("---" for _ in hdr) + "|")
    kinds = {k: [i for i, it in enumerate(items) if it["group"] == k] for k in ("speech", "music")}
    pooled = lambda e, k, key: value([results[i][e] for i in kinds[k]], key)
    for name in full:
        print(f"| {name} | {pooled(name, 'speech', 'snr'):.2f} | {pooled(name, 'speech', 'seg'):.2f} "
              f"| {pooled(name, 'music', 'snr'):.2f} | {pooled(name, 'music', 'seg'):.2f} | "
              f"{speed[name][0]:.1f} | {speed[name][1]:.1f} |")
    if "sox" in full:
        print()
        for name in full:
            if not name.startswith("morvante"):
                continue
            print(f"{name}: speech {pooled(name, 'speech', 'snr') - pooled('sox', 'speech', 'snr'):+.2f}"
                  f" dB, music {pooled(name, 'music', 'snr') - pooled('sox', 'music', 'snr'):+.2f} dB"
                  f" over sox; {speed[name][0] / speed['sox'][0]:.1f}x sox's speed on one core, "
                  f"{speed[name][1] / speed['sox'][1]:.1f}x as a whole process")
    if "morvante max" in encs:
        print(f"morvante max: {speed['morvante max'][0]:.3f} MB/s on one core, "
              f"{speed['morvante max'][1]:.3f} MB/s as a whole process")
    print()
    print("## synthetic corpus, whole files")
    print_tables(items, results, list(full), lambda it: it["group"])
    print_experiment(items, results, args.gamma)
    if "morvante max" in encs:
        cut = excerpts(items, args.max_seconds, tmp)
        cut_results = measure(cut, encs, tmp, args.jobs)
        print()
        print(f"## synthetic corpus, {args.max_seconds:g} s from the middle of every file "
              "(max's sample)")
        print_tables(cut, cut_results, list(encs), lambda it: it["group"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "cli", "morvante"))
    ap.add_argument("--modes", help="comma-separated --quality values (default: compat, good, best)")
    ap.add_argument("--repeat", type=int, default=3, help="timed runs per encoder; the best counts")
    ap.add_argument("--speed-seconds", type=int, default=60,
                    help="length of the 44100 Hz stereo file the speed is measured on")
    ap.add_argument("--core", type=int, default=os.cpu_count() - 1,
                    help="the core of the one-core runs")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--real", metavar="DIR",
                    help="measure the real-recording corpus built (and cached) in DIR")
    ap.add_argument("--jobs", type=int, default=1, help="files measured at a time")
    ap.add_argument("--max-seconds", type=float, default=2.0,
                    help="the excerpt of every file that max (and every encoder beside it) is "
                         "measured on, and the length the slow encoders' speed is taken on")
    ap.add_argument("--nw", action="store_true",
                    help="add the noise-weighted search experiment (morvante_quality --encode)")
    ap.add_argument("--gamma", type=float, default=0.9, help="the experiment's weighting A(z/g)")
    ap.add_argument("--quality-bin",
                    default=os.path.join(HERE, "..", "build", "bench", "morvante_quality"),
                    help="the morvante_quality program of the experiment")
    args = ap.parse_args()
    if np is None:
        debian = "/usr/bin/python3"
        if os.path.exists(debian) and os.path.realpath(sys.executable) != os.path.realpath(debian):
            os.execv(debian, [debian, os.path.abspath(__file__)] + sys.argv[1:])
        sys.exit("quality.py: numpy is needed (Debian's python3-numpy)")
    for tool in ("sox", "espeak-ng", "taskset"):
        if not have(tool):
            sys.exit(f"quality.py: {tool} is needed")
    cli = os.path.abspath(args.cli)
    tmp = tempfile.mkdtemp(prefix="morvante-quality-")
    try:
        modes = args.modes.split(",") if args.modes else cli_modes(cli, tmp)
        nw = (os.path.abspath(args.quality_bin), args.gamma) if args.nw else None
        if nw and not os.access(nw[0], os.X_OK):
            sys.exit(f"quality.py: --nw needs {nw[0]} (cmake --build build --target "
                     "morvante_quality)")
        encs = encoders(cli, modes, nw)
        if args.real:
            main_real(args, cli, tmp, encs)
        else:
            main_synthetic(args, cli, tmp, encs)
    finally:
        if args.keep:
            print(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
