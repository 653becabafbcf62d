"""The quality benchmark's perceptual measures (bench/quality.py): the
noise-to-mask ratio and the A-weighted SNR, on signals whose answer is
known: noise a tone hides against noise it does not, a noise masker against
a tonal one, the threshold in quiet, the rate, and the A curve's own values."""

import math
import os
import sys

import pytest

np = pytest.importorskip("numpy")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import quality  # noqa: E402  (the benchmark's own measures)

SECONDS = 1.5
FS = 32767.0


def tone(rate, freq, level_db):
    t = np.arange(int(rate * SECONDS)) / rate
    return FS * 10 ** (level_db / 20) * math.sqrt(2) * np.sin(2 * np.pi * freq * t)


def band_noise(rate, lo, hi, level_db, seed=1):
    """Gaussian noise of rms level_db (dB re full scale) between lo and hi Hz."""
    n = int(rate * SECONDS)
    spectrum = np.fft.rfft(np.random.default_rng(seed).standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    spectrum[(f < lo) | (f > hi)] = 0
    x = np.fft.irfft(spectrum, n)
    return x * FS * 10 ** (level_db / 20) / np.sqrt(np.mean(x * x))


def nmr(ref, err, rate):
    v = quality.Masker(ref, rate, 1).frame_nmrs(err)
    return float(v.mean())


@pytest.mark.parametrize("rate", [22050, 44100])
def test_noise_a_tone_hides_against_noise_it_does_not(rate):
    # The same noise power 20 dB under a 1 kHz tone: in the tone's critical
    # band it is near the mask, spread over the spectrum far above it.
    ref = tone(rate, 1000, -10)
    inside = nmr(ref, band_noise(rate, 930, 1070, -30), rate)
    spread = nmr(ref, band_noise(rate, 20, rate / 2, -30), rate)
    assert inside < 0 < spread
    assert spread - inside > 30


def test_the_ratio_follows_the_noise_power():
    rate = 22050
    ref = tone(rate, 1000, -10) + band_noise(rate, 200, 6000, -30, seed=2)
    err = band_noise(rate, 20, rate / 2, -45, seed=3)
    # Half the noise amplitude: 6.02 dB less in every frame, the mask unmoved.
    assert nmr(ref, err / 2, rate) == pytest.approx(nmr(ref, err, rate) - 20 * math.log10(2),
                                                     abs=0.01)


def test_a_noise_masker_hides_more_than_a_tonal_one():
    # Equal band energies, one as white noise, one as a comb of tones with
    # empty bins between (tonal): the offset of a tonal masker is the larger.
    rate = 44100
    n = int(rate * SECONDS)
    t = np.arange(n) / rate
    rng = np.random.default_rng(4)
    comb = sum(np.sin(2 * np.pi * (k * rate / quality.NMR_FRAME) * t + rng.uniform(0, 6.3))
               for k in range(8, 900, 12))
    comb *= FS * 10 ** (-20 / 20) / np.sqrt(np.mean(comb ** 2))
    white = band_noise(rate, 0, rate / 2, -20, seed=5)
    probe = band_noise(rate, 20, 19000, -50, seed=6)
    m = quality.Masker(white, rate, 1)
    a_white = quality.tonality(np.maximum(m.power(white), m.rounding))
    a_comb = quality.tonality(np.maximum(m.power(comb), m.rounding))
    assert np.max(a_white) < 0.1 and np.median(a_comb) > 0.9  # (the last frame, cut short, is not)
    assert nmr(comb, probe, rate) - nmr(white, probe, rate) > 10


def test_the_threshold_in_quiet_floors_the_mask():
    # A quiet source masks almost nothing; the same faint noise is heard at
    # 3 kHz, where hearing is keenest, and not at 15 kHz.
    rate = 44100
    ref = tone(rate, 1000, -60)
    keen = nmr(ref, band_noise(rate, 2900, 3100, -80), rate)
    dull = nmr(ref, band_noise(rate, 14800, 15200, -80), rate)
    assert keen > 0 > dull
    assert keen - dull > 20


def test_the_rate_does_not_move_the_bands():
    # The same sound sampled at two rates measures alike: the bands are in
    # Hz, not in bins (only the empty bands above 11 kHz differ).
    got = [nmr(tone(r, 700, -12) + band_noise(r, 300, 3000, -25, seed=7),
               band_noise(r, 500, 5000, -40, seed=8), r) for r in (22050, 44100)]
    assert got[0] == pytest.approx(got[1], abs=1.5)


def test_silent_frames_are_left_out_and_no_error_is_the_floor():
    rate = 22050
    ref = tone(rate, 440, -20)
    ref[: len(ref) // 2] = 0
    m = quality.Masker(ref, rate, 1)
    frames = m.frame_nmrs(np.zeros_like(ref))
    total = len(quality.frames_of(ref))
    assert 0 < len(frames) < total * 0.6
    assert np.all(frames == quality.NMR_FLOOR)


def test_stereo_frames_are_each_channels_own():
    # Noise on the left channel under the left's tone is measured against
    # the left's mask, not the right's silence.
    rate = 22050
    left, right = tone(rate, 1000, -10), tone(rate, 1000, -70)
    noise = band_noise(rate, 930, 1070, -30)
    stereo = np.stack([left, right], axis=1).reshape(-1)
    err = np.stack([noise, np.zeros_like(noise)], axis=1).reshape(-1)
    v = quality.Masker(stereo, rate, 2).frame_nmrs(err)
    half = len(v) // 2
    assert np.mean(v[:half]) == pytest.approx(nmr(left, noise, rate), abs=1e-9)
    assert np.all(v[half:] == quality.NMR_FLOOR)


# The A curve's values in IEC 61672's table (dB), at the exact base-10 band centres.
@pytest.mark.parametrize("freq,gain", [(31.62, -39.4), (100, -19.1), (1000, 0.0), (1995, 1.2),
                                       (3981, 1.0), (10000, -2.5), (15849, -6.6)])
def test_the_a_curve(freq, gain):
    assert 10 * math.log10(quality.a_weight(freq)) == pytest.approx(gain, abs=0.1)


def test_a_weighted_snr_weighs_the_error_by_frequency():
    rate = 22050
    ref = band_noise(rate, 100, 8000, -20, seed=9)
    low, mid = tone(rate, 50, -50), tone(rate, 1000, -50)
    snr = lambda e: 10 * math.log10(quality.a_energy(ref, rate, 1) / quality.a_energy(e, rate, 1))
    # The same error power: 30 dB less of it counts at 50 Hz than at 1 kHz.
    assert snr(low) - snr(mid) == pytest.approx(-10 * math.log10(quality.a_weight(50)), abs=0.5)
