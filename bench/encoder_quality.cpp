// The encoder's quality and speed on a list of WAVE files (8- or 16-bit PCM), in
// one process: each quality mode encodes every file, our decoder decodes it
// (the peer tests hold sox and libsndfile to the same samples), and the SNR
// of each file and of each group (the file name up to its last '-') is
// printed with the encode speed on the calling thread. With --reference, a
// sample of blocks is also searched by a slow reference beam search, and
// each mode's error on those blocks is set beside it: how far a mode is from
// the best encodings the format allows.
//
//   morvante_quality [--modes compat,good,best,max,nw,nw0] [--repeat N]
//                    [--reference K --blocks N] [--gamma G] FILE...
//   morvante_quality [--gamma G] --encode MODE SRC DST
//
// nw and nw0 are an experiment that no library mode has: the search with
// its error weighted by the block's A(z/G), and the same search unweighted
// (see "the noise-weighted search" below). --encode writes one file coded by
// any mode as an ADPCM WAVE file, so that bench/quality.py --nw measures the
// experiment by its perceptual measures, through sox's decoder, beside the
// library's modes.
//
// Run it on one core (taskset -c N) for the speed that the one-core figures
// mean. bench/quality.py --real measures the same modes through the tool and
// sox's decoder beside the peers' encoders.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "codec/adpcm.h"
#include "codec/adpcm_impl.h"

namespace {

struct Wave {
    uint32_t nRate = 0, nChannels = 0, nBits = 16;
    std::vector<int16_t> x; // interleaved, 8-bit sources widened
};

uint32_t le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

bool readWave(const std::string &path, Wave &w) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
        return false;
    bool fFmt = false;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t cb = le32(b.data() + at + 4);
        const uint8_t *p = b.data() + at + 8;
        const size_t avail = std::min<size_t>(cb, b.size() - at - 8);
        if (!std::memcmp(b.data() + at, "fmt ", 4) && avail >= 16) {
            const uint16_t tag = p[0] | p[1] << 8, bits = p[14] | p[15] << 8;
            w.nChannels = p[2] | p[3] << 8;
            w.nRate = le32(p + 4);
            if ((tag != 1 && tag != 0xFFFE) || (bits != 16 && bits != 8)) return false;
            w.nBits = bits;
            fFmt = true;
        } else if (!std::memcmp(b.data() + at, "data", 4) && fFmt) {
            if (w.nBits == 8) { // as the encoder reads 8-bit samples
                w.x.resize(avail);
                for (size_t i = 0; i < avail; ++i)
                    w.x[i] = pcm8To16(p[i]);
            } else {
                w.x.resize(avail / 2);
                std::memcpy(w.x.data(), p, w.x.size() * 2);
            }
            return w.nChannels == 1 || w.nChannels == 2;
        }
        at += 8 + size_t(cb) + (cb & 1);
    }
    return false;
}

struct Encoded {
    std::vector<uint8_t> bytes;
    double seconds = 0;
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Encodes in calls of 64 blocks, as a conversion's units go.
Encoded encodeFile(CONVERTPROC proc, const waveformat_extended_tag &pcm,
                   const adpcmwaveformat_tag &f, const Wave &w, int repeat) {
    Encoded e;
    const size_t cbSrc = w.x.size() * 2;
    const size_t cbCall = size_t(64) * f.wSamplesPerBlock * pcm.nBlockAlign;
    const size_t nBlocks = (cbSrc / pcm.nBlockAlign + f.wSamplesPerBlock - 1) / f.wSamplesPerBlock;
    e.bytes.resize(nBlocks * f.wfx.nBlockAlign + 64);
    e.seconds = 1e30;
    const auto *src = reinterpret_cast<const uint8_t *>(w.x.data());
    for (int r = 0; r < repeat; ++r) {
        const double t0 = now();
        size_t out = 0;
        for (size_t at = 0; at < cbSrc; at += cbCall) {
            const uint32_t cb = uint32_t(std::min(cbCall, cbSrc - at));
            out += proc(&pcm, src + at, &f.wfx, e.bytes.data() + out, cb);
        }
        e.seconds = std::min(e.seconds, now() - t0);
        e.bytes.resize(out);
    }
    return e;
}

std::vector<int16_t> decodeFile(const adpcmwaveformat_tag &f, const std::vector<uint8_t> &b,
                                uint32_t nChannels, size_t nSamples) {
    waveformat_extended_tag pcm{};
    adpcmBuildFormatHeader(&f.wfx, &pcm, 16);
    std::vector<int16_t> y(size_t(adpcmDecodedFrames(&f, uint32_t(b.size()))) * nChannels + 16);
    const uint32_t n = adpcmDecode4Bit(&f.wfx, b.data(), &pcm,
                                       reinterpret_cast<uint8_t *>(y.data()), uint32_t(b.size()));
    y.resize(n / 2);
    if (y.size() < nSamples) {
        std::fprintf(stderr, "decoded %zu samples of %zu\n", y.size(), nSamples);
        std::exit(1);
    }
    y.resize(nSamples);
    return y;
}

struct Pool {
    double sig = 0, err = 0;
    std::vector<double> files;
    double mb = 0, seconds = 0;
    double snr() const { return err > 0 ? 10 * std::log10(sig / err) : 99; }
};

// --- the reference search -----------------------------------------------
//
// One beam over every pair and many first steps at once: a path is a
// decoder state (s1, s2, step, pair) and its squared error; at each sample
// every path goes on with all 16 codes and the K cheapest distinct states
// live on. Written for clarity, not speed, and apart from the encoders so
// that it checks them rather than repeats them.

struct RefPath {
    int32_t s1, s2, d, pair;
    uint64_t cost;
    uint32_t parent;
    int8_t code;
};

struct RefResult {
    uint64_t cost;
    int32_t pair, d0;
    std::vector<int8_t> codes;
};

// Two paths whose next prediction differs by less than a fraction of the
// step and whose steps differ by less than a fraction of one are as good as
// one: the cheaper stands for both and the slot goes to a path that differs
// more. Without that the beam fills with near copies of one path and finds
// less than the encoders do.
int gBinPred = 2, gBinStep = 4; // bits below the step's leading bit that are kept
uint64_t refBin(const RefPath &c) {
    const int32_t p = (c.s1 * gaiCoef1[c.pair] + c.s2 * gaiCoef2[c.pair]) >> 8;
    const int32_t l = 31 - __builtin_clz(uint32_t(c.d));
    const int32_t sp = l > gBinPred ? l - gBinPred : 0, sd = l > gBinStep ? l - gBinStep : 0;
    return uint64_t(uint32_t(p >> sp) & 0xFFFFFF) | uint64_t(uint32_t(c.d >> sd)) << 24 |
           uint64_t(c.pair) << 48;
}

// One beam per pair: in a beam over all pairs at once, the pair that leads
// after a few samples crowds out the others, however the block goes on.
RefResult referenceSearchPair(const int32_t *x, uint32_t n, uint32_t K, int32_t iPair) {
    std::vector<std::vector<RefPath>> layers;
    std::vector<RefPath> cur;
    for (int32_t i = iPair; i == iPair; ++i) {
        const int32_t est = adpcmEncode4Bit_FirstDelta(
            gaiCoef1[i], gaiCoef2[i], int16_t(x[0]), int16_t(n > 1 ? x[1] : 0),
            int16_t(n > 2 ? x[2] : 0), int16_t(n > 3 ? x[3] : 0), int16_t(n > 4 ? x[4] : 0));
        for (int j = -16; j <= 16; ++j) {
            int64_t d = std::llround(est * std::pow(2.0, j / 4.0));
            d = std::clamp<int64_t>(d, 16, 32767);
            bool seen = false;
            for (const RefPath &p : cur)
                seen |= p.pair == i && p.d == d;
            if (!seen) cur.push_back({x[1], x[0], int32_t(d), i, 0, 0, 0});
        }
    }
    layers.push_back(cur);
    std::vector<RefPath> cand;
    std::unordered_set<uint64_t> seen;
    for (uint32_t k = 2; k < n; ++k) {
        cand.clear();
        for (uint32_t j = 0; j < cur.size(); ++j) {
            const RefPath &p = cur[j];
            const int32_t pred = (p.s1 * gaiCoef1[p.pair] + p.s2 * gaiCoef2[p.pair]) >> 8;
            for (int32_t q = -8; q <= 7; ++q) {
                const int32_t next = (gaiP4[q & 15] * p.d) >> 8;
                if (next > 32767) continue; // every decoder alike
                const int32_t s = std::clamp(pred + q * p.d, -32768, 32767);
                const int64_t e = int64_t(x[k]) - s;
                cand.push_back({s, p.s1, next < 16 ? 16 : next, p.pair, p.cost + uint64_t(e * e), j,
                                int8_t(q)});
            }
        }
        // The cheapest first (ties by state, so the result depends on the
        // input alone); a state equal to a cheaper one's has the same
        // future and is dropped.
        auto cheaper = [](const RefPath &a, const RefPath &b) {
            if (a.cost != b.cost) return a.cost < b.cost;
            return std::tie(a.s1, a.s2, a.d, a.pair) < std::tie(b.s1, b.s2, b.d, b.pair);
        };
        if (cand.size() > 4 * size_t(K)) {
            std::nth_element(cand.begin(), cand.begin() + 4 * K, cand.end(), cheaper);
            cand.resize(4 * size_t(K));
        }
        std::sort(cand.begin(), cand.end(), cheaper);
        cur.clear();
        seen.clear();
        for (const RefPath &c : cand) {
            if (cur.size() == K) break;
            const uint64_t key = refBin(c);
            if (seen.insert(key).second) cur.push_back(c);
        }
        layers.push_back(cur);
    }
    RefResult r;
    r.codes.resize(n > 2 ? n - 2 : 0);
    uint32_t j = 0;
    r.cost = layers.back()[0].cost;
    for (uint32_t k = n - 1; k >= 2; --k) {
        const RefPath &p = layers[k - 1][j];
        r.codes[k - 2] = p.code;
        j = p.parent;
    }
    r.pair = layers[0][j].pair;
    r.d0 = layers[0][j].d;
    return r;
}

RefResult referenceSearch(const int32_t *x, uint32_t n, uint32_t K) {
    RefResult best = referenceSearchPair(x, n, K, 0);
    for (int32_t i = 1; i < ADPCM_NUM_COEF; ++i) {
        RefResult r = referenceSearchPair(x, n, K, i);
        if (r.cost < best.cost) best = std::move(r);
    }
    return best;
}

// The reference's block for one channel written as a mono block and read
// by the decoder: its own check that the cost is the decoder's error.
uint64_t decodedError(const int32_t *x, uint32_t n, const RefResult &r) {
    adpcmwaveformat_tag f{};
    adpcmBuildEncodeHeader(1, 22050, n, &f);
    std::vector<uint8_t> b(f.wfx.nBlockAlign);
    adpcm_detail::BlockHeader h{};
    h.abPredictor[0] = uint8_t(r.pair);
    h.aiDelta[0] = int16_t(r.d0);
    h.aiSamp1[0] = int16_t(x[1]);
    h.aiSamp2[0] = int16_t(x[0]);
    adpcm_detail::writeBlockHeader(b.data(), 1, h);
    adpcm_detail::NibbleWriter w(b.data() + adpcmHeaderBytes(1));
    for (int8_t q : r.codes)
        w.put(q);
    w.finish();
    waveformat_extended_tag pcm{};
    adpcmBuildFormatHeader(&f.wfx, &pcm, 16);
    std::vector<int16_t> y(n + 2);
    adpcmDecode4Bit(&f.wfx, b.data(), &pcm, reinterpret_cast<uint8_t *>(y.data()),
                    uint32_t(b.size()));
    uint64_t e = 0;
    for (uint32_t k = 2; k < n; ++k)
        e += uint64_t((int64_t(x[k]) - y[k]) * (int64_t(x[k]) - y[k]));
    return e;
}

// --- the noise-weighted search (an experiment, off by default) ----------
//
// The searching encoder's plan with another measure of a path: the error
// sequence is filtered by the block's own LPC inverse filter with its roots
// drawn in, A(z/g) (order 10 from the block's samples, g = 0.9), before it is
// squared. Such a search leaves more error where the block's spectrum is
// loud, under the signal, and less between its peaks. The codes are chosen
// as the decoder reads them, so the blocks are ordinary ones that every
// decoder reads alike (no code takes the step past 32767). With g = 0 the
// filter is 1 and it is the same search by plain squared error: the control
// that tells the weighting's effect from the search's own.
//
// Per channel of a block: every pair's noise-feedback pass (the code whose
// sample is nearest the target x + the filtered past error) ranks the
// pairs; the best one, and the next where it is within 1/16, is searched
// from seven first steps (x 2^(i/2), i = -3..3) with K paths of 3 codes each
// (the nearest to the target and its two neighbours), merged by the
// decoder's state as in the reference search. The cheapest path or pass is
// kept.
//
// It stays out of the library: on the real corpus (bench/quality.py --real
// DIR --nw) it lowers the pooled noise-to-mask ratio against best by 5.5
// and 3.0 dB at 11025 and 22050 Hz but raises it by 4.1 dB at 44100 Hz,
// and it costs 6.9 to 11.7 dB of A-weighted SNR: the noise it moves under
// the loud parts of the spectrum is far more than it takes from the rest.
// A milder g does not turn that: at 0.7 and 0.5 it still raises the NMR at
// 44100 Hz (+3.1 and +2.3 dB) and costs 3.5 to 7.3 and 1.6 to 4.5 dB.

double gNwGamma = 0.9;
uint32_t gNwOrder = 10, gNwPaths = 16;
constexpr uint32_t kNwMaxOrder = 16;

// A(z) = 1 + sum a[i] z^-(i+1) of x[0..n) by the autocorrelation method
// over a Hann window (Levinson-Durbin); all zero for silence.
void blockLpc(const int32_t *x, uint32_t n, uint32_t order, double *a) {
    std::fill(a, a + order, 0.0);
    if (n <= order + 1) return;
    std::vector<double> w(n);
    for (uint32_t i = 0; i < n; ++i)
        w[i] = x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / n));
    double r[kNwMaxOrder + 1];
    for (uint32_t k = 0; k <= order; ++k) {
        double s = 0;
        for (uint32_t i = k; i < n; ++i)
            s += w[i] * w[i - k];
        r[k] = s;
    }
    if (r[0] <= 0) return;
    r[0] *= 1.0001; // a floor of white noise 40 dB down keeps the filter tame
    double e = r[0], tmp[kNwMaxOrder];
    for (uint32_t i = 0; i < order; ++i) {
        double acc = r[i + 1];
        for (uint32_t j = 0; j < i; ++j)
            acc += a[j] * r[i - j];
        const double k = -acc / e;
        for (uint32_t j = 0; j < i; ++j)
            tmp[j] = a[j] + k * a[i - 1 - j];
        std::copy(tmp, tmp + i, a);
        a[i] = k;
        e *= 1 - k * k;
        if (e <= 0) break;
    }
}

struct NwPath {
    int32_t s1, s2, d;
    double cost;
    double past[kNwMaxOrder]; // the unweighted error of the last samples, latest first
};

struct NwStep {
    uint16_t parent;
    int8_t code;
};

struct NwResult {
    double cost = 0;
    int32_t d0 = 16;
    std::vector<int8_t> codes;
};

// The codes whose next step stays at or below 32767 for step d.
void nwCodeRange(int32_t d, int32_t &lo, int32_t &hi) {
    auto fits = [d](int32_t q) { return gaiP4[q & 15] * d <= (32767 << 8) + 255; };
    hi = 7, lo = -8;
    while (hi > 3 && !fits(hi))
        --hi;
    while (lo < -3 && !fits(lo))
        ++lo;
}

class NwSearch {
  public:
    NwSearch(const int32_t *x, uint32_t n, const double *c, uint32_t order)
        : x_(x), n_(n), c_(c), order_(order) {}

    // One path from (pair, d0): the code nearest the target at every sample.
    NwResult pass(int32_t iPair, int32_t d0) const {
        NwResult r;
        r.d0 = d0;
        NwPath p{x_[1], x_[0], d0, 0, {}};
        for (uint32_t k = 2; k < n_; ++k) {
            int32_t pred, lo, hi;
            const double t = target(p, k, iPair, pred);
            nwCodeRange(p.d, lo, hi);
            const int32_t q = std::clamp(nearest(t - pred, p.d), lo, hi);
            p = extend(p, k, iPair, pred, t, q);
            r.codes.push_back(int8_t(q));
        }
        r.cost = p.cost;
        return r;
    }

    // The beam from the first steps around d0.
    NwResult beam(int32_t iPair, int32_t dEstimate, uint32_t K) const {
        std::vector<NwPath> cur, cand;
        std::vector<std::pair<uint16_t, int8_t>> from; // per candidate: parent, code
        std::vector<std::vector<NwStep>> layers;
        std::vector<int32_t> starts;
        for (int i = -3; i <= 3; ++i) {
            const int32_t d = int32_t(
                std::clamp<int64_t>(std::llround(dEstimate * std::pow(2.0, i / 2.0)), 16, 32767));
            if (std::find(starts.begin(), starts.end(), d) == starts.end()) starts.push_back(d);
        }
        for (int32_t d : starts)
            cur.push_back({x_[1], x_[0], d, 0, {}});
        std::vector<uint32_t> order;
        std::unordered_set<uint64_t> seen;
        for (uint32_t k = 2; k < n_; ++k) {
            cand.clear();
            from.clear();
            for (uint32_t j = 0; j < cur.size(); ++j) {
                int32_t pred, lo, hi;
                const double t = target(cur[j], k, iPair, pred);
                nwCodeRange(cur[j].d, lo, hi);
                const int32_t q0 = std::clamp(nearest(t - pred, cur[j].d), lo, hi);
                for (int32_t q = q0 - 1; q <= q0 + 1; ++q) {
                    if (q < lo || q > hi) continue;
                    cand.push_back(extend(cur[j], k, iPair, pred, t, q));
                    from.push_back({uint16_t(j), int8_t(q)});
                }
            }
            order.resize(cand.size());
            for (uint32_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::stable_sort(order.begin(), order.end(),
                             [&](uint32_t a, uint32_t b) { return cand[a].cost < cand[b].cost; });
            std::vector<NwPath> next;
            std::vector<NwStep> layer;
            seen.clear();
            for (uint32_t i : order) {
                if (next.size() == K) break;
                const RefPath rp{cand[i].s1, cand[i].s2, cand[i].d, iPair, 0, 0, 0};
                if (!seen.insert(refBin(rp)).second) continue;
                next.push_back(cand[i]);
                layer.push_back({from[i].first, from[i].second});
            }
            cur.swap(next);
            layers.push_back(std::move(layer));
        }
        NwResult r;
        if (n_ <= 2) {
            r.d0 = dEstimate;
            return r;
        }
        r.cost = cur[0].cost;
        r.codes.resize(n_ - 2);
        uint32_t j = 0;
        for (uint32_t k = n_ - 1; k >= 2; --k) {
            const NwStep &s = layers[k - 2][j];
            r.codes[k - 2] = s.code;
            j = s.parent;
        }
        r.d0 = starts[j];
        return r;
    }

  private:
    // The sample the weighted error is least for: x + the filtered past error.
    double target(const NwPath &p, uint32_t k, int32_t iPair, int32_t &pred) const {
        pred = (p.s1 * gaiCoef1[iPair] + p.s2 * gaiCoef2[iPair]) >> 8;
        double fb = 0;
        for (uint32_t i = 0; i < order_; ++i)
            fb += c_[i] * p.past[i];
        return x_[k] + fb;
    }
    static int32_t nearest(double e, int32_t d) {
        return int32_t(std::clamp<double>(std::lround(e / d), -8, 7));
    }
    NwPath extend(const NwPath &p, uint32_t k, int32_t iPair, int32_t pred, double t,
                  int32_t q) const {
        (void)iPair;
        NwPath o;
        const int32_t s = std::clamp(pred + q * p.d, -32768, 32767);
        const int32_t next = (gaiP4[q & 15] * p.d) >> 8;
        o.s1 = s;
        o.s2 = p.s1;
        o.d = next < 16 ? 16 : next;
        const double ew = t - s;
        o.cost = p.cost + ew * ew;
        o.past[0] = double(x_[k] - s);
        for (uint32_t i = 1; i < order_; ++i)
            o.past[i] = p.past[i - 1];
        return o;
    }
    const int32_t *x_;
    uint32_t n_;
    const double *c_;
    uint32_t order_;
};

// A CONVERTPROC over the search, with the weighting's g given.
uint32_t nwEncode(double gamma, const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                  const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst, uint32_t dwSrcLen) {
    using namespace adpcm_detail;
    EncodeParams p;
    if (!encodeParams(lpwfPCM, lpwfADPCM, p)) return 0;
    const uint32_t order = std::min(gNwOrder, kNwMaxOrder);
    std::vector<int32_t> x[2];
    std::vector<int8_t> codes[2];
    auto codeBlock = [&](const uint8_t *hpBlock, uint32_t nFrames, uint8_t *hpOut) {
        BlockHeader header{};
        for (uint32_t m = 0; m < p.nChannels; ++m) {
            x[m].assign(std::max<uint32_t>(nFrames, 5), 0);
            for (uint32_t k = 0; k < nFrames; ++k)
                x[m][k] = blockSample(p, hpBlock, nFrames, k, m);
            double a[kNwMaxOrder], c[kNwMaxOrder];
            blockLpc(x[m].data(), nFrames, order, a);
            double g = 1;
            for (uint32_t i = 0; i < order; ++i)
                c[i] = a[i] * (g *= gamma);
            const NwSearch search(x[m].data(), nFrames, c, order);
            int32_t est[ADPCM_NUM_COEF];
            NwResult pass[ADPCM_NUM_COEF];
            uint32_t rank[ADPCM_NUM_COEF];
            for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
                const int32_t *s = x[m].data();
                est[i] = adpcmEncode4Bit_FirstDelta(gaiCoef1[i], gaiCoef2[i], int16_t(s[0]),
                                                    int16_t(s[1]), int16_t(s[2]), int16_t(s[3]),
                                                    int16_t(s[4]));
                pass[i] = search.pass(int32_t(i), est[i]);
                rank[i] = i;
            }
            std::stable_sort(rank, rank + ADPCM_NUM_COEF,
                             [&](uint32_t a, uint32_t b) { return pass[a].cost < pass[b].cost; });
            uint32_t iPair = rank[0];
            NwResult kept = pass[iPair];
            const uint32_t nSearched = kept.cost <= 0 || nFrames <= 2                     ? 0
                                       : pass[rank[1]].cost <= kept.cost * (1 + 1.0 / 16) ? 2
                                                                                          : 1;
            for (uint32_t r = 0; r < nSearched; ++r) {
                NwResult b = search.beam(int32_t(rank[r]), est[rank[r]], gNwPaths);
                if (b.cost < kept.cost) kept = std::move(b), iPair = rank[r];
            }
            codes[m] = std::move(kept.codes);
            codes[m].resize(std::max<uint32_t>(nFrames, 2) - 2);
            header.abPredictor[m] = uint8_t(iPair);
            header.aiDelta[m] = int16_t(kept.d0);
            header.aiSamp1[m] = int16_t(x[m][1]);
            header.aiSamp2[m] = int16_t(x[m][0]);
        }
        const int8_t *apCodes[2] = {codes[0].data(), codes[p.nChannels - 1].data()};
        return writeCodedBlock(hpOut, p.nChannels, header, apCodes, nFrames);
    };
    return encodeBlockByBlock(p, hpSrc, dwSrcLen, hpDst, codeBlock);
}

uint32_t nwEncodeWeighted(const waveformat_extended_tag *a, const uint8_t *b,
                          const waveformat_extended_tag *c, uint8_t *d, uint32_t e) {
    return nwEncode(gNwGamma, a, b, c, d, e);
}
uint32_t nwEncodeFlat(const waveformat_extended_tag *a, const uint8_t *b,
                      const waveformat_extended_tag *c, uint8_t *d, uint32_t e) {
    return nwEncode(0.0, a, b, c, d, e);
}

// The library's modes by their names, and the experiment's: nw (the
// weighted search) and nw0 (the same search by plain squared error).
CONVERTPROC encoderFor(const std::string &mode) {
    const char *const names[] = {"compat", "good", "best", "max"};
    for (uint32_t i = 0; i < 4; ++i)
        if (mode == names[i]) return adpcmEncoderFor(i);
    if (mode == "nw") return nwEncodeWeighted;
    if (mode == "nw0") return nwEncodeFlat;
    return nullptr;
}

void putLe(std::vector<uint8_t> &b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b.push_back(uint8_t(v >> 8 * i));
}

// The blocks as an ADPCM WAVE file: the format record, the frame count and
// the data, as any reader takes them.
bool writeAdpcmWave(const std::string &path, const adpcmwaveformat_tag &f, uint32_t nFrames,
                    const std::vector<uint8_t> &data) {
    std::vector<uint8_t> b;
    const uint32_t cbData = uint32_t(data.size()), pad = cbData & 1;
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    putLe(b, 4 + 8 + sizeof f + 8 + 4 + 8 + cbData + pad, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLe(b, sizeof f, 4);
    const auto *pf = reinterpret_cast<const uint8_t *>(&f);
    b.insert(b.end(), pf, pf + sizeof f);
    b.insert(b.end(), {'f', 'a', 'c', 't'});
    putLe(b, 4, 4);
    putLe(b, nFrames, 4);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    putLe(b, cbData, 4);
    b.insert(b.end(), data.begin(), data.end());
    if (pad) b.push_back(0);
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    return bool(o);
}

// The 16-bit PCM format of a file's samples as read.
waveformat_extended_tag pcmFormat(const Wave &w) {
    waveformat_extended_tag pcm{};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = uint16_t(w.nChannels);
    pcm.nSamplesPerSec = w.nRate;
    pcm.wBitsPerSample = 16;
    pcm.nBlockAlign = uint16_t(2 * w.nChannels);
    pcm.nAvgBytesPerSec = w.nRate * pcm.nBlockAlign;
    return pcm;
}

// --encode MODE SRC DST: SRC coded by MODE into an ADPCM WAVE file, the last
// block filled up with silence as a conversion fills it, so that the other
// tools measure the experiment's output like any encoder's.
int encodeOne(const std::string &mode, const std::vector<std::string> &paths) {
    const CONVERTPROC proc = encoderFor(mode);
    Wave w;
    if (!proc || paths.size() != 2) {
        std::fprintf(stderr, "--encode MODE SRC DST: no mode %s\n", mode.c_str());
        return 2;
    }
    if (!readWave(paths[0], w)) {
        std::fprintf(stderr, "%s: not 8- or 16-bit PCM\n", paths[0].c_str());
        return 1;
    }
    const waveformat_extended_tag pcm = pcmFormat(w);
    adpcmwaveformat_tag f{};
    adpcmBuildEncodeHeader(w.nChannels, w.nRate, 0, &f);
    const uint32_t nFrames = uint32_t(w.x.size() / w.nChannels);
    const size_t nBlockSamples = size_t(f.wSamplesPerBlock) * w.nChannels;
    w.x.resize((w.x.size() + nBlockSamples - 1) / nBlockSamples * nBlockSamples, 0);
    const Encoded e = encodeFile(proc, pcm, f, w, 1);
    if (!writeAdpcmWave(paths[1], f, nFrames, e.bytes)) {
        std::fprintf(stderr, "%s: cannot write\n", paths[1].c_str());
        return 1;
    }
    return 0;
}

std::string groupOf(const std::string &path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    const size_t dash = base.find('-');
    const size_t last = base.find_last_of('-');
    const size_t dot = std::min(base.find_last_of('.'), base.size());
    if (dash == std::string::npos) return base.substr(0, dot);
    return base.substr(0, dash) + base.substr(last, dot > last ? dot - last : 0);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> modes = {"compat", "good", "best"};
    if (adpcmEncoderFor(3)) modes.push_back("max");
    int repeat = 1;
    uint32_t K = 0, nSampleBlocks = 8;
    bool fPerFile = false, fBlocksOnly = false;
    std::string encodeMode;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--modes" && i + 1 < argc) {
            modes.clear();
            std::string s = argv[++i];
            for (size_t at = 0; at <= s.size();) {
                const size_t c = std::min(s.find(',', at), s.size());
                modes.push_back(s.substr(at, c - at));
                at = c + 1;
            }
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (a == "--reference" && i + 1 < argc) {
            K = uint32_t(std::atoi(argv[++i]));
        } else if (a == "--blocks" && i + 1 < argc) {
            nSampleBlocks = uint32_t(std::atoi(argv[++i]));
        } else if (a == "--bins" && i + 2 < argc) {
            gBinPred = std::atoi(argv[++i]);
            gBinStep = std::atoi(argv[++i]);
        } else if (a == "--blocks-only") {
            fBlocksOnly = true;
        } else if (a == "--per-file") {
            fPerFile = true;
        } else if (a == "--gamma" && i + 1 < argc) {
            gNwGamma = std::atof(argv[++i]);
        } else if (a == "--order" && i + 1 < argc) {
            gNwOrder = uint32_t(std::clamp(std::atoi(argv[++i]), 1, int(kNwMaxOrder)));
        } else if (a == "--paths" && i + 1 < argc) {
            gNwPaths = uint32_t(std::clamp(std::atoi(argv[++i]), 1, 4096));
        } else if (a == "--encode" && i + 3 < argc) {
            encodeMode = argv[++i];
            files.push_back(argv[++i]);
            files.push_back(argv[++i]);
        } else {
            files.push_back(a);
        }
    }
    for (const std::string &m : modes)
        if (!encoderFor(m)) {
            std::fprintf(stderr, "no mode %s\n", m.c_str());
            return 2;
        }
    if (!encodeMode.empty()) return encodeOne(encodeMode, files);
    std::map<std::string, std::map<std::string, Pool>> pools;    // group -> mode -> pool
    std::map<std::string, std::map<std::string, double>> refErr; // group -> mode/ref -> error
    std::map<std::string, double> refSig;
    for (const std::string &path : files) {
        Wave w;
        if (!readWave(path, w)) {
            std::fprintf(stderr, "%s: not 8- or 16-bit PCM\n", path.c_str());
            return 1;
        }
        const std::string g = groupOf(path);
        const waveformat_extended_tag pcm = pcmFormat(w);
        adpcmwaveformat_tag f{};
        adpcmBuildEncodeHeader(w.nChannels, w.nRate, 0, &f);
        double sig = 0;
        for (int16_t v : w.x)
            sig += double(v) * v;
        if (fPerFile) std::printf("%s", path.c_str());
        for (const std::string &m : modes) {
            if (fBlocksOnly) break;
            const Encoded e = encodeFile(encoderFor(m), pcm, f, w, repeat);
            const std::vector<int16_t> y = decodeFile(f, e.bytes, w.nChannels, w.x.size());
            double err = 0;
            for (size_t i = 0; i < y.size(); ++i)
                err += (double(y[i]) - w.x[i]) * (double(y[i]) - w.x[i]);
            Pool &p = pools[g][m];
            p.sig += sig;
            p.err += err;
            p.files.push_back(err > 0 ? 10 * std::log10(sig / err) : 99);
            p.mb += w.x.size() * 2 / 1e6;
            p.seconds += e.seconds;
            if (fPerFile) std::printf("\t%s %.3f", m.c_str(), p.files.back());
        }
        if (fPerFile) std::printf("\n");
        if (K) {
            // Blocks spread evenly over the file, each channel on its own.
            const uint32_t spb = f.wSamplesPerBlock;
            const uint32_t nBlocks = uint32_t(w.x.size() / w.nChannels / spb);
            for (uint32_t s = 0; s < nSampleBlocks && nBlocks; ++s) {
                const uint32_t b = uint32_t((uint64_t(s) * 2 + 1) * nBlocks / (2 * nSampleBlocks));
                const int16_t *blk = w.x.data() + size_t(b) * spb * w.nChannels;
                for (const std::string &m : modes) {
                    std::vector<uint8_t> out(f.wfx.nBlockAlign + 16);
                    encoderFor(m)(&pcm, reinterpret_cast<const uint8_t *>(blk), &f.wfx, out.data(),
                                  spb * pcm.nBlockAlign);
                    out.resize(f.wfx.nBlockAlign);
                    const std::vector<int16_t> y =
                        decodeFile(f, out, w.nChannels, spb * w.nChannels);
                    double err = 0;
                    for (uint32_t i = 0; i < spb * w.nChannels; ++i)
                        err += (double(y[i]) - blk[i]) * (double(y[i]) - blk[i]);
                    refErr[g][m] += err;
                }
                for (uint32_t ch = 0; ch < w.nChannels; ++ch) {
                    std::vector<int32_t> x(spb);
                    for (uint32_t k = 0; k < spb; ++k) {
                        x[k] = blk[k * w.nChannels + ch];
                        refSig[g] += double(x[k]) * x[k];
                    }
                    const RefResult r = referenceSearch(x.data(), spb, K);
                    if (decodedError(x.data(), spb, r) != r.cost) {
                        std::fprintf(stderr, "reference: cost %llu is not the decoder's error\n",
                                     (unsigned long long)r.cost);
                        return 1;
                    }
                    refErr[g]["ref"] += double(r.cost);
                }
            }
        }
    }
    std::printf("| group | files |");
    for (const std::string &m : modes)
        std::printf(" %s SNR | %s worst | %s MB/s |", m.c_str(), m.c_str(), m.c_str());
    std::printf("\n");
    for (auto &[g, byMode] : pools) {
        if (fBlocksOnly) break;
        std::printf("| %s | %zu |", g.c_str(), byMode.begin()->second.files.size());
        for (const std::string &m : modes) {
            const Pool &p = byMode[m];
            std::printf(" %.2f | %.2f | %.1f |", p.snr(),
                        *std::min_element(p.files.begin(), p.files.end()), p.mb / p.seconds);
        }
        std::printf("\n");
    }
    if (K) {
        std::printf("\nsampled blocks (%u per file), SNR: reference K=%u", nSampleBlocks, K);
        for (const std::string &m : modes)
            std::printf(", %s", m.c_str());
        std::printf("\n");
        for (auto &[g, e] : refErr) {
            std::printf("%s: %.3f", g.c_str(), 10 * std::log10(refSig[g] / e["ref"]));
            for (const std::string &m : modes)
                std::printf(" %.3f", 10 * std::log10(refSig[g] / e[m]));
            std::printf("\n");
        }
    }
    return 0;
}
