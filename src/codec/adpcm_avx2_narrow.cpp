// The trials of the compat and good encoders in 16-bit lanes: a register
// holds the eight lanes of two streams at once (a stereo block's channels, or
// two mono blocks), twice what the 32-bit kernel holds, for about two thirds
// of its operations per lane.
//
// Sixteen bits are exact for a whole block as long as every prediction and
// every error stays within -32766..32766 (for the nearest code: the error's
// magnitude plus half the step). Then:
//  - the prediction is still a multiply-add of 16-bit pairs into 32 bits,
//    packed back to 16 bits without saturating;
//  - the multiples of the step that place |E| saturate at 32767, which
//    still lies above |E|, so the comparisons give the quotient exactly;
//  - code * step never exceeds |E| (for the nearest code: |E| + step / 2),
//    so it fits, and the reconstruction's clamp to 16 bits is a saturating
//    add;
//  - S - x fits too, and its square is a 16 x 16 product into 32 bits;
//  - the next step, factor * step / 256, stays below |code| * step (every
//    factor is below 256 times its code's magnitude, and code 0's below
//    256), so it never passes 32767: neither the compat encoder's wrap nor
//    the nearest code's limit comes into play; factor * step itself, up to
//    25 bits, comes from the high and low halves of its product.
// The largest magnitude met is kept, and a block that went past the range is
// reported, so the caller runs the 32-bit kernel on it instead: loud blocks
// whose signal comes near full scale, not the common case.
//
// Every function here carries the avx2 target attribute (compile-time
// constants aside), the entry points that only pick a template too, so the
// file is reached only where haveAvx2() is true; and adpcm_avx2.h comes after
// every other include, so no inline code of those headers is compiled with
// AVX2 instructions that would then run on older processors.
#include <cstdint>

#include "codec/adpcm_impl.h"

#include "codec/adpcm_avx2.h"

using namespace adpcm_detail;

namespace {

// The most code frames a block may have here (a register's code buffer).
constexpr uint32_t kMostCodeFrames = CODE_BUFFER_BYTES / 16;
// How often a loud block is looked for on the way, so that little is spent
// on one that must be run again.
constexpr uint32_t kCheckEvery = 16;
// The magnitude of a sample, a prediction or an error above which a
// register's blocks go to the 32-bit kernel without a try. Lower, and more
// blocks that would have stayed in range go there; higher, and more runs
// end half way (measured on loud noise, squares and music at -2 dBFS).
constexpr int16_t kLoud = 26000;

// min(floor(a / d), 8) for 0 <= a <= 32766 and d in 16..32767, as the 32-bit
// kernel counts it; the multiples saturate at 32767 > a.
MV_AVX2 inline __m256i quotient16(__m256i a, __m256i d1, __m256i vEight) {
    const __m256i d2 = _mm256_adds_epi16(d1, d1);
    const __m256i d3 = _mm256_adds_epi16(d2, d1);
    const __m256i d4 = _mm256_adds_epi16(d2, d2);
    const __m256i d8 = _mm256_adds_epi16(d4, d4);
    const __m256i vBelow4 = _mm256_cmpgt_epi16(d4, a);
    const __m256i vRest = _mm256_sub_epi16(a, _mm256_andnot_si256(vBelow4, d4));
    const __m256i vHigh = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_cmpgt_epi16(d8, a), _mm256_slli_epi16(vBelow4, 2)), vEight);
    const __m256i vLow = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_cmpgt_epi16(d1, vRest), _mm256_cmpgt_epi16(d2, vRest)),
        _mm256_cmpgt_epi16(d3, vRest));
    return _mm256_add_epi16(vHigh, vLow);
}

// The factor of code c (by max(|c|, 1) modulo 8, as in the 32-bit kernel)
// from a table of eight 16-bit factors: the byte offsets of entry k are 2k
// and 2k + 1, and 8 wraps to 0 in the shuffle's four index bits.
MV_AVX2 inline __m256i factor16(__m256i c, __m256i vTable, __m256i vOne, __m256i vSpread,
                                __m256i vHighByte) {
    const __m256i vIndex = _mm256_max_epi16(_mm256_abs_epi16(c), vOne);
    return _mm256_shuffle_epi8(vTable,
                               _mm256_add_epi16(_mm256_mullo_epi16(vIndex, vSpread), vHighByte));
}

// Whether every magnitude kept in vLargest is at most 32766.
MV_AVX2 inline bool withinRange(__m256i vLargest, __m256i vOne, __m256i vTooLarge) {
    return _mm256_testz_si256(_mm256_adds_epu16(vLargest, vOne), vTooLarge) != 0;
}

struct Step16 {
    __m256i low, high; // factor * step, low and high 16 bits (unsigned)
};
MV_AVX2 inline Step16 factorTimesStep16(__m256i f, __m256i d) {
    return {_mm256_mullo_epi16(f, d), _mm256_mulhi_epu16(f, d)};
}
// Bits 8 to 23 of the product: the next step, wrapped to 16 bits.
MV_AVX2 inline __m256i shifted(Step16 s) {
    return _mm256_or_si256(_mm256_slli_epi16(s.high, 8), _mm256_srli_epi16(s.low, 8));
}

// Samples i to i + 7 of a PCM buffer of 16-bit or 8-bit samples as 16-bit
// values (pcmSample's).
template <bool f16Bit> MV_AVX2 inline __m128i eightSamples16(const uint8_t *hp, uint32_t i) {
    if constexpr (f16Bit)
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(hp + 2 * i));
    else
        return _mm_slli_epi16(_mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(
                                                reinterpret_cast<const __m128i *>(hp + i))),
                                            _mm_set1_epi16(128)),
                              8);
}

template <uint32_t nRegs, uint32_t kStride, bool f16Bit, bool fGood>
MV_AVX2 uint32_t narrowTrials(const uint8_t *hpBlock, const uint32_t aiFirst[4], uint32_t nFrames,
                              const int16_t aiSamp2[4], const int16_t aiSamp1[4],
                              const int32_t aiCoef[8][4], const int16_t aiFirstDelta[8][4],
                              uint64_t adwTotal[4][8], uint8_t *abCodes, bool fTryLoud) {
    const uint32_t nCoded = adpcmBlockCodeFrames(nFrames);
    if (nCoded > kMostCodeFrames) return 0;
    // A register's two streams' sample of a frame in one word, the first in
    // the low half: a stereo block's frames as they lie, two mono blocks'
    // samples interleaved; eight samples of the source at a time.
    alignas(32) uint32_t aiX[nRegs][kMostCodeFrames];
    for (uint32_t r = 0; r < nRegs; ++r) {
        const uint32_t iFirst0 = ADPCM_HEADER_FRAMES * kStride + aiFirst[2 * r];
        const uint32_t iFirst1 = ADPCM_HEADER_FRAMES * kStride + aiFirst[2 * r + 1];
        __m128i *pOut = reinterpret_cast<__m128i *>(aiX[r]);
        uint32_t j = 0;
        if constexpr (kStride == 2) {
            for (; j + 4 <= nCoded; j += 4)
                _mm_store_si128(pOut++, eightSamples16<f16Bit>(hpBlock, iFirst0 + 2 * j));
        } else {
            for (; j + 8 <= nCoded; j += 8) {
                const __m128i a = eightSamples16<f16Bit>(hpBlock, iFirst0 + j);
                const __m128i b = eightSamples16<f16Bit>(hpBlock, iFirst1 + j);
                _mm_store_si128(pOut++, _mm_unpacklo_epi16(a, b));
                _mm_store_si128(pOut++, _mm_unpackhi_epi16(a, b));
            }
        }
        for (; j < nCoded; ++j)
            aiX[r][j] = uint32_t(uint16_t(pcmSample(hpBlock, iFirst0 + j * kStride, f16Bit))) |
                        uint32_t(uint16_t(pcmSample(hpBlock, iFirst1 + j * kStride, f16Bit))) << 16;
    }

    // A register whose streams come near full scale somewhere, judged from
    // the samples and the second-order prediction 2 x[k-1] - x[k-2] and its
    // error (the reconstruction follows the samples closely), would most
    // likely leave the range on the way: it is left to the 32-bit kernel at
    // once. Saturating arithmetic keeps every estimate at or below 32767.
    if (!fTryLoud) {
        const __m256i vLimit = _mm256_set1_epi16(kLoud);
        const __m256i vMost = _mm256_set1_epi16(32767);
        uint32_t dwLoud = 0;
        for (uint32_t r = 0; r < nRegs; ++r) {
            __m256i vPeak = _mm256_setzero_si256();
            for (uint32_t j = 2; j + 8 <= nCoded; j += 8) {
                const __m256i *pAt = reinterpret_cast<const __m256i *>(aiX[r] + j);
                const __m256i x = _mm256_loadu_si256(pAt);
                const __m256i x1 =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(aiX[r] + j - 1));
                const __m256i x2 =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(aiX[r] + j - 2));
                const __m256i vPred = _mm256_subs_epi16(_mm256_adds_epi16(x1, x1), x2);
                vPeak = _mm256_max_epu16(
                    vPeak, _mm256_max_epu16(
                               _mm256_abs_epi16(x),
                               _mm256_max_epu16(_mm256_abs_epi16(vPred),
                                                _mm256_abs_epi16(_mm256_subs_epi16(x, vPred)))));
            }
            // Above the limit, 32768 (|-32768|) included.
            const __m256i vAbove = _mm256_cmpgt_epi16(_mm256_min_epu16(vPeak, vMost), vLimit);
            if (!_mm256_testz_si256(vAbove, vAbove)) dwLoud |= 4u << r;
        }
        if (dwLoud) return dwLoud;
    }

    // The halves of a register are its two streams. Their lanes' pairs as
    // the multiply-add takes them: lanes 0-3 of each half in vCoefLow, 4-7
    // in vCoefHigh.
    __m256i vCoefLow[nRegs], vCoefHigh[nRegs], vDelta[nRegs], vS1[nRegs], vS2[nRegs];
    for (uint32_t r = 0; r < nRegs; ++r) {
        alignas(32) int32_t aiPairs[2][8];
        for (uint32_t h = 0; h < 2; ++h)
            for (uint32_t k = 0; k < 4; ++k)
                for (uint32_t g = 0; g < 2; ++g)
                    aiPairs[g][4 * h + k] = aiCoef[k + 4 * g][2 * r + h];
        vCoefLow[r] = _mm256_load_si256(reinterpret_cast<const __m256i *>(aiPairs[0]));
        vCoefHigh[r] = _mm256_load_si256(reinterpret_cast<const __m256i *>(aiPairs[1]));
        alignas(32) int16_t aiLane[16];
        for (uint32_t i = 0; i < 8; ++i) {
            aiLane[i] = aiFirstDelta[i][2 * r];
            aiLane[8 + i] = aiFirstDelta[i][2 * r + 1];
        }
        vDelta[r] = _mm256_load_si256(reinterpret_cast<const __m256i *>(aiLane));
        vS1[r] =
            _mm256_setr_m128i(_mm_set1_epi16(aiSamp1[2 * r]), _mm_set1_epi16(aiSamp1[2 * r + 1]));
        vS2[r] =
            _mm256_setr_m128i(_mm_set1_epi16(aiSamp2[2 * r]), _mm_set1_epi16(aiSamp2[2 * r + 1]));
    }

    const __m256i vFactors = _mm256_setr_epi16(
        gaiP4[8], gaiP4[1], gaiP4[2], gaiP4[3], gaiP4[4], gaiP4[5], gaiP4[6], gaiP4[7], gaiP4[8],
        gaiP4[1], gaiP4[2], gaiP4[3], gaiP4[4], gaiP4[5], gaiP4[6], gaiP4[7]);
    // Spreads a frame's two samples over their halves.
    const __m256i vSamples = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 3,
                                              2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3);
    const __m256i vCodeOrder = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
    const __m256i vOne = _mm256_set1_epi16(1);
    const __m256i vSeven = _mm256_set1_epi16(7);
    const __m256i vEight = _mm256_set1_epi16(8);
    const __m256i vSixteen = _mm256_set1_epi16(16);
    const __m256i vSpread = _mm256_set1_epi16(0x0202);
    const __m256i vHighByte = _mm256_set1_epi16(0x0100);
    // Set in a magnitude past 32766 once one is added.
    const __m256i vTooLarge = _mm256_set1_epi16(int16_t(0x8000));

    // Error totals of lanes 0-3 ([r][0]) and 4-7 ([r][1]) of each half in
    // 32 bits; for the nearest code also the sums of the squares' high
    // halves, for the exact total as in the 32-bit kernel.
    __m256i vTotal[nRegs][2], vTotalHigh[nRegs][2], vLargest[nRegs];
    for (uint32_t r = 0; r < nRegs; ++r) {
        vTotal[r][0] = vTotal[r][1] = vTotalHigh[r][0] = vTotalHigh[r][1] = _mm256_setzero_si256();
        vLargest[r] = _mm256_setzero_si256();
    }

    __m256i vEven[nRegs] = {};
    for (uint32_t j = 0; j < nCoded; ++j) {
        __m256i x[nRegs], vPred[nRegs], vError[nRegs], q[nRegs];
        Step16 s[nRegs];
#pragma GCC unroll 2
        for (uint32_t r = 0; r < nRegs; ++r) {
            x[r] = _mm256_shuffle_epi8(_mm256_set1_epi32(int32_t(aiX[r][j])), vSamples);
            vPred[r] = _mm256_packs_epi32(
                _mm256_srai_epi32(
                    _mm256_madd_epi16(_mm256_unpacklo_epi16(vS1[r], vS2[r]), vCoefLow[r]), 8),
                _mm256_srai_epi32(
                    _mm256_madd_epi16(_mm256_unpackhi_epi16(vS1[r], vS2[r]), vCoefHigh[r]), 8));
            vError[r] = _mm256_subs_epi16(x[r], vPred[r]);
            __m256i a = _mm256_abs_epi16(vError[r]);
            if constexpr (fGood) a = _mm256_add_epi16(a, _mm256_srli_epi16(vDelta[r], 1));
            vLargest[r] =
                _mm256_max_epu16(vLargest[r], _mm256_max_epu16(a, _mm256_abs_epi16(vPred[r])));
            q[r] = _mm256_min_epi16(_mm256_sign_epi16(quotient16(a, vDelta[r], vEight), vError[r]),
                                    vSeven);
            s[r] = factorTimesStep16(factor16(q[r], vFactors, vOne, vSpread, vHighByte), vDelta[r]);
        }
#pragma GCC unroll 2
        for (uint32_t r = 0; r < nRegs; ++r) {
            const __m256i vSamp = _mm256_adds_epi16(vPred[r], _mm256_mullo_epi16(q[r], vDelta[r]));
            vS2[r] = vS1[r];
            vS1[r] = vSamp;
            vDelta[r] = _mm256_max_epi16(shifted(s[r]), vSixteen);

            const __m256i vDiff = _mm256_sub_epi16(vSamp, x[r]);
            const __m256i vLow = _mm256_mullo_epi16(vDiff, vDiff);
            const __m256i vHigh = _mm256_mulhi_epi16(vDiff, vDiff);
            const __m256i vSquare[2] = {_mm256_unpacklo_epi16(vLow, vHigh),
                                        _mm256_unpackhi_epi16(vLow, vHigh)};
            for (uint32_t g = 0; g < 2; ++g) {
                if constexpr (fGood) {
                    vTotal[r][g] = _mm256_add_epi32(vTotal[r][g], vSquare[g]);
                    vTotalHigh[r][g] =
                        _mm256_add_epi32(vTotalHigh[r][g], _mm256_srli_epi32(vSquare[g], 16));
                } else {
                    vTotal[r][g] = _mm256_add_epi32(vTotal[r][g], _mm256_srli_epi32(vSquare[g], 7));
                }
            }

            // The codes as bytes, two frames at a time, in the 32-bit
            // kernel's order (see codeOffset): packed, the halves of a frame
            // pair hold the dwords (frame, stream, lanes 0-3 / 4-7)
            // (0,0,lo) (0,0,hi) (1,0,lo) (1,0,hi) | (0,1,lo) (0,1,hi)
            // (1,1,lo) (1,1,hi), which one permutation puts in order.
            if (j % 2 == 0) {
                vEven[r] = q[r];
            } else {
                _mm256_store_si256(
                    reinterpret_cast<__m256i *>(abCodes + r * CODE_BUFFER_BYTES +
                                                codeOffset(2, j - 1, 0, 0)),
                    _mm256_permutevar8x32_epi32(_mm256_packs_epi16(vEven[r], q[r]), vCodeOrder));
            }
        }
        // A register that left the range ends the run: the caller runs its
        // streams on 32 bits and the others' again on their own.
        if ((j + 1) % kCheckEvery == 0 || j + 1 == nCoded) {
            uint32_t dwLeft = 0;
            for (uint32_t r = 0; r < nRegs; ++r)
                if (!withinRange(vLargest[r], vOne, vTooLarge)) dwLeft |= 4u << r;
            if (dwLeft) return dwLeft;
        }
    }
    if (nCoded % 2)
        for (uint32_t r = 0; r < nRegs; ++r)
            _mm256_store_si256(
                reinterpret_cast<__m256i *>(abCodes + r * CODE_BUFFER_BYTES +
                                            codeOffset(2, nCoded - 1, 0, 0)),
                _mm256_permutevar8x32_epi32(_mm256_packs_epi16(vEven[r], _mm256_setzero_si256()),
                                            vCodeOrder));

    for (uint32_t r = 0; r < nRegs; ++r) {
        alignas(32) uint32_t adwLow[2][8], adwHigh[2][8];
        for (uint32_t g = 0; g < 2; ++g) {
            _mm256_store_si256(reinterpret_cast<__m256i *>(adwLow[g]), vTotal[r][g]);
            _mm256_store_si256(reinterpret_cast<__m256i *>(adwHigh[g]), vTotalHigh[r][g]);
        }
        for (uint32_t m = 0; m < 2; ++m)
            for (uint32_t i = 0; i < 8; ++i) {
                const uint32_t dwLow = adwLow[i / 4][4 * m + i % 4];
                const uint32_t dwHigh = adwHigh[i / 4][4 * m + i % 4];
                adwTotal[2 * r + m][i] =
                    fGood ? (uint64_t(dwHigh) << 16) + uint32_t(dwLow - (dwHigh << 16)) : dwLow;
            }
    }
    return (1u << nRegs) - 1;
}

} // namespace

MV_AVX2 uint32_t adpcm_detail::narrowTrialsAvx2(
    const EncodeParams &p, const uint8_t *hpBlock, uint32_t kStride, const uint32_t aiFirst[4],
    bool fGood, uint32_t nFrames, const int16_t aiSamp2[4], const int16_t aiSamp1[4],
    const int32_t aiCoef[8][4], const int16_t aiFirstDelta[8][4], uint64_t adwTotal[4][8],
    uint8_t *abCodes, bool fTryLoud) {
    auto run = [&](auto f) {
        return f(hpBlock, aiFirst, nFrames, aiSamp2, aiSamp1, aiCoef, aiFirstDelta, adwTotal,
                 abCodes, fTryLoud);
    };
#define MV_NARROW(S)                                                                               \
    (p.f16Bit                                                                                      \
         ? (fGood ? run(narrowTrials<2, S, true, true>) : run(narrowTrials<2, S, true, false>))    \
         : (fGood ? run(narrowTrials<2, S, false, true>) : run(narrowTrials<2, S, false, false>)))
    if (kStride == 1) return MV_NARROW(1);
    if (kStride == 2) return MV_NARROW(2);
#undef MV_NARROW
    return 0;
}
