// The offline encoder ("max"): the searching encoder's idea with far more
// room, for sound that is encoded once and played many times. Per block and
// channel:
//  1. every pair's nearest-code pass from its estimated first step is the
//     block's fallback: the best of them is written unless a search finds
//     less error;
//  2. every pair is searched, each in a beam of its own (in one beam over
//     all pairs, the pair that leads after a few samples crowds out the
//     others): kMaxPaths paths from kMaxStarts first steps around the
//     estimate (x 2^(i/4)), the header samples exact; every path goes on
//     with its four nearest codes (the nearest, both of its neighbours and
//     the next one on the side of the rest), and of all candidates the
//     cheapest kMaxPaths whose merge bins (see binOf) no cheaper one has
//     live on;
//  3. the cheapest end of every search, or the best nearest-code pass where
//     that errs less, is written.
// Measured against a slow reference search (bench/encoder_quality.cpp:
// 256 paths per pair, all 16 codes, 33 first steps) on a sample of blocks
// of real recordings; the numbers are in the note of that change and in
// the README's "Benchmarks".
//
// As for every mode, no code takes the step past 32767, so every decoder
// reads the same samples; the arithmetic is integer and every tie goes to
// the lower candidate number, so the bytes depend on the input alone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/adpcm_impl.h"

using namespace adpcm_detail;

namespace {

constexpr uint32_t kMaxPaths = 256; // paths kept per sample
constexpr uint32_t kMaxCodes = 4;   // codes tried per path
constexpr uint32_t kMaxStarts = 13; // first steps per search
constexpr uint32_t kTableBits = 12; // the state table: 2048 slots > 4 x 128 candidates

inline int32_t clamp16(int32_t s) {
    return s > 32767 ? 32767 : s < -32768 ? -32768 : s;
}

inline int32_t stepAfter(int32_t q, int32_t d) {
    const int32_t n = (gaiP4[q & 15] * d) >> 8;
    return n < 16 ? 16 : n;
}

inline bool codeFits(int32_t q, int32_t d) {
    return gaiP4[q & 15] * d <= (32767 << 8) + 255;
}

// The bin of a path with latest sample s1, the one before s2 and step d:
// its next prediction to kBinPred bits below the step's leading bit and the
// step to kBinStep bits below it. Two paths in one bin differ by less than a
// quarter of the step in what the next sample starts from and by less than a
// sixteenth in the step: the cheaper stands for both, and the slot goes to
// a path that differs more (without that the beam fills with near copies of
// one path).
constexpr int32_t kBinPred = 2, kBinStep = 4;
inline uint64_t binOf(int32_t s1, int32_t s2, int32_t d, int32_t c1, int32_t c2) {
    const int32_t p = (s1 * c1 + s2 * c2) >> 8;
    const int32_t l = 31 - __builtin_clz(uint32_t(d));
    const int32_t sp = l > kBinPred ? l - kBinPred : 0, sd = l > kBinStep ? l - kBinStep : 0;
    return uint64_t(uint32_t(p >> sp) & 0xFFFFFF) | uint64_t(uint32_t(d >> sd)) << 24;
}

struct Path {
    int32_t s1, s2, d;
    uint64_t cost;
};

struct Candidate {
    uint64_t cost;
    uint32_t number; // parent slot * kMaxCodes + choice: the tie order
    int32_t s, d;
    int8_t q;
};

// The search of one pair over x[0..n): the cheapest path's error and its
// codes and first step.
struct Search {
    std::vector<Path> cur, nxt;
    std::vector<Candidate> cand;
    std::vector<uint8_t> parent; // per sample and slot
    std::vector<int8_t> code;
    std::vector<uint32_t> table; // generation << 16 | slot + 1
    uint64_t keys[kMaxPaths];
    uint32_t generation = 0;

    uint64_t run(const int32_t *x, uint32_t n, int32_t c1, int32_t c2, int32_t estimate,
                 int8_t *pCodes, int32_t &dFirst) {
        const uint32_t nCodes = n - ADPCM_HEADER_FRAMES;
        parent.assign(size_t(nCodes) * kMaxPaths, 0);
        code.assign(size_t(nCodes) * kMaxPaths, 0);
        table.assign(size_t(1) << kTableBits, 0);
        cur.clear();
        int32_t aiStart[kMaxStarts];
        for (uint32_t i = 0; i < kMaxStarts; ++i) {
            // estimate x 2^(j/4), j = 0, -1, 1, -2, 2, ...: the estimate first.
            const int32_t j = (i & 1) ? -int32_t((i + 1) / 2) : int32_t(i / 2);
            static constexpr int32_t kQuarter[4] = {65536, 77936, 92682, 110218}; // 2^(k/4)
            int64_t d = int64_t(estimate) << 16;
            int32_t e = j;
            while (e >= 4)
                d <<= 1, e -= 4;
            while (e < 0)
                d >>= 1, e += 4;
            d = (d * kQuarter[e] + (int64_t(1) << 31)) >> 32;
            d = d < 16 ? 16 : d > 16000 ? 16000 : d;
            bool seen = false;
            for (const Path &p : cur)
                seen |= p.d == int32_t(d);
            if (seen) continue;
            aiStart[cur.size()] = int32_t(d);
            cur.push_back({x[1], x[0], int32_t(d), 0});
        }
        for (uint32_t t = 0; t < nCodes; ++t) {
            const int32_t xt = x[t + ADPCM_HEADER_FRAMES];
            cand.clear();
            for (uint32_t j = 0; j < cur.size(); ++j) {
                const Path &p = cur[j];
                const int32_t pred = (p.s1 * c1 + p.s2 * c2) >> 8;
                const int32_t e = xt - pred;
                const int32_t q0 = adpcmNearestCode(e, p.d);
                const int32_t side = e - q0 * p.d < 0 ? -1 : 1;
                const int32_t tries[kMaxCodes] = {q0, q0 + side, q0 - side, q0 + 2 * side};
                for (uint32_t c = 0; c < kMaxCodes; ++c) {
                    const int32_t q = tries[c];
                    if (q < -8 || q > 7 || !codeFits(q, p.d)) continue;
                    const int32_t s = clamp16(pred + q * p.d);
                    const int64_t err = int64_t(xt) - s;
                    cand.push_back({p.cost + uint64_t(err * err), j * kMaxCodes + c, s,
                                    stepAfter(q, p.d), int8_t(q)});
                }
                // Where none of the four fits (a step so large that only
                // codes near 0 keep it legal), the code the limit allows
                // nearest to the nearest one.
                if (cand.empty() || cand.back().number / kMaxCodes != j) {
                    int32_t q = q0;
                    while (!codeFits(q, p.d))
                        q += q < 0 ? 1 : -1;
                    const int32_t s = clamp16(pred + q * p.d);
                    const int64_t err = int64_t(xt) - s;
                    cand.push_back({p.cost + uint64_t(err * err), j * kMaxCodes, s,
                                    stepAfter(q, p.d), int8_t(q)});
                }
            }
            auto cheaper = [](const Candidate &a, const Candidate &b) {
                return a.cost != b.cost ? a.cost < b.cost : a.number < b.number;
            };
            // In order of cost, as far as needed: the cheapest 2K sorted first
            // (merging seldom drops half), the rest only if they are reached.
            size_t nSorted = std::min(cand.size(), size_t(2) * kMaxPaths);
            if (nSorted < cand.size())
                std::nth_element(cand.begin(), cand.begin() + nSorted, cand.end(), cheaper);
            std::sort(cand.begin(), cand.begin() + nSorted, cheaper);
            nxt.clear();
            if (++generation == 1u << 16) {
                std::fill(table.begin(), table.end(), 0);
                generation = 1;
            }
            const uint32_t mask = (1u << kTableBits) - 1;
            for (size_t w = 0; w < cand.size(); ++w) {
                if (w == nSorted) {
                    std::sort(cand.begin() + nSorted, cand.end(), cheaper);
                    nSorted = cand.size();
                }
                const Candidate &k = cand[w];
                if (nxt.size() == kMaxPaths) break;
                const int32_t s2 = cur[k.number / kMaxCodes].s1;
                const uint64_t key = binOf(k.s, s2, k.d, c1, c2);
                // The bin's slot in the table, found by open addressing.
                uint32_t h = uint32_t((key * 0x9E3779B97F4A7C15ull) >> (64 - kTableBits));
                bool dup = false;
                while (table[h] >> 16 == generation) {
                    if (keys[(table[h] & 0xFFFF) - 1] == key) {
                        dup = true;
                        break;
                    }
                    h = (h + 1) & mask;
                }
                if (dup) continue;
                table[h] = generation << 16 | uint32_t(nxt.size() + 1);
                keys[nxt.size()] = key;
                parent[size_t(t) * kMaxPaths + nxt.size()] = uint8_t(k.number / kMaxCodes);
                code[size_t(t) * kMaxPaths + nxt.size()] = k.q;
                nxt.push_back({k.s, s2, k.d, k.cost});
            }
            std::swap(cur, nxt);
        }
        uint32_t slot = 0; // the cheapest path is first
        const uint64_t cost = cur[0].cost;
        for (uint32_t t = nCodes; t-- > 0;) {
            pCodes[t] = code[size_t(t) * kMaxPaths + slot];
            slot = parent[size_t(t) * kMaxPaths + slot];
        }
        dFirst = aiStart[slot];
        return cost;
    }
};

static_assert(kMaxPaths <= 256, "a parent slot fits a byte");
static_assert(kMaxPaths * kMaxCodes < (1u << kTableBits), "the table has room");

} // namespace

uint32_t adpcmEncode4BitMax(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                            const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                            uint32_t dwSrcLen) {
    EncodeParams p;
    if (!encodeParams(lpwfPCM, lpwfADPCM, p)) return 0;
    const uint32_t nChannels = p.nChannels;
    const uint32_t spb = p.wSamplesPerBlock;
    try {
        Search search;
        std::vector<int32_t> x[2];
        std::vector<int8_t> codes[2], scratch(spb);
        for (uint32_t m = 0; m < nChannels; ++m) {
            x[m].resize(spb);
            codes[m].resize(spb);
        }
        auto codeBlock = [&](const uint8_t *hpBlock, uint32_t nBlockFrames, uint8_t *hpOut) {
            BlockHeader header;
            for (uint32_t m = 0; m < nChannels; ++m) {
                for (uint32_t k = 0; k < nBlockFrames; ++k)
                    x[m][k] = blockSample(p, hpBlock, nBlockFrames, k, m);
                auto s = [&](uint32_t k) { return int16_t(k < nBlockFrames ? x[m][k] : 0); };
                int16_t aiEstimate[ADPCM_NUM_COEF];
                for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i)
                    aiEstimate[i] = adpcmEncode4Bit_FirstDelta(p.aiCoef1[i], p.aiCoef2[i], s(0),
                                                               s(1), s(2), s(3), s(4));
                uint8_t iPair = 0;
                int16_t iDelta = aiEstimate[0];
                if (nBlockFrames > ADPCM_HEADER_FRAMES) {
                    // The pairs by their nearest-code passes, ties to the lower.
                    uint64_t aqwNearest[ADPCM_NUM_COEF];
                    uint32_t aiOrder[ADPCM_NUM_COEF];
                    for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
                        aqwNearest[i] = adpcmNearestPass(x[m].data(), nBlockFrames, p.aiCoef1[i],
                                                         p.aiCoef2[i], aiEstimate[i], nullptr);
                        aiOrder[i] = i;
                    }
                    std::stable_sort(
                        aiOrder, aiOrder + ADPCM_NUM_COEF,
                        [&](uint32_t a, uint32_t b) { return aqwNearest[a] < aqwNearest[b]; });
                    uint64_t best = aqwNearest[aiOrder[0]];
                    iPair = uint8_t(aiOrder[0]);
                    adpcmNearestPass(x[m].data(), nBlockFrames, p.aiCoef1[iPair], p.aiCoef2[iPair],
                                     iDelta = aiEstimate[iPair], codes[m].data());
                    // Every pair is searched: the nearest-code passes rank
                    // them too roughly (on music the third or a later one
                    // often wins the search).
                    const uint32_t nPairs =
                        best == 0 ? 0 : ADPCM_NUM_COEF; // exact: nothing to gain
                    for (uint32_t r = 0; r < nPairs; ++r) {
                        const uint32_t i = aiOrder[r];
                        int32_t d;
                        const uint64_t cost =
                            search.run(x[m].data(), nBlockFrames, p.aiCoef1[i], p.aiCoef2[i],
                                       aiEstimate[i], scratch.data(), d);
                        if (cost < best) {
                            best = cost;
                            iPair = uint8_t(i);
                            iDelta = int16_t(d);
                            std::memcpy(codes[m].data(), scratch.data(),
                                        nBlockFrames - ADPCM_HEADER_FRAMES);
                        }
                    }
                }
                header.abPredictor[m] = iPair;
                header.aiDelta[m] = iDelta;
                header.aiSamp1[m] = int16_t(blockSample(p, hpBlock, nBlockFrames, 1, m));
                header.aiSamp2[m] = int16_t(x[m][0]);
            }
            const int8_t *apCodes[2] = {codes[0].data(), codes[nChannels - 1].data()};
            return writeCodedBlock(hpOut, nChannels, header, apCodes, nBlockFrames);
        };
        return encodeBlockByBlock(p, hpSrc, dwSrcLen, hpDst, codeBlock);
    } catch (...) { // memory for the search: nothing is written without it
        return 0;
    }
}
