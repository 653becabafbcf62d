// The searching ADPCM encoder: per block and channel, a trellis (Viterbi)
// search over code sequences instead of one code chosen per sample.
//
// Each channel of a block is coded on its own:
//  1. Every pair is tried with the nearest code per sample (the code whose
//     reconstruction is closest, not the truncated one) from its estimated
//     first step; the pair with the least squared error goes on, and the
//     second one too where its error is within 1/8 of the first's.
//  2. For each of those pairs a search starts from seven first steps around
//     the estimate (x 2^(i/2), i = -3..3) with the header samples exact. At
//     every sample each of the K = 16 surviving paths is extended with its
//     nearest code and the next nearest one (the neighbour on the side of
//     the rest); the prediction, the sample and the next step are computed
//     exactly as the decoder computes them. Of the 16 cheapest candidates by
//     squared error, those whose next prediction and step fall in the same
//     merge bin as a cheaper one's are merged into it (see mergeBin), and the
//     rest live on. The cheapest at the end is traced back.
//  3. The block takes the cheapest of the searched paths and of their
//     nearest-code passes, so it is never worse than the nearest-code pass
//     with the same pair; but on a loud block a choice that decoders which
//     divide the prediction would read far from ours gives way to the next
//     (see finishChannel), every pair's nearest-code pass among them.
//  A block that ends in silence after sound is searched over its sound, and
//  the silence coded by the nearest codes after it.
//
// No code may raise the step past 32767: decoders that keep the step in 16
// bits and those that keep it wider would then decode different samples.
// Every code used here keeps it at or below 32767, so the step never wraps
// and every decoder reads the block alike: where the nearest code would pass
// the limit, the nearest code within it stands in for it (codes -3..3
// always fit), and where the next nearest would, the nearest code's other
// neighbour stands in, so every path goes on with two candidates.
//
// Everything is integer arithmetic and every tie goes to the earlier
// candidate in a fixed order, so the bytes depend on the input alone, not on
// the thread or the processor.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "codec/adpcm_impl.h"

using namespace adpcm_detail;

namespace {

constexpr int32_t kMaxStep = 32767;
constexpr uint32_t kSurvivors = 16; // K: paths kept per sample
constexpr uint32_t kSearchedPairs = 2;
// The second pair is searched only where its nearest-code error is within
// 1/8 of the best pair's: a pair further behind seldom wins the search.
// Measured on real recordings (bench/quality.py --real) against 1/16: +0.01
// to +0.03 dB pooled on music and effects and up to +0.04 on speech; 1/4
// gave up to +0.02 more on music and effects and +0.05 on speech at about
// 1.25 times the time of 1/16, searching it always +0.04 more on speech at
// 1.55 times, which leaves best near or below sox's speed on one core.
constexpr uint32_t kCloseShift = 3;

// floor(n / d) as (n * m) >> 34 with m = floor(2^34 / d) + 1. The error of
// the product is below n / 2^34 < 1 / d for n < 2^34 / d, which holds for
// every n the encoder forms (n < 10 d, d < 2^15), so the quotient is exact.
constexpr uint32_t kRecipShift = 34;
struct Reciprocals {
    std::array<uint32_t, kMaxStep + 1> m{};
    constexpr Reciprocals() {
        for (uint32_t d = 1; d <= uint32_t(kMaxStep); ++d)
            m[d] = uint32_t((uint64_t(1) << kRecipShift) / d + 1);
    }
};
constexpr Reciprocals kRecip;

// The code range whose next step stays at or below 32767 for step d: the
// adaptation factor grows with the code's size on either side, so the range
// is contiguous around 0 (codes -3..3 shrink the step for any d).
struct CodeRange {
    int32_t lo, hi;
};
inline CodeRange codeRange(int32_t d) {
    auto fits = [d](int32_t q) { return gaiP4[q & 15] * d <= (kMaxStep << 8) + 255; };
    int32_t hi = 7, lo = -8;
    while (hi > 3 && !fits(hi))
        --hi;
    while (lo < -3 && !fits(lo))
        ++lo;
    return {lo, hi};
}

// round(e / d), halves away from zero, limited to -8..7 (before the range of
// the step limit is applied). d is 16..32767.
inline int32_t nearestCode(int32_t e, int32_t d) {
    const uint32_t a = uint32_t(e < 0 ? -e : e);
    uint32_t n = a + uint32_t(d >> 1);
    const uint32_t cap = 9u * uint32_t(d);
    if (n > cap) n = cap; // any quotient past 8 is limited anyway
    const int32_t q = int32_t((uint64_t(n) * kRecip.m[d]) >> kRecipShift);
    return e < 0 ? (q > 8 ? -8 : -q) : (q > 7 ? 7 : q);
}

inline int32_t clampSample(int32_t s) {
    return s > 32767 ? 32767 : s < -32768 ? -32768 : s;
}

// The next step after code q at step d, without the 16-bit wrap (the codes
// used never need it).
inline int32_t stepAfter(int32_t q, int32_t d) {
    const int32_t n = (gaiP4[q & 15] * d) >> 8;
    return n < 16 ? 16 : n;
}

// One channel of one block: x[0..n) the input samples, frame 0 first.
struct ChannelInput {
    const int32_t *x;
    uint32_t n;
};

} // namespace

namespace adpcm_detail {

int32_t adpcmNearestCode(int32_t e, int32_t d) {
    return nearestCode(e, d);
}

// The nearest-code pass of one pair: every code the nearest one the step
// limit allows, from step d0. Returns the squared error of the samples coded
// (frames 2 on); fills pCodes (n - 2 codes) when given.
uint64_t adpcmNearestPass(const int32_t *x, uint32_t n, int32_t c1, int32_t c2, int32_t d0,
                          int8_t *pCodes) {
    if (n <= ADPCM_HEADER_FRAMES) return 0;
    int32_t s1 = x[1], s2 = x[0], d = d0;
    uint64_t total = 0;
    for (uint32_t k = ADPCM_HEADER_FRAMES; k < n; ++k) {
        const int32_t p = (s1 * c1 + s2 * c2) >> 8;
        const CodeRange r = codeRange(d);
        int32_t q = nearestCode(x[k] - p, d);
        q = q < r.lo ? r.lo : q > r.hi ? r.hi : q;
        const int32_t s = clampSample(p + q * d);
        const int64_t e = int64_t(x[k]) - s;
        total += uint64_t(e * e);
        d = stepAfter(q, d);
        s2 = s1;
        s1 = s;
        if (pCodes) pCodes[k - ADPCM_HEADER_FRAMES] = int8_t(q);
    }
    return total;
}

} // namespace adpcm_detail

namespace {

// The pairs ranked by their nearest-code passes' errors aqwTotal; ties go
// to the lower index. Fills aiRank with the kSearchedPairs best, best
// first, and their errors.
void rankPairsNearest(const uint64_t *aqwTotal, uint32_t *aiRank, uint64_t *aqwError) {
    bool used[ADPCM_NUM_COEF] = {};
    for (uint32_t r = 0; r < kSearchedPairs; ++r) {
        uint32_t best = ADPCM_NUM_COEF;
        for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
            if (used[i]) continue;
            if (best == ADPCM_NUM_COEF || aqwTotal[i] < aqwTotal[best]) best = i;
        }
        used[best] = true;
        aiRank[r] = best;
        aqwError[r] = aqwTotal[best];
    }
}

// The search's arithmetic, shared by its kernels so that they write the
// same bytes. A path's cost is its squared error relative to the cheapest
// path kept at the sample before, each sample's square and the total held at
// TRELLIS_COST_CAP (a path that far behind is lost anyway). At each sample
// the candidates are numbered c * 16 + j, j the parent's slot and c 0 for
// its nearest code, 1 for the next nearest (one above where the rest is 0),
// each code within the range the step limit allows; a candidate's key is its
// cost times 32 plus its number, so equal costs go to the lower number. Of
// the 16 smallest keys, a candidate whose merge bin one with a smaller key
// has is dropped, and the rest are the next paths, in order of key.
constexpr uint32_t kCostCap = TRELLIS_COST_CAP;
constexpr uint32_t kDead = TRELLIS_DEAD;
static_assert(TRELLIS_PATHS == kSurvivors);
constexpr uint32_t kWeighed = TRELLIS_WEIGHED;

// The merge bin of a path with latest sample s1, the one before s2 and step
// d: its next prediction in units of a quarter of the largest power of two
// at or below d, and d in units of 4 (d / 4 fixes that power, as every power
// of two from 16 on is a multiple of 4; it takes 13 bits). Paths in one bin
// differ by less than a quarter of the step in what the next sample starts
// from and by less than 4 in the step: the cheaper of them stands for the
// rest, which frees its slots for paths that differ more. Measured on the
// benchmark's corpus against merging equal decoder states only, with 8
// paths and three codes each: +0.22 dB of speech SNR and +0.28 dB of music,
// as much as doubling the paths gave; on real recordings these bins gain
// over bins of the whole step and units of 8 up to 0.06 dB on music and
// effects and 0.02 to 0.4 dB on speech, at the same speed.
inline int32_t mergeBin(int32_t s1, int32_t s2, int32_t d, int32_t c1, int32_t c2) {
    const int32_t p = (s1 * c1 + s2 * c2) >> 8;
    const int32_t l = 31 - __builtin_clz(uint32_t(d));
    return int32_t(uint32_t(p >> (l - 2)) << 13) | (d >> 2);
}

// The first steps a search starts from, the estimate first so that equal
// costs prefer it: estimate x 2^(i/2), i = 0, -1, 1, -2, 2, -3, 3, in 16.16
// fixed point, rounded, limited to 16..16000. Equal steps start one path.
constexpr int32_t kStepScale[7] = {65536, 46341, 92682, 32768, 131072, 23170, 185364};

void startPaths(const ChannelInput &in, int32_t estimate, TrellisPaths &p, int32_t *aiStart) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < 7; ++i) {
        int64_t d = (int64_t(estimate) * kStepScale[i] + 32768) >> 16;
        d = d < 16 ? 16 : d > 16000 ? 16000 : d;
        bool seen = false;
        for (uint32_t j = 0; j < n; ++j)
            seen |= p.d[j] == int32_t(d);
        if (seen) continue;
        aiStart[n] = int32_t(d);
        p.s1[n] = in.x[1];
        p.s2[n] = in.x[0];
        p.d[n] = int32_t(d);
        p.cost[n] = 0;
        ++n;
    }
    for (uint32_t j = n; j < kSurvivors; ++j) {
        p.s1[j] = p.s2[j] = 0;
        p.d[j] = 16;
        p.cost[j] = kDead;
    }
}

// One sample of the plain kernel: every candidate's key and state, the 16
// smallest keys in order, and of those the ones whose merge bins no earlier
// one has.
void searchStepPlain(const TrellisPaths &cur, TrellisPaths &nxt, int32_t x, int32_t c1, int32_t c2,
                     uint8_t *pTrace) {
    constexpr uint32_t kCand = 2 * kSurvivors;
    uint32_t key[kCand];
    int32_t cs[kCand], cd[kCand], cq[kCand];
    for (uint32_t j = 0; j < kSurvivors; ++j) {
        const int32_t pred = (cur.s1[j] * c1 + cur.s2[j] * c2) >> 8;
        const CodeRange r = codeRange(cur.d[j]);
        int32_t q0 = nearestCode(x - pred, cur.d[j]);
        q0 = q0 < r.lo ? r.lo : q0 > r.hi ? r.hi : q0;
        // The next nearest code: on the side of the rest the nearest one
        // leaves, or on the other side where that one is out of range.
        const int32_t side = x - pred - q0 * cur.d[j] < 0 ? -1 : 1;
        const int32_t q1 = q0 + side >= r.lo && q0 + side <= r.hi ? q0 + side : q0 - side;
        for (uint32_t c = 0; c < 2; ++c) {
            const uint32_t i = c * kSurvivors + j;
            const int32_t q = c == 0 ? q0 : q1;
            key[i] = kDead;
            cs[i] = cd[i] = cq[i] = 0;
            if (cur.cost[j] == kDead) continue;
            const int32_t s = clampSample(pred + q * cur.d[j]);
            const uint32_t a = uint32_t(x - s < 0 ? s - x : x - s);
            const uint32_t sq = a * a; // below 2^32
            uint32_t cost = cur.cost[j] + (sq < kCostCap ? sq : kCostCap);
            cost = cost < kCostCap ? cost : kCostCap;
            key[i] = cost << 5 | i;
            cs[i] = s;
            cd[i] = stepAfter(q, cur.d[j]);
            cq[i] = q;
        }
    }
    // The live candidates among the kWeighed smallest keys, in order.
    uint32_t order[kWeighed];
    uint32_t n = 0;
    for (uint32_t i = 0; i < kCand; ++i) {
        if (key[i] == kDead) continue;
        if (n == kWeighed && key[i] >= key[order[n - 1]]) continue;
        uint32_t pos = n < kWeighed ? n++ : kWeighed - 1;
        while (pos > 0 && key[order[pos - 1]] > key[i]) {
            order[pos] = order[pos - 1];
            --pos;
        }
        order[pos] = i;
    }
    uint32_t kept = 0;
    uint32_t base = 0; // the nearest code of a live path is always there
    int32_t bins[kWeighed];
    for (uint32_t w = 0; w < n && kept < kSurvivors; ++w) {
        const uint32_t i = order[w];
        const uint32_t j = i % kSurvivors;
        bins[w] = mergeBin(cs[i], cur.s1[j], cd[i], c1, c2);
        bool repeat = false;
        for (uint32_t v = 0; v < w; ++v)
            repeat |= bins[v] == bins[w];
        if (repeat) continue;
        if (kept == 0) base = key[i] >> 5;
        nxt.s1[kept] = cs[i];
        nxt.s2[kept] = cur.s1[j];
        nxt.d[kept] = cd[i];
        nxt.cost[kept] = (key[i] >> 5) - base;
        pTrace[kept] = uint8_t(j << 4 | (uint32_t(cq[i]) & 15));
        ++kept;
    }
    for (uint32_t k = kept; k < kSurvivors; ++k) {
        nxt.s1[k] = nxt.s2[k] = 0;
        nxt.d[k] = 16;
        nxt.cost[k] = kDead;
        pTrace[k] = 0;
    }
}

// The codes of the path that ends in slot 0, and the start it came from.
void traceBack(const uint8_t *pTrace, uint32_t nCodes, const int32_t *aiStart, int8_t *pCodes,
               int32_t &dFirst) {
    uint32_t slot = 0;
    for (uint32_t t = nCodes; t-- > 0;) {
        const uint8_t v = pTrace[size_t(t) * kSurvivors + slot];
        const int32_t nib = v & 15;
        pCodes[t] = int8_t(nib >= 8 ? nib - 16 : nib);
        slot = v >> 4;
    }
    dFirst = aiStart[slot];
}

// The squared error of a block's codes from first step d, as the decoder
// reconstructs them.
uint64_t pathError(const ChannelInput &in, int32_t c1, int32_t c2, int32_t d, const int8_t *q) {
    int32_t s1 = in.x[1], s2 = in.x[0];
    uint64_t total = 0;
    for (uint32_t k = ADPCM_HEADER_FRAMES; k < in.n; ++k) {
        const int32_t code = q[k - ADPCM_HEADER_FRAMES];
        const int32_t s = clampSample(((s1 * c1 + s2 * c2) >> 8) + code * d);
        const int64_t e = int64_t(in.x[k]) - s;
        total += uint64_t(e * e);
        d = stepAfter(code, d);
        s2 = s1;
        s1 = s;
    }
    return total;
}

} // namespace

void adpcm_detail::trellisSearchPlain(const int32_t *const *x, uint32_t n, const int32_t *c1,
                                      const int32_t *c2, const TrellisPaths *start,
                                      uint8_t *const *pTrace, uint32_t nSearches) {
    for (uint32_t k = 0; k < nSearches; ++k) {
        TrellisPaths a = start[k], b;
        TrellisPaths *cur = &a, *nxt = &b;
        for (uint32_t t = 0; t + ADPCM_HEADER_FRAMES < n; ++t) {
            searchStepPlain(*cur, *nxt, x[k][t + ADPCM_HEADER_FRAMES], c1[k], c2[k],
                            pTrace[k] + size_t(t) * kSurvivors);
            TrellisPaths *tmp = cur;
            cur = nxt;
            nxt = tmp;
        }
    }
}

namespace {

// Codes one channel of a block: its pair, first step and codes.
struct ChannelResult {
    uint8_t iPair;
    int16_t iDelta;
};

// One channel's part of a block's search: the pairs ranked by their
// nearest-code passes and the searches' starts.
struct ChannelSearch {
    int16_t aiFirstDelta[ADPCM_NUM_COEF];
    uint32_t aiRank[kSearchedPairs];
    uint64_t aqwNearest[kSearchedPairs];
    int32_t aiStart[kSearchedPairs][7];
    int32_t c1[kSearchedPairs], c2[kSearchedPairs];
    TrellisPaths start[kSearchedPairs];
    uint32_t nPairs; // the pairs searched: the second only when close, none when
                     // the best nearest-code pass is exact
    // Every pair's coefficients and nearest-code error, and the pairs in
    // order of that error (ties to the lower index).
    int32_t aiCoef1[ADPCM_NUM_COEF], aiCoef2[ADPCM_NUM_COEF];
    uint64_t aqwAll[ADPCM_NUM_COEF];
    uint32_t aiOrder[ADPCM_NUM_COEF];
};

// Every pair's first step from the block's first samples.
void firstDeltas(const ChannelInput &in, const EncodeParams &p, ChannelSearch &cs) {
    for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
        auto s = [&](uint32_t k) { return int16_t(k < in.n ? in.x[k] : 0); };
        cs.aiFirstDelta[i] =
            adpcmEncode4Bit_FirstDelta(p.aiCoef1[i], p.aiCoef2[i], s(0), s(1), s(2), s(3), s(4));
    }
}

// Ranks the pairs by their nearest-code passes' errors and sets up the
// searches.
void prepareChannel(const ChannelInput &in, const EncodeParams &p, const uint64_t *aqwTotal,
                    ChannelSearch &cs) {
    rankPairsNearest(aqwTotal, cs.aiRank, cs.aqwNearest);
    for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
        cs.aiCoef1[i] = p.aiCoef1[i];
        cs.aiCoef2[i] = p.aiCoef2[i];
        cs.aqwAll[i] = aqwTotal[i];
        uint32_t j = i;
        for (; j > 0 && aqwTotal[cs.aiOrder[j - 1]] > aqwTotal[i]; --j)
            cs.aiOrder[j] = cs.aiOrder[j - 1];
        cs.aiOrder[j] = i;
    }
    cs.nPairs = cs.aqwNearest[1] - cs.aqwNearest[0] <= (cs.aqwNearest[0] >> kCloseShift) ? 2 : 1;
    // A nearest-code pass without error (silence, mostly) is what every
    // search would end with: no search is run.
    if (cs.aqwNearest[0] == 0) cs.nPairs = 0;
    for (uint32_t r = 0; r < kSearchedPairs; ++r) {
        const uint32_t i = cs.aiRank[r];
        cs.c1[r] = p.aiCoef1[i];
        cs.c2[r] = p.aiCoef2[i];
        if (r < cs.nPairs) startPaths(in, cs.aiFirstDelta[i], cs.start[r], cs.aiStart[r]);
    }
}

// Codes frames nFrom to n - 1 of x with the nearest codes the step limit
// allows, from where the codes of frames 2 to nFrom - 1 in pCodes (from
// first step d) leave the decoder; into pCodes after them.
void nearestTail(const int32_t *x, uint32_t nFrom, uint32_t n, int32_t c1, int32_t c2, int32_t d,
                 int8_t *pCodes) {
    int32_t s1 = x[1], s2 = x[0];
    for (uint32_t k = ADPCM_HEADER_FRAMES; k < n; ++k) {
        const int32_t pred = (s1 * c1 + s2 * c2) >> 8;
        int32_t q = pCodes[k - ADPCM_HEADER_FRAMES];
        if (k >= nFrom) {
            const CodeRange r = codeRange(d);
            q = nearestCode(x[k] - pred, d);
            q = q < r.lo ? r.lo : q > r.hi ? r.hi : q;
            pCodes[k - ADPCM_HEADER_FRAMES] = int8_t(q);
        }
        s2 = s1;
        s1 = clampSample(pred + q * d);
        d = stepAfter(q, d);
    }
}

// The drift of a channel's codes (see DriftMeter) from first step d.
int32_t codesDrift(const ChannelInput &in, int32_t c1, int32_t c2, int32_t d, const int8_t *q) {
    DriftMeter meter(c1, c2, d, in.x[1], in.x[0]);
    for (uint32_t k = ADPCM_HEADER_FRAMES; k < in.n; ++k)
        meter.take(q[k - ADPCM_HEADER_FRAMES]);
    return meter.most;
}

// The block's choice for one channel from its searches' traces: the
// cheapest of the searched paths and of the nearest-code passes (ties to
// the better ranked pair, and to its nearest-code pass). On a loud block
// (fLoud) a choice whose codes drift further than DRIFT_LIMIT is passed
// over for the next cheapest, and where every one does, the nearest-code
// pass of the best pair that cannot drift is taken. pCodes receives the
// codes, pScratch holds the codes being weighed.
ChannelResult finishChannel(const ChannelInput &in, const ChannelSearch &cs, uint8_t *const *pTrace,
                            bool fLoud, int8_t *pCodes, int8_t *pScratch) {
    // A choice: pair i's searched path (the search of rank r) or its
    // nearest-code pass.
    struct Choice {
        uint64_t cost;
        uint32_t r; // rank of the pair: searched ones first, then the rest in order
        bool fPath; // the search's path, or else the nearest-code pass
        uint32_t i; // the pair
        int32_t d;  // the first step
    };
    Choice aChoice[kSearchedPairs + ADPCM_NUM_COEF];
    uint32_t nChoices = 0;
    for (uint32_t r = 0; r < cs.nPairs; ++r) {
        int32_t d;
        traceBack(pTrace[r], in.n - ADPCM_HEADER_FRAMES, cs.aiStart[r], pScratch, d);
        aChoice[nChoices++] = {pathError(in, cs.c1[r], cs.c2[r], d, pScratch), r, true,
                               cs.aiRank[r], d};
    }
    // The nearest-code passes: every pair's on a loud block, where the
    // cheaper ones may all drift; else those of the pairs searched (or of
    // the best, where none was).
    const uint32_t nNearest = fLoud ? ADPCM_NUM_COEF : cs.nPairs ? cs.nPairs : 1;
    for (uint32_t r = 0; r < nNearest; ++r) {
        const uint32_t i = cs.aiOrder[r];
        aChoice[nChoices++] = {cs.aqwAll[i], r, false, i, cs.aiFirstDelta[i]};
    }
    // In order of cost, then rank, then the nearest-code pass first.
    for (uint32_t k = 1; k < nChoices; ++k)
        for (uint32_t j = k; j > 0; --j) {
            const Choice &a = aChoice[j - 1], &b = aChoice[j];
            if (std::tie(b.cost, b.r, b.fPath) >= std::tie(a.cost, a.r, a.fPath)) break;
            std::swap(aChoice[j - 1], aChoice[j]);
        }
    // The codes of choice k into pCodes, and how far they drift (0 where
    // the block is not loud or the pair cannot drift).
    auto take = [&](uint32_t k) {
        const Choice &c = aChoice[k];
        if (c.fPath) {
            int32_t d;
            traceBack(pTrace[c.r], in.n - ADPCM_HEADER_FRAMES, cs.aiStart[c.r], pCodes, d);
        } else {
            adpcmNearestPass(in.x, in.n, cs.aiCoef1[c.i], cs.aiCoef2[c.i], c.d, pCodes);
        }
        return fLoud && pairDrifts(cs.aiCoef1[c.i], cs.aiCoef2[c.i])
                   ? codesDrift(in, cs.aiCoef1[c.i], cs.aiCoef2[c.i], c.d, pCodes)
                   : 0;
    };
    // The cheapest choice within DRIFT_LIMIT where it costs at most 1/64
    // more than the cheapest of all (0.07 dB on the block); else the
    // cheapest within BEST_DRIFT_BOUND. A pair that cannot drift comes at the
    // latest with the last choices.
    auto result = [&](uint32_t k) {
        return ChannelResult{uint8_t(aChoice[k].i), int16_t(aChoice[k].d)};
    };
    const uint64_t qwWithin = aChoice[0].cost + (aChoice[0].cost >> 6);
    for (uint32_t k = 0; k < nChoices && aChoice[k].cost <= qwWithin; ++k)
        if (take(k) <= DRIFT_LIMIT) return result(k);
    uint32_t k = 0;
    while (take(k) > BEST_DRIFT_BOUND)
        ++k;
    return result(k);
}

} // namespace

uint32_t adpcmEncode4BitBest(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                             const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                             uint32_t dwSrcLen) {
    EncodeParams p;
    if (!encodeParams(lpwfPCM, lpwfADPCM, p)) return 0;
    const uint32_t nChannels = p.nChannels;
    const uint32_t spb = p.wSamplesPerBlock;

    // Work memory for one block: the samples and codes of each channel, the
    // search's trace (a byte per kept path and sample, per pair). Without it
    // nothing is written, as for a source too short for a frame.
    const size_t cbX = size_t(spb) * sizeof(int32_t);
    const size_t cbCodes = size_t(spb);
    const size_t cbTrace = size_t(spb) * kSurvivors;
    auto *pWork = static_cast<uint8_t *>(
        std::malloc(nChannels * (cbX + cbCodes + kSearchedPairs * cbTrace) + cbCodes));
    if (!pWork) return 0;
    int32_t *ax[2] = {reinterpret_cast<int32_t *>(pWork), reinterpret_cast<int32_t *>(pWork + cbX)};
    uint8_t *pCodeBase = pWork + nChannels * cbX;
    int8_t *ac[2] = {reinterpret_cast<int8_t *>(pCodeBase),
                     reinterpret_cast<int8_t *>(pCodeBase + cbCodes)};
    int8_t *pScratch = reinterpret_cast<int8_t *>(pCodeBase + nChannels * cbCodes);
    // The searches of both channels run in one call (channel m's pair r is
    // search m * kSearchedPairs + r), so that their independent chains
    // overlap in the processor.
    uint8_t *apTrace[2 * kSearchedPairs];
    for (uint32_t k = 0; k < nChannels * kSearchedPairs; ++k)
        apTrace[k] = pCodeBase + (nChannels + 1) * cbCodes + k * cbTrace;
    const bool fAvx2 = haveAvx2();

    auto codeBlock = [&](const uint8_t *hpBlock, uint32_t nBlockFrames, uint8_t *hpOut) {
        BlockHeader header;
        ChannelSearch cs[2];
        for (uint32_t m = 0; m < nChannels; ++m) {
            for (uint32_t k = 0; k < nBlockFrames; ++k)
                ax[m][k] = blockSample(p, hpBlock, nBlockFrames, k, m);
            firstDeltas(ChannelInput{ax[m], nBlockFrames}, p, cs[m]);
        }
        const bool fLoud = (fAvx2 ? loudBlockAvx2 : loudBlock)(p, hpBlock, nBlockFrames);
        // A block that ends in silence after sound (a full last block's
        // fill) is searched over its sound alone, and the silence after it
        // coded by the nearest codes: otherwise the search spends its paths
        // on frames nobody hears.
        const uint32_t nWeighed = goodWeighedFrames(p, hpBlock, nBlockFrames);
        // A block of the header's frames alone has no codes: pair 0 and its
        // first step.
        const bool fSearch = nBlockFrames > ADPCM_HEADER_FRAMES;
        if (fSearch) {
            // The nearest-code passes of both channels side by side.
            uint64_t aqwTotal[2 * ADPCM_NUM_COEF];
            if (fAvx2) {
                int16_t aiD0[2 * ADPCM_NUM_COEF];
                for (uint32_t m = 0; m < nChannels; ++m)
                    std::memcpy(aiD0 + m * ADPCM_NUM_COEF, cs[m].aiFirstDelta,
                                sizeof cs[m].aiFirstDelta);
                const int32_t *apSeq[2] = {ax[0], ax[1]};
                nearestPassesAvx2(apSeq, nChannels, nWeighed, p.aiCoef1, p.aiCoef2, aiD0, aqwTotal);
            } else {
                for (uint32_t m = 0; m < nChannels; ++m)
                    for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i)
                        aqwTotal[m * ADPCM_NUM_COEF + i] =
                            adpcmNearestPass(ax[m], nWeighed, p.aiCoef1[i], p.aiCoef2[i],
                                             cs[m].aiFirstDelta[i], nullptr);
            }
            for (uint32_t m = 0; m < nChannels; ++m)
                prepareChannel(ChannelInput{ax[m], nWeighed}, p, aqwTotal + m * ADPCM_NUM_COEF,
                               cs[m]);

            const int32_t *apX[2 * kSearchedPairs];
            int32_t c1[2 * kSearchedPairs], c2[2 * kSearchedPairs];
            TrellisPaths start[2 * kSearchedPairs];
            uint8_t *apT[2 * kSearchedPairs];
            uint32_t nSearches = 0;
            for (uint32_t m = 0; m < nChannels; ++m)
                for (uint32_t r = 0; r < cs[m].nPairs; ++r) {
                    apX[nSearches] = ax[m];
                    c1[nSearches] = cs[m].c1[r];
                    c2[nSearches] = cs[m].c2[r];
                    start[nSearches] = cs[m].start[r];
                    apT[nSearches++] = apTrace[m * kSearchedPairs + r];
                }
            if (nSearches)
                (fAvx2 ? trellisSearchAvx2 : trellisSearchPlain)(apX, nWeighed, c1, c2, start, apT,
                                                                 nSearches);
        }
        for (uint32_t m = 0; m < nChannels; ++m) {
            const ChannelResult r =
                fSearch ? finishChannel(ChannelInput{ax[m], nWeighed}, cs[m],
                                        apTrace + m * kSearchedPairs, fLoud, ac[m], pScratch)
                        : ChannelResult{0, cs[m].aiFirstDelta[0]};
            if (fSearch && nWeighed < nBlockFrames)
                nearestTail(ax[m], nWeighed, nBlockFrames, p.aiCoef1[r.iPair], p.aiCoef2[r.iPair],
                            r.iDelta, ac[m]);
            header.abPredictor[m] = r.iPair;
            header.aiDelta[m] = r.iDelta;
            header.aiSamp1[m] = int16_t(blockSample(p, hpBlock, nBlockFrames, 1, m));
            header.aiSamp2[m] = int16_t(blockSample(p, hpBlock, nBlockFrames, 0, m));
        }
        return writeCodedBlock(hpOut, nChannels, header, ac, nBlockFrames);
    };
    const uint32_t dwTotalConverted = encodeBlockByBlock(p, hpSrc, dwSrcLen, hpDst, codeBlock);
    std::free(pWork);
    return dwTotalConverted;
}
