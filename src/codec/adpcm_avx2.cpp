// The AVX2 ADPCM encoders (the truncating quantiser of adpcmEncode4Bit and
// the nearest-code one of adpcmEncode4BitGood).
//
// The trial encodings of a channel are independent chains of the same
// arithmetic, so they run side by side: lane i of a 256-bit register carries
// trial i of a set of eight (for compat the seven pairs and a repeat of the
// first; for good see goodFirstSet and goodSecondSet, the second set run
// only where goodSecondSet asks for it). A stereo block keeps two such registers
// in flight at once, and so do two whole mono blocks of one call, so that
// neither chain waits on its own latency. Each trial's codes are kept, so
// once the pair with the least error is known its codes are simply packed;
// the final encoding pass would reproduce exactly those codes, so it is not
// run. Where a call holds two units of whole blocks (two stereo blocks, or
// two pairs of mono blocks), their trials first run in 16-bit lanes, twice
// as many to a register (adpcm_avx2_narrow.cpp); a unit whose signal comes so
// near full scale that 16 bits are no longer exact runs here instead.
//
// Every operation is the integer arithmetic of the plain encoders:
//  - the prediction s1 * c1 + s2 * c2 is one multiply-add of 16-bit pairs
//    (the state holds s1 in the low and s2 in the high half of each lane);
//  - the code |E| / step, truncated and limited to 8 below zero and to 7
//    above, comes from comparisons of |E| with multiples of the step (see
//    quotientUpTo), then takes E's sign. That is the truncating division
//    exactly, without a divide on the critical path; the nearest code does
//    the same with |E| + step / 2;
//  - code * step and factor * step are multiply-adds of 16-bit pairs too:
//    the step lies in 16..32767, so its lane's high half is zero;
//  - the adaptation factor is looked up once, by the code's magnitude.
//
// Every function here carries the avx2 target attribute (compile-time
// constants aside), the entry points that only pick a template too, so the
// file is reached only where haveAvx2() is true; and adpcm_avx2.h comes after
// every other include, so no inline code of those headers is compiled with
// AVX2 instructions that would then run on older processors.
#include <cstdint>
#include <cstring>

#include "codec/adpcm_impl.h"

#include "codec/adpcm_avx2.h"

using namespace adpcm_detail;

namespace {

// The step after code c from step d, before it is floored by 256, wrapped
// or held at 16: the factor by the code's magnitude times the step.
// vFactorByMagnitude holds the factor by max(|code|, 1) modulo 8 (see
// runTrials); vOne is 1 in every lane.
MV_AVX2 inline __m256i factorTimesStep(__m256i c, __m256i d, __m256i vFactorByMagnitude,
                                       __m256i vOne) {
    const __m256i vIndex = _mm256_max_epi32(_mm256_abs_epi32(c), vOne);
    const __m256i vFactor = _mm256_permutevar8x32_epi32(vFactorByMagnitude, vIndex);
    return _mm256_madd_epi16(vFactor, d);
}

// min(floor(a / d), 8) for a >= 0 and d in 16..32767, or min(floor(a / d), 7)
// in the lanes where vNoEight is -1 (0 elsewhere): one comparison with
// 4d picks the half of 0..7 and takes 4d off a in the upper one, three more
// place a within the half (a' = a or a - 4d, below 4d unless a >= 8d), and
// one with 8d lifts 7 to 8. Each mask is -1 where a (or a') lies below the
// multiple, so
//   q = 8 + [a < 8d] + 4 [a < 4d] + [a' < d] + [a' < 2d] + [a' < 3d]
// counted negatively: for a < 4d, 3 - #{k <= 3 : a < kd} = floor(a / d);
// for 4d <= a < 8d, 7 - #{k <= 3 : a - 4d < kd} = floor(a / d); for
// a >= 8d, 8, or 7 where vNoEight takes the place of [a < 8d]. The
// multiples hang on the step alone, off the chain from the state.
MV_AVX2 inline __m256i quotientUpTo(__m256i a, __m256i d1, __m256i vEight, __m256i vNoEight) {
    const __m256i d2 = _mm256_add_epi32(d1, d1);
    const __m256i d3 = _mm256_add_epi32(d2, d1);
    const __m256i d4 = _mm256_add_epi32(d2, d2);
    const __m256i d8 = _mm256_add_epi32(d4, d4);
    const __m256i vBelow4 = _mm256_cmpgt_epi32(d4, a);
    const __m256i vRest = _mm256_sub_epi32(a, _mm256_andnot_si256(vBelow4, d4));
    const __m256i vHigh =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_or_si256(_mm256_cmpgt_epi32(d8, a), vNoEight),
                                          _mm256_slli_epi32(vBelow4, 2)),
                         vEight);
    // Summed as a tree: two additions after the last comparisons, not three.
    return _mm256_add_epi32(
        _mm256_add_epi32(_mm256_cmpgt_epi32(d1, vRest), _mm256_cmpgt_epi32(d2, vRest)),
        _mm256_add_epi32(_mm256_cmpgt_epi32(d3, vRest), vHigh));
}

MV_AVX2 inline __m256i quotientUpTo8(__m256i a, __m256i d1, __m256i vEight) {
    return quotientUpTo(a, d1, vEight, _mm256_setzero_si256());
}

// The trials of nStreams streams at one frame: the decoder's state of every
// lane, its error totals, and the constants the step needs. The state holds
// s1 in the low and s2 in the high half of each lane; vLast is the last
// reconstruction saturated to 16 bits as packs leaves it (words 0-3 of each
// half).
template <uint32_t nStreams, bool fGood> struct Trials {
    __m256i vState[nStreams], vDelta[nStreams], vTotal[nStreams], vTotalLow[nStreams];
    __m256i vLast[nStreams];
    __m256i vCoef[nStreams], vFactorByMagnitude, vOne, vEight, vSixteen, vMax, vMin;

    // Codes frame x (one sample per stream) in every lane; leaves each
    // stream's codes in vCode.
    MV_AVX2 MV_INLINE void frame(const int32_t *x, __m256i vCode[nStreams]) {
        __m256i vX[nStreams], vPred[nStreams], vError[nStreams], vNewDelta[nStreams];
#pragma GCC unroll 2
        for (uint32_t m = 0; m < nStreams; ++m) {
            vX[m] = _mm256_set1_epi32(x[m]);
            // The step lies in 16..32767: its lane's high half is zero, so a
            // multiply-add of 16-bit pairs with it is an exact product of
            // its low half.
            const __m256i d1 = vDelta[m];
            vPred[m] = _mm256_srai_epi32(_mm256_madd_epi16(vState[m], vCoef[m]), 8);
            vError[m] = _mm256_sub_epi32(vX[m], vPred[m]);
            __m256i a = _mm256_abs_epi32(vError[m]);
            // Rounding to the nearest: |E| + floor(step / 2) reaches k * step
            // exactly when |E| / step rounds (halves up) to k or more.
            if constexpr (fGood) a = _mm256_add_epi32(a, _mm256_srli_epi32(d1, 1));
            // The code's magnitude: the quotient, limited to 8 below zero
            // and to 7 above (E = 0 gives 0 either way).
            const __m256i vMagnitude =
                quotientUpTo(a, d1, vEight, _mm256_cmpgt_epi32(vError[m], _mm256_setzero_si256()));
            vCode[m] = _mm256_sign_epi32(vMagnitude, vError[m]);
            const __m256i vProduct = _mm256_madd_epi16(
                _mm256_permutevar8x32_epi32(vFactorByMagnitude, _mm256_max_epi32(vMagnitude, vOne)),
                d1);
            if constexpr (fGood) {
                vNewDelta[m] = _mm256_srai_epi32(vProduct, 8);
            } else {
                // The step wraps at 16 bits, as the decoder's does: bits 8
                // to 23 of the product, sign-extended (the nearest quantiser
                // never lets it get that far).
                vNewDelta[m] = _mm256_srai_epi32(_mm256_slli_epi32(vProduct, 8), 16);
            }
        }
        if constexpr (fGood) {
            // A code that takes the next step past 32767 gives way to the
            // next one towards zero until the step fits, lane by lane, as
            // in the plain encoder; magnitude 3 always fits. Rare, so one
            // test of all streams' steps (bits 15 up: set in a step past
            // 32767, as the steps are below 2^17) serves the common case.
            __m256i vAny = vNewDelta[0];
            if constexpr (nStreams == 2) vAny = _mm256_or_si256(vAny, vNewDelta[1]);
            if (__builtin_expect(!_mm256_testz_si256(vAny, _mm256_set1_epi32(-32768)), 0)) {
#pragma GCC unroll 2
                for (uint32_t m = 0; m < nStreams; ++m) {
                    // The mask is -1 where the step is too large.
                    __m256i vPast = _mm256_cmpgt_epi32(vNewDelta[m], vMax);
                    while (!_mm256_testz_si256(vPast, vPast)) {
                        vCode[m] = _mm256_sign_epi32(
                            _mm256_add_epi32(_mm256_abs_epi32(vCode[m]), vPast), vError[m]);
                        vNewDelta[m] = _mm256_srai_epi32(
                            factorTimesStep(vCode[m], vDelta[m], vFactorByMagnitude, vOne), 8);
                        vPast = _mm256_cmpgt_epi32(vNewDelta[m], vMax);
                    }
                }
            }
        }
#pragma GCC unroll 2
        for (uint32_t m = 0; m < nStreams; ++m) {
            // The reconstruction S, saturated to 16 bits by packs; unpacked
            // with the last one it is the next state, s1 in the low half.
            // The two streams stay apart: packing both at once saves an
            // operation but makes each stream's chain wait on the other's.
            const __m256i vSamp =
                _mm256_add_epi32(vPred[m], _mm256_madd_epi16(vCode[m], vDelta[m]));
            const __m256i vPacked = _mm256_packs_epi32(vSamp, vSamp);
            vState[m] = _mm256_unpacklo_epi16(vPacked, vLast[m]);
            vLast[m] = vPacked;
            vDelta[m] = _mm256_max_epi32(vNewDelta[m], vSixteen);
            // S - x, S clamped as the plain encoder does (packs did the same
            // for the state). Two streams take it from the state, its s1
            // times 1 plus its s2 times 0: one operation and no constants.
            __m256i vClamped;
            if constexpr (nStreams == 2)
                vClamped = _mm256_madd_epi16(vState[m], vOne);
            else
                vClamped = _mm256_max_epi32(_mm256_min_epi32(vSamp, vMax), vMin);
            const __m256i vDiff = _mm256_sub_epi32(vClamped, vX[m]);
            // |S - x| is at most 65535, so its square fits 32 bits unsigned.
            const __m256i vSquare = _mm256_mullo_epi32(vDiff, vDiff);
            if constexpr (fGood) {
                // The exact sum: vTotal sums the squares' high 16 bits and
                // vTotalLow the squares modulo 2^32; see runTrials.
                vTotal[m] = _mm256_add_epi32(vTotal[m], _mm256_srli_epi32(vSquare, 16));
                vTotalLow[m] = _mm256_add_epi32(vTotalLow[m], vSquare);
            } else {
                vTotal[m] = _mm256_add_epi32(vTotal[m], _mm256_srli_epi32(vSquare, 7));
            }
        }
    }
};

// Four rows of codes (see codeOffset) as bytes, into one group.
MV_AVX2 MV_INLINE void storeCodes(uint8_t *hp, __m256i r0, __m256i r1, __m256i r2, __m256i r3) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(hp),
                       _mm256_packs_epi16(_mm256_packs_epi32(r0, r1), _mm256_packs_epi32(r2, r3)));
}

// Samples i to i + 7 of a PCM buffer of 16-bit or 8-bit samples as 32-bit
// values (pcmSample's).
template <bool f16Bit> MV_AVX2 MV_INLINE __m256i eightSamples(const uint8_t *hp, uint32_t i) {
    if constexpr (f16Bit)
        return _mm256_cvtepi16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(hp + 2 * i)));
    else
        return _mm256_slli_epi32(_mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(
                                                      reinterpret_cast<const __m128i *>(hp + i))),
                                                  _mm256_set1_epi32(128)),
                                 8);
}

// Runs the eight trials of every stream over frames 2 to nFrames - 1, lane
// i of stream m with the pair aiCoef[i][m] (see packedPair) from first step
// aiFirstDelta[i][m]; leaves each trial's error total in adwTotal and every
// lane's code in abCodes (see codeOffset). A stream is a channel of one
// block, or, for mono, one of two blocks coded side by side: frame k of
// stream m is sample k * kStride + aiFirst[m] of hpBlock. fGood picks the
// nearest-code quantiser and the exact squared error of
// adpcmEncode4BitGood; otherwise the truncating one.
template <uint32_t nStreams, uint32_t kStride, bool f16Bit, bool fGood>
MV_AVX2 void runTrials(const uint8_t *hpBlock, const uint32_t aiFirst[2], uint32_t nFrames,
                       const int16_t aiSamp2[2], const int16_t aiSamp1[2],
                       const int32_t aiCoef[8][2], const int16_t aiFirstDelta[8][2],
                       uint64_t adwTotal[2][8], uint8_t *abCodes) {
    // The samples of frames 2 on, widened once, eight at a time while eight
    // are left, in the order the frames take them: each is then one
    // broadcast from memory. As many as abCodes holds codes per lane.
    alignas(32) int32_t aiX[CODE_BUFFER_BYTES / 8];
    const uint32_t nCoded = adpcmBlockCodeFrames(nFrames);
    uint32_t j = 0;
    if constexpr (kStride == nStreams) {
        // The streams are a block's channels: the samples lie in order.
        const uint32_t iFirst = ADPCM_HEADER_FRAMES * kStride;
        for (; j + 8 <= nCoded * nStreams; j += 8)
            _mm256_store_si256(reinterpret_cast<__m256i *>(aiX + j),
                               eightSamples<f16Bit>(hpBlock, iFirst + j));
        j /= nStreams;
    } else {
        // Two mono blocks: their samples interleaved.
        const uint32_t iFirst0 = ADPCM_HEADER_FRAMES + aiFirst[0];
        const uint32_t iFirst1 = ADPCM_HEADER_FRAMES + aiFirst[1];
        for (; j + 8 <= nCoded; j += 8) {
            const __m256i a = eightSamples<f16Bit>(hpBlock, iFirst0 + j);
            const __m256i b = eightSamples<f16Bit>(hpBlock, iFirst1 + j);
            const __m256i lo = _mm256_unpacklo_epi32(a, b), hi = _mm256_unpackhi_epi32(a, b);
            _mm256_store_si256(reinterpret_cast<__m256i *>(aiX + 2 * j),
                               _mm256_permute2x128_si256(lo, hi, 0x20));
            _mm256_store_si256(reinterpret_cast<__m256i *>(aiX + 2 * j + 8),
                               _mm256_permute2x128_si256(lo, hi, 0x31));
        }
    }
    for (; j < nCoded; ++j)
        for (uint32_t m = 0; m < nStreams; ++m)
            aiX[j * nStreams + m] =
                pcmSample(hpBlock, (j + ADPCM_HEADER_FRAMES) * kStride + aiFirst[m], f16Bit);

    Trials<nStreams, fGood> t;
    alignas(32) int32_t aiLane[8];
    for (uint32_t m = 0; m < nStreams; ++m) {
        for (uint32_t i = 0; i < 8; ++i)
            aiLane[i] = aiCoef[i][m];
        t.vCoef[m] = _mm256_load_si256(reinterpret_cast<const __m256i *>(aiLane));
        t.vState[m] = _mm256_set1_epi32(
            int32_t(uint32_t(uint16_t(aiSamp1[m])) | uint32_t(uint16_t(aiSamp2[m])) << 16));
        for (uint32_t i = 0; i < 8; ++i)
            aiLane[i] = aiFirstDelta[i][m];
        t.vDelta[m] = _mm256_load_si256(reinterpret_cast<const __m256i *>(aiLane));
        t.vTotal[m] = _mm256_setzero_si256();
        t.vTotalLow[m] = _mm256_setzero_si256();
    }
    for (uint32_t m = 0; m < nStreams; ++m)
        t.vLast[m] = _mm256_set1_epi16(aiSamp1[m]);

    // The adaptation factor by max(|code|, 1) modulo 8: |code| 0 and 1 land
    // on 1, 2 to 7 on themselves and 8 on 0, so one 8-entry lookup serves
    // every code, -8 included.
    t.vFactorByMagnitude = _mm256_setr_epi32(gaiP4[8], gaiP4[1], gaiP4[2], gaiP4[3], gaiP4[4],
                                             gaiP4[5], gaiP4[6], gaiP4[7]);
    static_assert(gaiP4[15] == gaiP4[1] && gaiP4[14] == gaiP4[2] && gaiP4[13] == gaiP4[3] &&
                      gaiP4[12] == gaiP4[4] && gaiP4[11] == gaiP4[5] && gaiP4[10] == gaiP4[6] &&
                      gaiP4[9] == gaiP4[7] && gaiP4[0] == gaiP4[1],
                  "a factor depends on the code's magnitude alone");
    t.vOne = _mm256_set1_epi32(1);
    t.vEight = _mm256_set1_epi32(8);
    t.vSixteen = _mm256_set1_epi32(16);
    t.vMax = _mm256_set1_epi32(32767);
    t.vMin = _mm256_set1_epi32(-32768);

    // A group of codes at a time (4 / nStreams frames), then what is left,
    // its missing rows zero.
    constexpr uint32_t nGroup = 4 / nStreams;
    for (j = 0; j + nGroup <= nCoded; j += nGroup) {
        __m256i c[4];
#pragma GCC unroll 4
        for (uint32_t f = 0; f < nGroup; ++f)
            t.frame(aiX + (j + f) * nStreams, c + f * nStreams);
        storeCodes(abCodes + codeOffset(nStreams, j, 0, 0), c[0], c[1], c[2], c[3]);
    }
    if (j < nCoded) {
        __m256i c[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256()};
        for (uint32_t f = 0; j + f < nCoded; ++f) {
            __m256i vCode[nStreams];
            t.frame(aiX + (j + f) * nStreams, vCode);
            for (uint32_t m = 0; m < nStreams; ++m)
                c[f * nStreams + m] = vCode[m];
        }
        storeCodes(abCodes + codeOffset(nStreams, j, 0, 0), c[0], c[1], c[2], c[3]);
    }

    // With H the sum of the squares' high halves (below 2^32 for up to
    // 65537 frames) and L their sum modulo 2^32, the sum of their low halves
    // is L - 2^16 H modulo 2^32, as it stays below 2^32 too.
    alignas(32) uint32_t adwHigh[8], adwLow[8];
    for (uint32_t m = 0; m < nStreams; ++m) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(adwHigh), t.vTotal[m]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(adwLow), t.vTotalLow[m]);
        for (uint32_t i = 0; i < 8; ++i)
            adwTotal[m][i] =
                fGood ? (uint64_t(adwHigh[i]) << 16) + uint32_t(adwLow[i] - (adwHigh[i] << 16))
                      : adwHigh[i];
    }
}

// One sequence of codes at two to a byte, the earlier in the high nibble,
// 32 codes at a time, from the groups of abCodes (see codeOffset): each
// group holds nPerGroup (4 or 2) codes of the sequence, its code k at byte
// aiByte[k] of the group's dword aiDword[k]. One permutation of dwords
// brings a group's wanted dwords into each half, one shuffle of bytes picks
// its codes into the group's own place in the half (the first 16 /
// nPerGroup groups in the low half, the others in the high one), and one
// multiply-add of bytes joins each two nibbles. Returns the codes done, a
// multiple of 32; the caller packs the rest.
template <uint32_t nPerGroup>
MV_AVX2 uint32_t packCodes(const uint8_t *abCodes, uint32_t nCodes, const int32_t *aiDword,
                           const uint32_t *aiByte, uint8_t *hp) {
    constexpr uint32_t nHalf = 16 / nPerGroup; // groups per half
    alignas(32) int32_t aiIndex[8];
    for (uint32_t i = 0; i < 8; ++i)
        aiIndex[i] = aiDword[i % nPerGroup];
    const __m256i vDwords = _mm256_load_si256(reinterpret_cast<const __m256i *>(aiIndex));
    // Group g's picks are this pattern moved up by nPerGroup * g bytes.
    char ac[48];
    for (uint32_t i = 0; i < 48; ++i)
        ac[i] = char(0x80);
    for (uint32_t k = 0; k < nPerGroup; ++k)
        ac[16 + k] = char(4 * k + aiByte[k]);
    __m256i vPick[nHalf];
    for (uint32_t g = 0; g < nHalf; ++g)
        vPick[g] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(ac + 16 - nPerGroup * g)));
    const __m256i vNibble = _mm256_set1_epi8(15);
    const __m256i vJoin = _mm256_set1_epi16(16 | 1 << 8);
    uint32_t c = 0;
    for (; c + 32 <= nCodes; c += 32) {
        const __m256i *g = reinterpret_cast<const __m256i *>(abCodes + 32 * (c / nPerGroup));
        __m256i v = _mm256_setzero_si256();
        for (uint32_t i = 0; i < nHalf; ++i) {
            const __m256i vBoth = _mm256_blend_epi32(
                _mm256_permutevar8x32_epi32(_mm256_load_si256(g + i), vDwords),
                _mm256_permutevar8x32_epi32(_mm256_load_si256(g + i + nHalf), vDwords), 0xF0);
            v = _mm256_or_si256(v, _mm256_shuffle_epi8(vBoth, vPick[i]));
        }
        const __m256i vBytes = _mm256_maddubs_epi16(_mm256_and_si256(v, vNibble), vJoin);
        const __m256i vPacked = _mm256_packus_epi16(vBytes, vBytes);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(hp + c / 2),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(vPacked, 0x08)));
    }
    return c;
}

// A stereo block's nCoded bytes of codes: the left channel's lane
// iLeftLane in the high nibble, the right one's lane iRightLane in the low.
MV_AVX2 inline void packStereo(const uint8_t *abCodes, uint32_t nCoded, uint32_t iLeftLane,
                               uint32_t iRightLane, uint8_t *hp) {
    // A group: left and right of one frame, then of the next.
    const int32_t dL = int32_t(codeOffset(2, 0, 0, iLeftLane) / 4);
    const int32_t dR = int32_t(codeOffset(2, 0, 1, iRightLane) / 4);
    const int32_t aiDword[4] = {dL, dR, dL + 2, dR + 2};
    const uint32_t aiByte[4] = {iLeftLane % 4, iRightLane % 4, iLeftLane % 4, iRightLane % 4};
    const uint32_t iLeft = codeOffset(2, 0, 0, iLeftLane);
    const uint32_t iRight = codeOffset(2, 0, 1, iRightLane);
    for (uint32_t k = packCodes<4>(abCodes, 2 * nCoded, aiDword, aiByte, hp) / 2; k < nCoded; ++k) {
        const uint8_t *c = abCodes + codeOffset(2, k, 0, 0);
        hp[k] = uint8_t(c[iLeft] << 4 | (c[iRight] & 15));
    }
}

// A mono block's codes, stream iStream of nStreams, lane iLane: two to a
// byte, and an odd last code in a byte of its own, its low nibble zero.
template <uint32_t nStreams>
MV_AVX2 inline void packMono(const uint8_t *abCodes, uint32_t nCoded, uint32_t iStream,
                             uint32_t iLane, uint8_t *hp) {
    constexpr uint32_t nPerGroup = 4 / nStreams;
    int32_t aiDword[nPerGroup];
    uint32_t aiByte[nPerGroup];
    for (uint32_t k = 0; k < nPerGroup; ++k) {
        aiDword[k] = int32_t(codeOffset(nStreams, k, iStream, iLane) / 4);
        aiByte[k] = iLane % 4;
    }
    const uint8_t *c = abCodes + codeOffset(nStreams, 0, iStream, iLane);
    const uint32_t nPairs = nCoded / 2;
    for (uint32_t j = packCodes<nPerGroup>(abCodes, nCoded, aiDword, aiByte, hp) / 2; j < nPairs;
         ++j)
        hp[j] = uint8_t(c[codeOffset(nStreams, 2 * j, 0, 0)] << 4 |
                        (c[codeOffset(nStreams, 2 * j + 1, 0, 0)] & 15));
    if (nCoded % 2) hp[nPairs] = uint8_t(c[codeOffset(nStreams, 2 * nPairs, 0, 0)] << 4);
}

// A block's (or with fPair two mono blocks') first five frames, the sets
// of trials of its streams and their error totals: set 0 for every stream,
// and for the good encoder set 1 where goodSecondSet asks for it and set 2
// where goodThirdSet does.
struct BlockStart {
    int16_t aiSamples[5][2];
    TrialSet set[GOOD_SETS][2]; // [set][stream]
    bool afRan[GOOD_SETS][2];   // [set][stream]: whether the set counts
    bool afLoud[2];             // the good encoder's: the stream's block is loud (see loudBlock)
    uint64_t adwTotal[GOOD_SETS][2][8]; // [set][stream][lane]
};

// The compat encoder's trials: pair i from its estimate in lane i; lane 7
// repeats lane 0, so it is never kept and cannot change which kernel a
// block runs on.
MV_AVX2 inline void compatSet(const int16_t aiEstimate[ADPCM_NUM_COEF], TrialSet &set) {
    for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
        set.abPair[i] = uint8_t(i);
        set.aiDelta[i] = aiEstimate[i];
    }
    set.abPair[7] = 0;
    set.aiDelta[7] = aiEstimate[0];
}

// Set iSet of nStreams streams as the kernels take it, streams from iAt on.
template <uint32_t nLanesStreams>
MV_AVX2 inline void laneArrays(const EncodeParams &p, const BlockStart &b, uint32_t iSet,
                               uint32_t nStreams, uint32_t iAt, int32_t aiCoef[8][nLanesStreams],
                               int16_t aiDelta[8][nLanesStreams]) {
    for (uint32_t m = 0; m < nStreams; ++m)
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t iPair = b.set[iSet][m].abPair[i];
            aiCoef[i][iAt + m] = packedPair(p.aiCoef1[iPair], p.aiCoef2[iPair]);
            aiDelta[i][iAt + m] = b.set[iSet][m].aiDelta[i];
        }
}

// The first five frames of the block at hpBlock (those past its end read as
// 0) and its streams' first sets of trials.
template <uint32_t nChannels, bool fPair, bool f16Bit, bool fGood>
MV_AVX2 void startBlock(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames,
                        BlockStart &b) {
    constexpr uint32_t nStreams = fPair ? 2 : nChannels;
    const uint32_t aiFirst[2] = {0, fPair ? nFrames : 1};
    for (uint32_t k = 0; k < 5; ++k)
        for (uint32_t m = 0; m < nStreams; ++m)
            b.aiSamples[k][m] =
                int16_t(k < nFrames ? pcmSample(hpBlock, k * nChannels + aiFirst[m], f16Bit) : 0);
    for (uint32_t m = 0; m < nStreams; ++m) {
        int16_t aiEstimate[ADPCM_NUM_COEF];
        for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i)
            aiEstimate[i] = adpcmEncode4Bit_FirstDelta(
                p.aiCoef1[i], p.aiCoef2[i], b.aiSamples[0][m], b.aiSamples[1][m], b.aiSamples[2][m],
                b.aiSamples[3][m], b.aiSamples[4][m]);
        if constexpr (fGood)
            goodFirstSet(aiEstimate, b.set[0][m]);
        else
            compatSet(aiEstimate, b.set[0][m]);
    }
    if constexpr (fGood)
        for (uint32_t m = 0; m < nStreams; ++m)
            b.afLoud[m] =
                loudBlockAvx2(p, hpBlock + (fPair && m ? nFrames * p.cbSample : 0), nFrames);
}

// After the first set's totals: which streams the second set must run for
// (their set 1 filled; a stream that needs none repeats its set 0 so that
// its lanes stay as tame as they were). True where any does.
template <uint32_t nStreams> MV_AVX2 inline bool needSecondSet(uint32_t nFrames, BlockStart &b) {
    bool fAny = false;
    for (uint32_t m = 0; m < nStreams; ++m) {
        b.afRan[0][m] = true;
        b.afRan[1][m] = goodSecondSet(b.set[0][m], b.adwTotal[0][m], nFrames, b.set[1][m]);
        if (!b.afRan[1][m]) b.set[1][m] = b.set[0][m];
        fAny = fAny || b.afRan[1][m];
    }
    return fAny;
}

// The same for the third set, after the second.
template <uint32_t nStreams> MV_AVX2 inline bool needThirdSet(uint32_t nFrames, BlockStart &b) {
    bool fAny = false;
    for (uint32_t m = 0; m < nStreams; ++m) {
        const TrialSet aSets[2] = {b.set[0][m], b.set[1][m]};
        const uint64_t *const apTotal[GOOD_SETS] = {
            b.adwTotal[0][m], b.afRan[1][m] ? b.adwTotal[1][m] : nullptr, nullptr};
        b.afRan[2][m] = goodThirdSet(aSets, apTotal, nFrames, b.set[2][m]);
        if (!b.afRan[2][m]) b.set[2][m] = b.set[0][m];
        fAny = fAny || b.afRan[2][m];
    }
    return fAny;
}

// Runs set iSet of a unit's streams on the 32-bit kernel, its codes to
// abCodes.
template <uint32_t nChannels, bool fPair, bool f16Bit, bool fGood>
MV_AVX2 void runSet(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames, BlockStart &b,
                    uint32_t iSet, uint8_t *abCodes) {
    constexpr uint32_t nStreams = fPair ? 2 : nChannels;
    const uint32_t aiFirst[2] = {0, fPair ? nFrames : 1};
    int32_t aiCoef[8][2];
    int16_t aiDelta[8][2];
    laneArrays<2>(p, b, iSet, nStreams, 0, aiCoef, aiDelta);
    runTrials<nStreams, nChannels, f16Bit, fGood>(hpBlock, aiFirst, nFrames, b.aiSamples[0],
                                                  b.aiSamples[1], aiCoef, aiDelta, b.adwTotal[iSet],
                                                  abCodes);
}

// In codes kept for two streams (see codeOffset), stream iStream's rows of
// abFrom over those of abInto: the rows of stream m are the dwords of a
// group at m, m + 2, m + 4 and m + 6.
MV_AVX2 inline void takeStream(uint8_t *abInto, const uint8_t *abFrom, uint32_t nCoded,
                               uint32_t iStream) {
    for (uint32_t g = 0; g < (nCoded + 1) / 2; ++g) {
        __m256i *pInto = reinterpret_cast<__m256i *>(abInto) + g;
        const __m256i vFrom = _mm256_load_si256(reinterpret_cast<const __m256i *>(abFrom) + g);
        const __m256i vInto = _mm256_load_si256(pInto);
        _mm256_store_si256(pInto, iStream ? _mm256_blend_epi32(vInto, vFrom, 0xAA)
                                          : _mm256_blend_epi32(vInto, vFrom, 0x55));
    }
}

// Writes the block (with fPair: the two blocks) whose trials ran: the trial
// kept per stream, its header and its codes, kept for set s in apSet[s]
// (apSet[0] being abCodes). Returns the bytes written.
template <uint32_t nChannels, bool fPair, bool fGood>
MV_AVX2 uint32_t finishBlock(const EncodeParams &p, uint32_t nFrames, BlockStart &b,
                             uint8_t *abCodes, const uint8_t *const apSet[GOOD_SETS],
                             uint8_t *hpDst) {
    constexpr uint32_t nStreams = fPair ? 2 : nChannels;
    BlockHeader header;
    uint32_t aiLane[2], aiSet[2] = {0, 0};
    for (uint32_t m = 0; m < nStreams; ++m) {
        uint32_t iKept = 0;
        if constexpr (fGood) {
            uint64_t *apTotal[GOOD_SETS];
            for (uint32_t s = 0; s < GOOD_SETS; ++s)
                apTotal[s] = s == 0 || b.afRan[s][m] ? b.adwTotal[s][m] : nullptr;
            // On a loud block, how far the decoders that round toward zero
            // drift along a trial's kept codes.
            auto drift = [&](uint32_t iSet, uint32_t iLane) {
                const uint8_t *abSet = apSet[iSet];
                const TrialSet &set = b.set[iSet][m];
                const uint32_t i = set.abPair[iLane];
                DriftMeter meter(p.aiCoef1[i], p.aiCoef2[i], set.aiDelta[iLane], b.aiSamples[1][m],
                                 b.aiSamples[0][m]);
                for (uint32_t k = 0; k < adpcmBlockCodeFrames(nFrames); ++k)
                    meter.take(int8_t(abSet[codeOffset(nStreams, k, m, iLane)]));
                return meter.most;
            };
            const TrialSet aSets[GOOD_SETS] = {b.set[0][m], b.set[1][m], b.set[2][m]};
            iKept =
                b.afLoud[m] ? goodChoiceUndrifted(aSets, p, apTotal, drift) : goodChoice(apTotal);
        } else {
            for (uint32_t i = 1; i < ADPCM_NUM_COEF; ++i)
                if (b.adwTotal[0][m][i] < b.adwTotal[0][m][iKept]) iKept = i;
        }
        const TrialSet &set = b.set[iKept / 8][m];
        aiLane[m] = iKept % 8;
        aiSet[m] = iKept / 8;
        header.abPredictor[m] = set.abPair[iKept % 8];
        header.aiDelta[m] = set.aiDelta[iKept % 8];
        header.aiSamp1[m] = b.aiSamples[1][m];
        header.aiSamp2[m] = b.aiSamples[0][m];
    }

    const uint32_t nCoded = adpcmBlockCodeFrames(nFrames);
    // The codes from one buffer: the set every stream kept from, or set 0's
    // with the rows of the streams that kept another set taken from it.
    const uint8_t *abKept = abCodes;
    if (aiSet[0] == aiSet[nStreams - 1]) {
        abKept = apSet[aiSet[0]];
    } else {
        for (uint32_t m = 0; m < nStreams; ++m)
            if (aiSet[m]) takeStream(abCodes, apSet[aiSet[m]], nCoded, m);
    }
    const uint32_t cbBlock = adpcmBlockBytes(nFrames, nChannels);
    if constexpr (nChannels == 2) {
        writeBlockHeader(hpDst, 2, header);
        uint8_t *hp = hpDst + adpcmHeaderBytes(2);
        packStereo(abKept, nCoded, aiLane[0], aiLane[1], hp);
        return cbBlock;
    } else {
        for (uint32_t m = 0; m < nStreams; ++m) {
            BlockHeader one;
            one.abPredictor[0] = header.abPredictor[m];
            one.aiDelta[0] = header.aiDelta[m];
            one.aiSamp1[0] = header.aiSamp1[m];
            one.aiSamp2[0] = header.aiSamp2[m];
            uint8_t *hpOut = hpDst + m * cbBlock;
            writeBlockHeader(hpOut, 1, one);
            uint8_t *hp = hpOut + adpcmHeaderBytes(1);
            packMono<nStreams>(abKept, nCoded, m, aiLane[m], hp);
        }
        return nStreams * cbBlock;
    }
}

// Codes one block of nFrames frames, or with fPair (mono only) two
// consecutive blocks of nFrames frames each, side by side in the lanes as a
// stereo block's channels are; returns the bytes written. abCodes holds
// CODE_BUFFER_BYTES, and for the good encoder GOOD_SETS times that.
template <uint32_t nChannels, bool fPair, bool f16Bit, bool fGood>
MV_AVX2 uint32_t encodeBlock(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames,
                             uint8_t *hpDst, uint8_t *abCodes) {
    static_assert(!fPair || nChannels == 1, "only mono blocks are paired");
    constexpr uint32_t nStreams = fPair ? 2 : nChannels;
    BlockStart b{};
    startBlock<nChannels, fPair, f16Bit, fGood>(p, hpBlock, nFrames, b);
    runSet<nChannels, fPair, f16Bit, fGood>(p, hpBlock, nFrames, b, 0, abCodes);
    const uint8_t *apSet[GOOD_SETS] = {abCodes, abCodes, abCodes};
    if constexpr (fGood) {
        for (uint32_t s = 1; s < GOOD_SETS; ++s)
            apSet[s] = abCodes + s * CODE_BUFFER_BYTES;
        if (needSecondSet<nStreams>(nFrames, b))
            runSet<nChannels, fPair, f16Bit, fGood>(p, hpBlock, nFrames, b, 1,
                                                    abCodes + CODE_BUFFER_BYTES);
        if (needThirdSet<nStreams>(nFrames, b))
            runSet<nChannels, fPair, f16Bit, fGood>(p, hpBlock, nFrames, b, 2,
                                                    abCodes + 2 * CODE_BUFFER_BYTES);
    }
    return finishBlock<nChannels, fPair, fGood>(p, nFrames, b, abCodes, apSet, hpDst);
}

// Codes two units of whole blocks, one after the other: two stereo blocks,
// or two pairs of mono blocks. Their trials run in 16-bit lanes, both units
// at once; where a unit leaves the range where 16 bits are exact, both run
// on 32 bits instead. The good encoder's second sets run the same way where both
// units need one, and on 32 bits for a unit that alone does; its third sets
// on 32 bits. abCodes holds 2 * CODE_BUFFER_BYTES, and for the good encoder
// three times that. Returns the bytes written.
template <uint32_t nChannels, bool f16Bit, bool fGood>
MV_AVX2 uint32_t encodeTwoUnits(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames,
                                uint8_t *hpDst, uint8_t *abCodes) {
    constexpr bool fPair = nChannels == 1;
    const uint32_t nUnitSamples = 2 * nFrames; // two channels or two blocks
    const uint32_t aiFirst[2] = {0, fPair ? nFrames : 1};
    auto unitAt = [&](uint32_t u) { return hpBlock + size_t(u) * nUnitSamples * (f16Bit ? 2 : 1); };
    BlockStart b[2]{};
    uint32_t aiFirst4[4];
    int16_t aiSamp2[4], aiSamp1[4];
    for (uint32_t u = 0; u < 2; ++u) {
        startBlock<nChannels, fPair, f16Bit, fGood>(p, unitAt(u), nFrames, b[u]);
        for (uint32_t m = 0; m < 2; ++m) {
            aiFirst4[2 * u + m] = u * nUnitSamples + aiFirst[m];
            aiSamp2[2 * u + m] = b[u].aiSamples[0][m];
            aiSamp1[2 * u + m] = b[u].aiSamples[1][m];
        }
    }
    // Set iSet of both units, into abSet (a unit's codes CODE_BUFFER_BYTES
    // after the other's): in 16 bits, and on 32 for a unit that leaves them.
    auto runBoth = [&](uint32_t iSet, uint8_t *abSet) {
        int32_t aiCoef[8][4];
        int16_t aiDelta[8][4];
        for (uint32_t u = 0; u < 2; ++u)
            laneArrays<4>(p, b[u], iSet, 2, 2 * u, aiCoef, aiDelta);
        uint64_t adwTotal[4][8];
        const uint32_t dwDone =
            narrowTrialsAvx2(p, hpBlock, nChannels, aiFirst4, fGood, nFrames, aiSamp2, aiSamp1,
                             aiCoef, aiDelta, adwTotal, abSet);
        for (uint32_t u = 0; u < 2; ++u) {
            if (dwDone & (1u << u)) {
                for (uint32_t m = 0; m < 2; ++m)
                    for (uint32_t i = 0; i < 8; ++i)
                        b[u].adwTotal[iSet][m][i] = adwTotal[2 * u + m][i];
            } else {
                runSet<nChannels, fPair, f16Bit, fGood>(p, unitAt(u), nFrames, b[u], iSet,
                                                        abSet + u * CODE_BUFFER_BYTES);
            }
        }
    };
    runBoth(0, abCodes);
    // Set s of both units at abCodes + 2 s CODE_BUFFER_BYTES.
    auto setCodes = [&](uint32_t s, uint32_t u) {
        return abCodes + (fGood ? 2 * s + u : u) * CODE_BUFFER_BYTES;
    };
    if constexpr (fGood) {
        const bool afNeed[2] = {needSecondSet<2>(nFrames, b[0]), needSecondSet<2>(nFrames, b[1])};
        if (afNeed[0] && afNeed[1]) {
            runBoth(1, setCodes(1, 0));
        } else {
            for (uint32_t u = 0; u < 2; ++u)
                if (afNeed[u])
                    runSet<nChannels, fPair, f16Bit, fGood>(p, unitAt(u), nFrames, b[u], 1,
                                                            setCodes(1, u));
        }
        // The third set, seldom needed, on 32 bits.
        for (uint32_t u = 0; u < 2; ++u)
            if (needThirdSet<2>(nFrames, b[u]))
                runSet<nChannels, fPair, f16Bit, fGood>(p, unitAt(u), nFrames, b[u], 2,
                                                        setCodes(2, u));
    }
    uint32_t cb = 0;
    for (uint32_t u = 0; u < 2; ++u) {
        const uint8_t *apSet[GOOD_SETS] = {setCodes(0, u), setCodes(1, u), setCodes(2, u)};
        cb += finishBlock<nChannels, fPair, fGood>(p, nFrames, b[u], setCodes(0, u), apSet,
                                                   hpDst + cb);
    }
    return cb;
}

template <uint32_t nChannels, bool f16Bit, bool fGood>
MV_AVX2 uint32_t encodeAll(const EncodeParams &p, const waveformat_extended_tag *lpwfPCM,
                           const uint8_t *hpSrc, const waveformat_extended_tag *lpwfADPCM,
                           uint8_t *hpDst, uint32_t dwSrcLen) {
    // The kept codes of two units, and for the good encoder of their second
    // and third sets too.
    alignas(32) uint8_t abCodes[(fGood ? 2 * GOOD_SETS : 2) * CODE_BUFFER_BYTES];
    uint32_t dwInputPos = 0;
    uint32_t dwTotalConverted = 0;
    while (dwInputPos < dwSrcLen) {
        const uint32_t nAvailable = (dwSrcLen - dwInputPos) / p.cbSample;
        const uint32_t nFrames = nAvailable < p.wSamplesPerBlock ? nAvailable : p.wSamplesPerBlock;
        if (nFrames == 0) break;
        const uint32_t cbBlock = nFrames * p.cbSample;
        const uint32_t cbCodes = adpcmBlockCodeFrames(nFrames) * 8;
        // A good block that ends in silence after sound weighs fewer frames
        // than it codes: the plain encoder's, as on every processor.
        auto endsInSilence = [&](uint32_t iBlock) {
            const uint8_t *hp = hpSrc + dwInputPos + iBlock * cbBlock;
            return fGood && goodWeighedFrames(p, hp, nFrames) < nFrames;
        };
        if (endsInSilence(0)) {
            dwTotalConverted += encodePlainGood(lpwfPCM, hpSrc + dwInputPos, lpwfADPCM,
                                                hpDst + dwTotalConverted, cbBlock);
            dwInputPos += cbBlock;
            continue;
        }
        // Blocks of a unit: a stereo block, or a pair of mono blocks.
        constexpr uint32_t nUnitBlocks = 2 / nChannels;
        auto restSound = [&](uint32_t nBlocks) {
            for (uint32_t i = 1; i < nBlocks; ++i)
                if (endsInSilence(i)) return false;
            return true;
        };
        if (nFrames == p.wSamplesPerBlock && 2 * cbCodes <= CODE_BUFFER_BYTES &&
            dwSrcLen - dwInputPos >= 2 * nUnitBlocks * cbBlock && restSound(2 * nUnitBlocks)) {
            // Two whole units: their trials in 16-bit lanes, side by side.
            dwTotalConverted += encodeTwoUnits<nChannels, f16Bit, fGood>(
                p, hpSrc + dwInputPos, nFrames, hpDst + dwTotalConverted, abCodes);
            dwInputPos += (2 * nUnitBlocks - 1) * cbBlock;
        } else if (cbCodes * nChannels > CODE_BUFFER_BYTES) {
            dwTotalConverted += (fGood ? encodePlainGood : encodePlain)(
                lpwfPCM, hpSrc + dwInputPos, lpwfADPCM, hpDst + dwTotalConverted, cbBlock);
        } else if (nChannels == 1 && dwSrcLen - dwInputPos >= 2 * cbBlock &&
                   nFrames == p.wSamplesPerBlock && 2 * cbCodes <= CODE_BUFFER_BYTES &&
                   restSound(2)) {
            // Two whole mono blocks: their chains run side by side, so
            // neither waits on the latency of its own.
            dwTotalConverted += encodeBlock<nChannels, nChannels == 1, f16Bit, fGood>(
                p, hpSrc + dwInputPos, nFrames, hpDst + dwTotalConverted, abCodes);
            dwInputPos += cbBlock;
        } else {
            dwTotalConverted += encodeBlock<nChannels, false, f16Bit, fGood>(
                p, hpSrc + dwInputPos, nFrames, hpDst + dwTotalConverted, abCodes);
        }
        dwInputPos += cbBlock;
    }
    return dwTotalConverted;
}

template <uint32_t nChannels, bool f16Bit, bool fGood>
MV_AVX2 void trialsOf(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames,
                      int8_t *aiCodes, uint64_t adwTotal[2][7]) {
    alignas(32) uint8_t abCodes[CODE_BUFFER_BYTES];
    // The seven pairs from their estimates, as the compat encoder runs them.
    BlockStart b{};
    startBlock<nChannels, false, f16Bit, false>(p, hpBlock, nFrames, b);
    runSet<nChannels, false, f16Bit, fGood>(p, hpBlock, nFrames, b, 0, abCodes);
    for (uint32_t m = 0; m < nChannels; ++m)
        for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
            adwTotal[m][i] = b.adwTotal[0][m][i];
            for (uint32_t k = ADPCM_HEADER_FRAMES; k < nFrames; ++k)
                aiCodes[((k - 2) * 2 + m) * 7 + i] =
                    int8_t(abCodes[codeOffset(nChannels, k - 2, m, i)]);
        }
}

} // namespace

MV_AVX2 void adpcm_detail::packStereoAvx2(const int8_t *aiCodes, uint32_t nCoded,
                                          uint32_t iLeftLane, uint32_t iRightLane, uint8_t *hp) {
    alignas(32) uint8_t abCodes[CODE_BUFFER_BYTES];
    for (uint32_t k = 0; k < nCoded; ++k)
        for (uint32_t m = 0; m < 2; ++m)
            for (uint32_t i = 0; i < 8; ++i)
                abCodes[codeOffset(2, k, m, i)] = uint8_t(aiCodes[(k * 2 + m) * 8 + i]);
    packStereo(abCodes, nCoded, iLeftLane, iRightLane, hp);
}

MV_AVX2 void adpcm_detail::packMonoAvx2(const int8_t *aiCodes, uint32_t nStreams, uint32_t nCoded,
                                        uint32_t iStream, uint32_t iLane, uint8_t *hp) {
    alignas(32) uint8_t abCodes[CODE_BUFFER_BYTES];
    for (uint32_t k = 0; k < nCoded; ++k)
        for (uint32_t m = 0; m < nStreams; ++m)
            for (uint32_t i = 0; i < 8; ++i)
                abCodes[codeOffset(nStreams, k, m, i)] =
                    uint8_t(aiCodes[(k * nStreams + m) * 8 + i]);
    if (nStreams == 1)
        packMono<1>(abCodes, nCoded, iStream, iLane, hp);
    else
        packMono<2>(abCodes, nCoded, iStream, iLane, hp);
}

MV_AVX2 void adpcm_detail::trialsAvx2(const EncodeParams &p, const uint8_t *hpBlock,
                                      uint32_t nFrames, bool fGood, int8_t *aiCodes,
                                      uint64_t adwTotal[2][7]) {
    auto run = [&](auto f) { f(p, hpBlock, nFrames, aiCodes, adwTotal); };
    if (p.nChannels == 2) {
        if (p.f16Bit)
            fGood ? run(trialsOf<2, true, true>) : run(trialsOf<2, true, false>);
        else
            fGood ? run(trialsOf<2, false, true>) : run(trialsOf<2, false, false>);
    } else {
        if (p.f16Bit)
            fGood ? run(trialsOf<1, true, true>) : run(trialsOf<1, true, false>);
        else
            fGood ? run(trialsOf<1, false, true>) : run(trialsOf<1, false, false>);
    }
}

MV_AVX2 bool adpcm_detail::loudBlockAvx2(const EncodeParams &p, const uint8_t *hpBlock,
                                         uint32_t nFrames) {
    // The samples' magnitudes, -32768 as 32768 (unsigned), folded by
    // maxima; 8-bit samples as their distance from 128, to be scaled by
    // 256.
    const uint32_t n = nFrames * p.nChannels;
    uint32_t i = 0, most = 0;
    __m256i v = _mm256_setzero_si256();
    if (p.f16Bit) {
        for (; i + 16 <= n; i += 16)
            v = _mm256_max_epu16(v, _mm256_abs_epi16(_mm256_loadu_si256(
                                        reinterpret_cast<const __m256i *>(hpBlock + 2 * i))));
        v = _mm256_max_epu16(v, _mm256_srli_epi32(v, 16));
    } else {
        for (; i + 32 <= n; i += 32)
            v = _mm256_max_epu8(
                v, _mm256_abs_epi8(_mm256_sub_epi8(
                       _mm256_loadu_si256(reinterpret_cast<const __m256i *>(hpBlock + i)),
                       _mm256_set1_epi8(-128))));
        v = _mm256_max_epu8(v, _mm256_srli_epi32(v, 8));
        v = _mm256_slli_epi32(_mm256_max_epu8(v, _mm256_srli_epi32(v, 16)), 8);
    }
    alignas(32) uint32_t a[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(a), v);
    for (uint32_t k = 0; k < 8; ++k)
        most = (a[k] & 0xFFFF) > most ? a[k] & 0xFFFF : most;
    for (; i < n; ++i) {
        const int32_t x = pcmSample(hpBlock, i, p.f16Bit);
        const uint32_t m = uint32_t(x < 0 ? -x : x);
        most = m > most ? m : most;
    }
    return most >= uint32_t(DRIFT_LOUD);
}

MV_AVX2 void adpcm_detail::quotientsAvx2(const int32_t *a, const int32_t *d, int32_t *q,
                                         uint32_t n) {
    const __m256i vEight = _mm256_set1_epi32(8);
    for (uint32_t i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_si256(
            reinterpret_cast<__m256i *>(q + i),
            quotientUpTo8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i)), vEight));
}

namespace {
template <bool fGood>
MV_AVX2 uint32_t encodeAvx2With(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                                const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                                uint32_t dwSrcLen) {
    EncodeParams p;
    if (!encodeParams(lpwfPCM, lpwfADPCM, p)) return 0;
    if (p.nChannels == 2)
        return p.f16Bit ? encodeAll<2, true, fGood>(p, lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen)
                        : encodeAll<2, false, fGood>(p, lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
    return p.f16Bit ? encodeAll<1, true, fGood>(p, lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen)
                    : encodeAll<1, false, fGood>(p, lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}
} // namespace

MV_AVX2 uint32_t adpcm_detail::encodeAvx2(const waveformat_extended_tag *lpwfPCM,
                                          const uint8_t *hpSrc,
                                          const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                                          uint32_t dwSrcLen) {
    return encodeAvx2With<false>(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}

MV_AVX2 uint32_t adpcm_detail::encodeAvx2Good(const waveformat_extended_tag *lpwfPCM,
                                              const uint8_t *hpSrc,
                                              const waveformat_extended_tag *lpwfADPCM,
                                              uint8_t *hpDst, uint32_t dwSrcLen) {
    return encodeAvx2With<true>(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}
