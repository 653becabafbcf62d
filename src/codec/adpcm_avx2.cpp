// The AVX2 ADPCM encoders (the truncating quantiser of adpcmEncode4Bit and
// the nearest-code one of adpcmEncode4BitGood).
//
// The seven trial encodings of a channel are independent chains of the same
// arithmetic, so they run side by side: lane i of a 256-bit register carries
// pair i (lane 7 is an idle filler). A stereo block keeps two such registers
// in flight at once, and so do two whole mono blocks of one call, so that
// neither chain waits on its own latency. Each trial's codes are kept, so
// once the pair with the least error is known its codes are simply packed;
// the final encoding pass would reproduce exactly those codes, so it is not
// run.
//
// Every operation is the integer arithmetic of the plain encoders:
//  - the prediction s1 * c1 + s2 * c2 is one multiply-add of 16-bit pairs
//    (the state holds s1 in the low and s2 in the high half of each lane);
//  - the code |E| / step, truncated and limited to 8, comes from comparisons
//    of |E| with multiples of the step (see quotientUpTo8), then takes E's
//    sign and is limited to 7 above. That is the truncating division
//    exactly, without a divide on the critical path; the nearest code does
//    the same with |E| + step / 2;
//  - code * step and factor * step are multiply-adds of 16-bit pairs too:
//    the step lies in 16..32767, so its lane's high half is zero;
//  - the adaptation factor is looked up once, by the code's magnitude.
//
// Only functions carrying the avx2 target attribute live in this file, and it
// includes nothing that defines inline code after the attribute is in use, so
// no AVX2 instruction leaks into code that runs on older processors.
#include <cstdint>
#include <cstring>

#include "codec/adpcm_impl.h"

#include <immintrin.h>

using namespace adpcm_detail;

#define MV_AVX2 __attribute__((target("avx2")))

namespace {

// Room for the kept codes of one block: 8 bytes (one per lane) per channel
// and frame. Blocks of the headers built here need at most 2034 x 16 bytes;
// a longer block is left to the plain encoder.
constexpr uint32_t CODE_BUFFER_BYTES = 32768;

// Byte offset of lane i's code within a frame's kept codes.
constexpr uint32_t laneOffset(uint32_t nChannels, uint32_t iChannel, uint32_t iLane) {
    return nChannels == 1 ? iLane : (iLane & 3) + (iLane >> 2) * 8 + iChannel * 4;
}

// Every lane's code of a and of b as a byte: lo holds lanes 0-3 of a, then
// lanes 0-3 of b; hi the same for lanes 4-7 (each half twice over).
struct CodeBytes {
    __m128i lo, hi;
};
MV_AVX2 inline CodeBytes codeBytes(__m256i a, __m256i b) {
    const __m256i w = _mm256_packs_epi32(a, b);
    const __m256i v = _mm256_packs_epi16(w, w);
    return {_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)};
}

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

// min(floor(a / d), 8) for a >= 0 and d in 16..32767: one comparison with
// 4d picks the half of 0..7 and takes 4d off a in the upper one, three more
// place a within the half (a' = a or a - 4d, below 4d unless a >= 8d), and
// one with 8d lifts 7 to 8. Each mask is -1 where a (or a') lies below the
// multiple, so
//   q = 8 + [a < 8d] + 4 [a < 4d] + [a' < d] + [a' < 2d] + [a' < 3d]
// counted negatively: for a < 4d, 3 - #{k <= 3 : a < kd} = floor(a / d);
// for 4d <= a < 8d, 7 - #{k <= 3 : a - 4d < kd} = floor(a / d); for
// a >= 8d, 8. The multiples hang on the step alone, off the chain from the
// state.
MV_AVX2 inline __m256i quotientUpTo8(__m256i a, __m256i d1, __m256i vEight) {
    const __m256i d2 = _mm256_add_epi32(d1, d1);
    const __m256i d3 = _mm256_add_epi32(d2, d1);
    const __m256i d4 = _mm256_add_epi32(d2, d2);
    const __m256i d8 = _mm256_add_epi32(d4, d4);
    const __m256i vBelow4 = _mm256_cmpgt_epi32(d4, a);
    const __m256i vRest = _mm256_sub_epi32(a, _mm256_andnot_si256(vBelow4, d4));
    const __m256i vHigh = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_cmpgt_epi32(d8, a), _mm256_slli_epi32(vBelow4, 2)), vEight);
    const __m256i vLow = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_cmpgt_epi32(d1, vRest), _mm256_cmpgt_epi32(d2, vRest)),
        _mm256_cmpgt_epi32(d3, vRest));
    return _mm256_add_epi32(vHigh, vLow);
}

// Runs the seven trials of every stream over frames 2 to nFrames - 1;
// leaves each trial's error total in adwTotal and, per frame, every lane's
// code in abCodes. A stream is a channel of one block, or, for mono, one of
// two blocks coded side by side: frame k of stream m is sample
// k * kStride + aiFirst[m] of hpBlock. fGood picks the nearest-code
// quantiser and the exact squared error of adpcmEncode4BitGood; otherwise
// the truncating one.
template <uint32_t nChannels, uint32_t kStride, bool f16Bit, bool fGood>
MV_AVX2 void runTrials(const EncodeParams &p, const uint8_t *hpBlock, const uint32_t aiFirst[2],
                       uint32_t nFrames, const int16_t aiSamp2[2], const int16_t aiSamp1[2],
                       const int16_t aiFirstDelta[8][2], uint64_t adwTotal[2][8],
                       uint8_t *abCodes) {
    // The samples of frames 2 on, widened once, frame by frame: each is then
    // one broadcast from memory. As many as abCodes holds codes per lane.
    alignas(32) int32_t aiX[CODE_BUFFER_BYTES / 8];
    const uint32_t nCoded = adpcmBlockCodeFrames(nFrames);
    for (uint32_t j = 0; j < nCoded; ++j)
        for (uint32_t m = 0; m < nChannels; ++m)
            aiX[j * nChannels + m] =
                pcmSample(hpBlock, (j + ADPCM_HEADER_FRAMES) * kStride + aiFirst[m], f16Bit);

    alignas(32) int32_t aiLane[8];
    for (uint32_t i = 0; i < 8; ++i)
        aiLane[i] =
            i < ADPCM_NUM_COEF
                ? int32_t(uint32_t(uint16_t(p.aiCoef1[i])) | uint32_t(uint16_t(p.aiCoef2[i])) << 16)
                : 0;
    const __m256i vCoef = _mm256_load_si256(reinterpret_cast<const __m256i *>(aiLane));
    // Per stream: the decoder's state (s1 in the low, s2 in the high half of
    // each lane), the last reconstruction saturated to 16 bits as packs
    // leaves it (words 0-3 of each half), the step, and the error totals.
    __m256i vState[nChannels], vLast[nChannels], vDelta[nChannels], vTotal[nChannels],
        vTotalLow[nChannels];
    for (uint32_t m = 0; m < nChannels; ++m) {
        vState[m] = _mm256_set1_epi32(
            int32_t(uint32_t(uint16_t(aiSamp1[m])) | uint32_t(uint16_t(aiSamp2[m])) << 16));
        vLast[m] = _mm256_set1_epi16(aiSamp1[m]);
        for (uint32_t i = 0; i < 8; ++i)
            aiLane[i] = aiFirstDelta[i][m];
        vDelta[m] = _mm256_load_si256(reinterpret_cast<const __m256i *>(aiLane));
        vTotal[m] = _mm256_setzero_si256();
        vTotalLow[m] = _mm256_setzero_si256();
    }

    // The adaptation factor by max(|code|, 1) modulo 8: |code| 0 and 1 land
    // on 1, 2 to 7 on themselves and 8 on 0, so one 8-entry lookup serves
    // every code, -8 included.
    const __m256i vFactorByMagnitude = _mm256_setr_epi32(gaiP4[8], gaiP4[1], gaiP4[2], gaiP4[3],
                                                         gaiP4[4], gaiP4[5], gaiP4[6], gaiP4[7]);
    static_assert(gaiP4[15] == gaiP4[1] && gaiP4[14] == gaiP4[2] && gaiP4[13] == gaiP4[3] &&
                      gaiP4[12] == gaiP4[4] && gaiP4[11] == gaiP4[5] && gaiP4[10] == gaiP4[6] &&
                      gaiP4[9] == gaiP4[7] && gaiP4[0] == gaiP4[1],
                  "a factor depends on the code's magnitude alone");
    const __m256i vMax = _mm256_set1_epi32(32767);
    const __m256i vMin = _mm256_set1_epi32(-32768);
    const __m256i vOne = _mm256_set1_epi32(1);
    const __m256i vSeven = _mm256_set1_epi32(7);
    const __m256i vEight = _mm256_set1_epi32(8);
    const __m256i vSixteen = _mm256_set1_epi32(16);

    // Bits 15 up: set in a step past 32767 (the steps are below 2^17).
    const __m256i vPastMax = _mm256_set1_epi32(-32768);

    for (uint32_t j = 0; j < nCoded; ++j) {
        __m256i x[nChannels], vPred[nChannels], vError[nChannels], vCode[nChannels],
            vNewDelta[nChannels];
#pragma GCC unroll 4
        for (uint32_t m = 0; m < nChannels; ++m) {
            x[m] = _mm256_set1_epi32(aiX[j * nChannels + m]);
            // The step lies in 16..32767: its lane's high half is zero, so a
            // multiply-add of 16-bit pairs with it is an exact product of
            // its low half.
            const __m256i d1 = vDelta[m];
            vPred[m] = _mm256_srai_epi32(_mm256_madd_epi16(vState[m], vCoef), 8);
            vError[m] = _mm256_sub_epi32(x[m], vPred[m]);
            __m256i a = _mm256_abs_epi32(vError[m]);
            // Rounding to the nearest: |E| + floor(step / 2) reaches k * step
            // exactly when |E| / step rounds (halves up) to k or more.
            if constexpr (fGood) a = _mm256_add_epi32(a, _mm256_srli_epi32(d1, 1));
            vCode[m] = _mm256_min_epi32(_mm256_sign_epi32(quotientUpTo8(a, d1, vEight), vError[m]),
                                        vSeven);
            const __m256i vProduct = factorTimesStep(vCode[m], d1, vFactorByMagnitude, vOne);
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
            // test of all streams' steps serves the common case.
            __m256i vAny = vNewDelta[0];
            for (uint32_t m = 1; m < nChannels; ++m)
                vAny = _mm256_or_si256(vAny, vNewDelta[m]);
            if (__builtin_expect(!_mm256_testz_si256(vAny, vPastMax), 0)) {
                for (uint32_t m = 0; m < nChannels; ++m) {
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
#pragma GCC unroll 4
        for (uint32_t m = 0; m < nChannels; ++m) {
            const __m256i q = vCode[m];
            // The reconstruction, saturated to 16 bits by packs; unpacked
            // with the last one it is the next state, s1 in the low half.
            const __m256i vSamp = _mm256_add_epi32(vPred[m], _mm256_madd_epi16(q, vDelta[m]));
            const __m256i vPacked = _mm256_packs_epi32(vSamp, vSamp);
            vState[m] = _mm256_unpacklo_epi16(vPacked, vLast[m]);
            vLast[m] = vPacked;
            vDelta[m] = _mm256_max_epi32(vNewDelta[m], vSixteen);

            // S - x, S clamped as the plain encoder does (packs did the same
            // for the state).
            const __m256i vDiff =
                _mm256_sub_epi32(_mm256_max_epi32(_mm256_min_epi32(vSamp, vMax), vMin), x[m]);
            // |S - x| is at most 65535, so its square fits 32 bits unsigned.
            const __m256i vSquare = _mm256_mullo_epi32(vDiff, vDiff);
            if constexpr (fGood) {
                // The exact sum: vTotal sums the squares' high 16 bits and
                // vTotalLow the squares modulo 2^32; see the end.
                vTotal[m] = _mm256_add_epi32(vTotal[m], _mm256_srli_epi32(vSquare, 16));
                vTotalLow[m] = _mm256_add_epi32(vTotalLow[m], vSquare);
            } else {
                vTotal[m] = _mm256_add_epi32(vTotal[m], _mm256_srli_epi32(vSquare, 7));
            }
        }

        // Keep the codes as bytes, one per lane (see laneOffset).
        if constexpr (nChannels == 2) {
            const CodeBytes c = codeBytes(vCode[0], vCode[1]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(abCodes + 16 * j),
                             _mm_unpacklo_epi64(c.lo, c.hi));
        } else {
            const CodeBytes c = codeBytes(vCode[0], vCode[0]);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(abCodes + 8 * j),
                             _mm_unpacklo_epi32(c.lo, c.hi));
        }
    }

    // With H the sum of the squares' high halves (below 2^32 for up to
    // 65537 frames) and L their sum modulo 2^32, the sum of their low halves
    // is L - 2^16 H modulo 2^32, as it stays below 2^32 too.
    alignas(32) uint32_t adwHigh[8], adwLow[8];
    for (uint32_t m = 0; m < nChannels; ++m) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(adwHigh), vTotal[m]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(adwLow), vTotalLow[m]);
        for (uint32_t i = 0; i < 8; ++i)
            adwTotal[m][i] =
                fGood ? (uint64_t(adwHigh[i]) << 16) + uint32_t(adwLow[i] - (adwHigh[i] << 16))
                      : adwHigh[i];
    }
}

// Each lane's first step for each of nStreams streams, from the stream's
// first five samples: pair i's estimate in lane i, 16 in the idle lane 7.
MV_AVX2 inline void firstDeltas(const EncodeParams &p, const int16_t aiSamples[5][2],
                                uint32_t nStreams, int16_t aiFirstDelta[8][2]) {
    for (uint32_t m = 0; m < nStreams; ++m) {
        for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i)
            aiFirstDelta[i][m] = adpcmEncode4Bit_FirstDelta(
                p.aiCoef1[i], p.aiCoef2[i], aiSamples[0][m], aiSamples[1][m], aiSamples[2][m],
                aiSamples[3][m], aiSamples[4][m]);
        aiFirstDelta[7][m] = 16;
    }
}

// Codes one block of nFrames frames, or with fPair (mono only) two
// consecutive blocks of nFrames frames each, side by side in the lanes as a
// stereo block's channels are; returns the bytes written.
template <uint32_t nChannels, bool fPair, bool f16Bit, bool fGood>
MV_AVX2 uint32_t encodeBlock(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames,
                             uint8_t *hpDst, uint8_t *abCodes) {
    static_assert(!fPair || nChannels == 1, "only mono blocks are paired");
    constexpr uint32_t nStreams = fPair ? 2 : nChannels;
    const uint32_t aiFirst[2] = {0, fPair ? nFrames : 1};
    // The first five frames; those past the block's end read as 0.
    int16_t aiSamples[5][2];
    for (uint32_t k = 0; k < 5; ++k)
        for (uint32_t m = 0; m < nStreams; ++m)
            aiSamples[k][m] =
                int16_t(k < nFrames ? pcmSample(hpBlock, k * nChannels + aiFirst[m], f16Bit) : 0);

    int16_t aiFirstDelta[8][2];
    firstDeltas(p, aiSamples, nStreams, aiFirstDelta);

    uint64_t adwTotal[2][8] = {};
    runTrials<nStreams, nChannels, f16Bit, fGood>(p, hpBlock, aiFirst, nFrames, aiSamples[0],
                                                  aiSamples[1], aiFirstDelta, adwTotal, abCodes);

    BlockHeader header;
    for (uint32_t m = 0; m < nStreams; ++m) {
        uint32_t iBest = 0;
        for (uint32_t i = 1; i < ADPCM_NUM_COEF; ++i)
            if (adwTotal[m][i] < adwTotal[m][iBest]) iBest = i;
        header.abPredictor[m] = uint8_t(iBest);
        header.aiDelta[m] = aiFirstDelta[iBest][m];
        header.aiSamp1[m] = aiSamples[1][m];
        header.aiSamp2[m] = aiSamples[0][m];
    }

    const uint32_t nCoded = adpcmBlockCodeFrames(nFrames);
    const uint32_t cbBlock = adpcmBlockBytes(nFrames, nChannels);
    if constexpr (nChannels == 2) {
        writeBlockHeader(hpDst, 2, header);
        uint8_t *hp = hpDst + adpcmHeaderBytes(2);
        const uint32_t iLeft = laneOffset(2, 0, header.abPredictor[0]);
        const uint32_t iRight = laneOffset(2, 1, header.abPredictor[1]);
        for (uint32_t k = 0; k < nCoded; ++k) {
            const uint8_t *c = abCodes + 16 * k;
            hp[k] = uint8_t(c[iLeft] << 4 | (c[iRight] & 15));
        }
        return cbBlock;
    } else {
        // Each block's codes: frame j's code of the chosen lane lies every
        // 8 bytes alone, every 16 bytes in a pair. An odd last code takes a
        // byte of its own, its low nibble zero.
        for (uint32_t m = 0; m < nStreams; ++m) {
            BlockHeader one;
            one.abPredictor[0] = header.abPredictor[m];
            one.aiDelta[0] = header.aiDelta[m];
            one.aiSamp1[0] = header.aiSamp1[m];
            one.aiSamp2[0] = header.aiSamp2[m];
            uint8_t *hpOut = hpDst + m * cbBlock;
            writeBlockHeader(hpOut, 1, one);
            uint8_t *hp = hpOut + adpcmHeaderBytes(1);
            const uint8_t *c = abCodes + laneOffset(nStreams, m, one.abPredictor[0]);
            constexpr uint32_t kFrameBytes = 8 * nStreams;
            const uint32_t nPairs = nCoded / 2;
            for (uint32_t j = 0; j < nPairs; ++j)
                hp[j] = uint8_t(c[2 * j * kFrameBytes] << 4 | (c[(2 * j + 1) * kFrameBytes] & 15));
            if (nCoded % 2) hp[nPairs] = uint8_t(c[2 * nPairs * kFrameBytes] << 4);
        }
        return nStreams * cbBlock;
    }
}

template <uint32_t nChannels, bool f16Bit, bool fGood>
MV_AVX2 uint32_t encodeAll(const EncodeParams &p, const waveformat_extended_tag *lpwfPCM,
                           const uint8_t *hpSrc, const waveformat_extended_tag *lpwfADPCM,
                           uint8_t *hpDst, uint32_t dwSrcLen) {
    alignas(32) uint8_t abCodes[CODE_BUFFER_BYTES];
    uint32_t dwInputPos = 0;
    uint32_t dwTotalConverted = 0;
    while (dwInputPos < dwSrcLen) {
        const uint32_t nAvailable = (dwSrcLen - dwInputPos) / p.cbSample;
        const uint32_t nFrames = nAvailable < p.wSamplesPerBlock ? nAvailable : p.wSamplesPerBlock;
        if (nFrames == 0) break;
        const uint32_t cbBlock = nFrames * p.cbSample;
        const uint32_t cbCodes = adpcmBlockCodeFrames(nFrames) * 8;
        if (cbCodes * nChannels > CODE_BUFFER_BYTES) {
            dwTotalConverted += (fGood ? encodePlainGood : encodePlain)(
                lpwfPCM, hpSrc + dwInputPos, lpwfADPCM, hpDst + dwTotalConverted, cbBlock);
        } else if (nChannels == 1 && dwSrcLen - dwInputPos >= 2 * cbBlock &&
                   nFrames == p.wSamplesPerBlock && 2 * cbCodes <= CODE_BUFFER_BYTES) {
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
    const uint32_t aiFirst[2] = {0, 1};
    int16_t aiSamples[5][2];
    for (uint32_t k = 0; k < 5; ++k)
        for (uint32_t m = 0; m < nChannels; ++m)
            aiSamples[k][m] = int16_t(blockSample(p, hpBlock, nFrames, k, m));
    int16_t aiFirstDelta[8][2];
    firstDeltas(p, aiSamples, nChannels, aiFirstDelta);
    uint64_t adwAll[2][8] = {};
    runTrials<nChannels, nChannels, f16Bit, fGood>(p, hpBlock, aiFirst, nFrames, aiSamples[0],
                                                   aiSamples[1], aiFirstDelta, adwAll, abCodes);
    for (uint32_t m = 0; m < nChannels; ++m)
        for (uint32_t i = 0; i < ADPCM_NUM_COEF; ++i) {
            adwTotal[m][i] = adwAll[m][i];
            for (uint32_t k = ADPCM_HEADER_FRAMES; k < nFrames; ++k)
                aiCodes[((k - 2) * 2 + m) * 7 + i] =
                    int8_t(abCodes[(k - 2) * 8 * nChannels + laneOffset(nChannels, m, i)]);
        }
}

} // namespace

void adpcm_detail::trialsAvx2(const EncodeParams &p, const uint8_t *hpBlock, uint32_t nFrames,
                              bool fGood, int8_t *aiCodes, uint64_t adwTotal[2][7]) {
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

MV_AVX2 void adpcm_detail::quotientsAvx2(const int32_t *a, const int32_t *d, int32_t *q,
                                         uint32_t n) {
    const __m256i vEight = _mm256_set1_epi32(8);
    for (uint32_t i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_si256(
            reinterpret_cast<__m256i *>(q + i),
            quotientUpTo8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i)), vEight));
}

bool adpcm_detail::haveAvx2() {
    return __builtin_cpu_supports("avx2");
}

namespace {
template <bool fGood>
uint32_t encodeAvx2With(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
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

uint32_t adpcm_detail::encodeAvx2(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                                  const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                                  uint32_t dwSrcLen) {
    return encodeAvx2With<false>(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}

uint32_t adpcm_detail::encodeAvx2Good(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                                      const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                                      uint32_t dwSrcLen) {
    return encodeAvx2With<true>(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}
