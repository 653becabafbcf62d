// The ADPCM decoder: blocks to interleaved PCM. The code frames of a block
// are decoded in SSE2 registers where the processor has them, one sample at
// a time otherwise; the two share everything else, and the latter is the
// reference the tests hold the former to. A call of many blocks
// (adpcmDecodeBlocks) decodes several of them side by side, each in lanes of
// its own, with the same arithmetic.
#include "codec/adpcm.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/adpcm_impl.h"

using namespace adpcm_detail;

namespace {

// One channel's decoding state.
struct DecodeChannel {
    int32_t iCoef1, iCoef2;
    int32_t iDelta;
    int32_t iSamp1, iSamp2;
};

inline int32_t clampSample(int32_t lSamp) {
    // Clipping is rare in real material: a branch keeps the limit off the
    // dependency chain from one sample to the next.
    if (__builtin_expect(uint32_t(lSamp + 32768) > 65535u, 0)) lSamp = lSamp < 0 ? -32768 : 32767;
    return lSamp;
}

inline int32_t decodeSample(DecodeChannel &c, int32_t iCode) {
    const int32_t lPrediction = (c.iSamp1 * c.iCoef1 + c.iSamp2 * c.iCoef2) >> 8;
    const int32_t lSamp = clampSample(iCode * c.iDelta + lPrediction);
    c.iDelta = nextDelta(iCode, c.iDelta);
    c.iSamp2 = c.iSamp1;
    c.iSamp1 = lSamp;
    return lSamp;
}

template <bool f16Bit> inline void putSample(uint8_t *&hp, int32_t lSamp) {
    if constexpr (f16Bit) {
        putLe16(hp, uint16_t(lSamp));
        hp += 2;
    } else {
        *hp++ = uint8_t((lSamp >> 8) + 128);
    }
}

// The code a nibble holds: its 4-bit two's complement, -8 to 7.
constexpr int32_t nibbleCode(uint32_t n) {
    return int32_t(int8_t(uint8_t(n << 4))) >> 4;
}

// High and low nibble of a code byte, sign-extended.
inline int32_t highCode(uint8_t b) {
    return nibbleCode(b >> 4);
}
inline int32_t lowCode(uint8_t b) {
    return nibbleCode(b);
}

// The code frames of one block, one sample at a time.
template <bool f16Bit>
void decodeCodesStereo(DecodeChannel l, DecodeChannel r, const uint8_t *pc, uint64_t nFrames,
                       uint8_t *&hp) {
    for (uint64_t k = 0; k < nFrames; ++k) {
        const uint8_t b = pc[k];
        putSample<f16Bit>(hp, decodeSample(l, highCode(b)));
        putSample<f16Bit>(hp, decodeSample(r, lowCode(b)));
    }
}

template <bool f16Bit>
void decodeCodesMono(DecodeChannel c, const uint8_t *pc, uint64_t nFrames, uint8_t *&hp) {
    uint64_t k = 0;
    for (; k + 2 <= nFrames; k += 2) {
        const uint8_t b = pc[k / 2];
        putSample<f16Bit>(hp, decodeSample(c, highCode(b)));
        putSample<f16Bit>(hp, decodeSample(c, lowCode(b)));
    }
    if (k < nFrames) // the high nibble of a byte whose low nibble is not wanted
        putSample<f16Bit>(hp, decodeSample(c, highCode(pc[k / 2])));
}

#if defined(__SSE2__)
// The same arithmetic in SSE2 registers, one 32-bit lane per channel:
//  - the state lane holds the latest sample in its low and the one before in
//    its high 16 bits, so one multiply-add of 16-bit pairs forms
//    s1 * c1 + s2 * c2;
//  - the step lane holds the step in its low 16 bits; multiplied with a
//    (code, 0) or (factor, 0) pair it gives code * step or factor * step in
//    32 bits, whatever its high half holds;
//  - packing to 16 bits with saturation is the limit to -32768..32767;
//  - after the shift by 8, the low 16 bits of a lane are the wrapped step,
//    and a 16-bit maximum holds it at 16.
// That keeps the chain from one sample to the next short, with no branch.

// Per code byte of a stereo frame: (left code, 0, right code, 0) and the
// same for the adaptation factors.
struct StereoTables {
    alignas(8) int16_t aiCode[256][4];
    alignas(8) int16_t aiFactor[256][4];
    constexpr StereoTables() : aiCode{}, aiFactor{} {
        for (uint32_t b = 0; b < 256; ++b) {
            const uint32_t hi = b >> 4, lo = b & 15;
            aiCode[b][0] = int16_t(nibbleCode(hi));
            aiCode[b][2] = int16_t(nibbleCode(lo));
            aiFactor[b][0] = gaiP4[hi];
            aiFactor[b][2] = gaiP4[lo];
        }
    }
};
constexpr StereoTables kStereo;

inline __m128i load64(const int16_t *p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

struct Sse2Channels {
    __m128i vState, vCoef, vDelta, vPrev;
};

inline Sse2Channels sse2Channels(const DecodeChannel &l, const DecodeChannel &r) {
    return {_mm_setr_epi16(int16_t(l.iSamp1), int16_t(l.iSamp2), int16_t(r.iSamp1),
                           int16_t(r.iSamp2), 0, 0, 0, 0),
            _mm_setr_epi16(int16_t(l.iCoef1), int16_t(l.iCoef2), int16_t(r.iCoef1),
                           int16_t(r.iCoef2), 0, 0, 0, 0),
            _mm_setr_epi16(int16_t(l.iDelta), 0, int16_t(r.iDelta), 0, 0, 0, 0, 0),
            _mm_setr_epi16(int16_t(l.iSamp1), int16_t(r.iSamp1), 0, 0, 0, 0, 0, 0)};
}

// One step of every lane; returns the new samples as 16-bit words 0 and 1.
inline __m128i sse2Step(Sse2Channels &c, __m128i vCode, __m128i vFactor) {
    const __m128i vPred = _mm_srai_epi32(_mm_madd_epi16(c.vState, c.vCoef), 8);
    const __m128i vSamp = _mm_add_epi32(vPred, _mm_madd_epi16(c.vDelta, vCode));
    const __m128i vSamp16 = _mm_packs_epi32(vSamp, vSamp);
    c.vState = _mm_unpacklo_epi16(vSamp16, c.vPrev);
    c.vPrev = vSamp16;
    c.vDelta =
        _mm_max_epi16(_mm_srai_epi32(_mm_madd_epi16(c.vDelta, vFactor), 8), _mm_set1_epi16(16));
    return vSamp16;
}

// The 8-bit form of the 16-bit words: high byte plus 128.
inline __m128i sse2To8Bit(__m128i vSamp16) {
    const __m128i v = _mm_add_epi16(_mm_srai_epi16(vSamp16, 8), _mm_set1_epi16(128));
    return _mm_packus_epi16(v, v);
}

template <bool f16Bit>
void decodeCodesStereoSse2(const DecodeChannel &l, const DecodeChannel &r, const uint8_t *pc,
                           uint64_t nFrames, uint8_t *&hp) {
    Sse2Channels c = sse2Channels(l, r);
    for (uint64_t k = 0; k < nFrames; ++k) {
        const uint8_t b = pc[k];
        const __m128i vSamp16 = sse2Step(c, load64(kStereo.aiCode[b]), load64(kStereo.aiFactor[b]));
        if constexpr (f16Bit) {
            putLe32(hp, uint32_t(_mm_cvtsi128_si32(vSamp16)));
            hp += 4;
        } else {
            putLe16(hp, uint16_t(_mm_cvtsi128_si32(sse2To8Bit(vSamp16))));
            hp += 2;
        }
    }
}

template <bool f16Bit>
void decodeCodesMonoSse2(const DecodeChannel &m, const uint8_t *pc, uint64_t nFrames,
                         uint8_t *&hp) {
    const DecodeChannel none{0, 0, 0, 0, 0};
    Sse2Channels c = sse2Channels(m, none);
    for (uint64_t k = 0; k < nFrames; ++k) {
        const uint8_t b = pc[k / 2];
        const uint32_t n = (k & 1) ? b & 15u : b >> 4u;
        const int32_t iCode = nibbleCode(n);
        const __m128i vSamp16 =
            sse2Step(c, _mm_cvtsi32_si128(iCode & 0xFFFF), _mm_cvtsi32_si128(gaiP4[n]));
        if constexpr (f16Bit) {
            putLe16(hp, uint16_t(_mm_cvtsi128_si32(vSamp16)));
            hp += 2;
        } else {
            *hp++ = uint8_t(_mm_cvtsi128_si32(sse2To8Bit(vSamp16)));
        }
    }
}
#endif

template <bool fSse2, uint32_t nChannels, bool f16Bit>
uint32_t decode(const adpcmwaveformat_tag *lpwf, const uint8_t *hpSrc, uint8_t *hpDst,
                uint32_t dwSrcLen) {
    constexpr uint32_t h = adpcmHeaderBytes(nChannels);
    constexpr uint32_t cbFrame = nChannels * (f16Bit ? 2 : 1);
    const uint32_t wSamplesPerBlock = lpwf->wSamplesPerBlock;
    const uint32_t nCoef = lpwf->wNumCoef & 0xFF;

    // Frames the destination holds: one block's worth per started unit.
    const uint64_t nCapacity = adpcmDecodedFrames(lpwf, dwSrcLen);

    // Code frames of a whole block.
    const uint32_t nCodeFrames = adpcmBlockCodeFrames(wSamplesPerBlock);

    uint64_t qwTotalPos = 0;
    uint64_t qwDecoded = 0;
    uint8_t *hp = hpDst;
    DecodeChannel ch[nChannels];

    while (qwTotalPos < dwSrcLen && qwDecoded < nCapacity) {
        if (qwTotalPos + h > dwSrcLen) break; // an incomplete header yields nothing
        BlockHeader header;
        readBlockHeader(hpSrc + qwTotalPos, nChannels, header);
        qwTotalPos += h;
        for (uint32_t m = 0; m < nChannels; ++m) {
            const uint32_t iPair = header.abPredictor[m];
            if (iPair >= nCoef) return 0;
            ch[m].iCoef1 = lpwf->aCoef[iPair].iCoef1;
            ch[m].iCoef2 = lpwf->aCoef[iPair].iCoef2;
            ch[m].iDelta = header.aiDelta[m];
            ch[m].iSamp1 = header.aiSamp1[m];
            ch[m].iSamp2 = header.aiSamp2[m];
        }

        // The two header frames, the earlier one first.
        for (uint32_t m = 0; m < nChannels; ++m)
            putSample<f16Bit>(hp, ch[m].iSamp2);
        ++qwDecoded;
        if (qwDecoded == nCapacity) break;
        for (uint32_t m = 0; m < nChannels; ++m)
            putSample<f16Bit>(hp, ch[m].iSamp1);
        ++qwDecoded;

        // Code frames present in the source, and room for them.
        uint64_t nFrames = adpcmCodeFrames(dwSrcLen - qwTotalPos, nChannels);
        if (nFrames > nCodeFrames) nFrames = nCodeFrames;
        if (nFrames > nCapacity - qwDecoded) nFrames = nCapacity - qwDecoded;

        const uint8_t *pc = hpSrc + qwTotalPos;
        if constexpr (nChannels == 2) {
#if defined(__SSE2__)
            if constexpr (fSse2)
                decodeCodesStereoSse2<f16Bit>(ch[0], ch[1], pc, nFrames, hp);
            else
#endif
                decodeCodesStereo<f16Bit>(ch[0], ch[1], pc, nFrames, hp);
        } else {
#if defined(__SSE2__)
            if constexpr (fSse2)
                decodeCodesMonoSse2<f16Bit>(ch[0], pc, nFrames, hp);
            else
#endif
                decodeCodesMono<f16Bit>(ch[0], pc, nFrames, hp);
        }
        qwTotalPos += adpcmCodeBytes(nFrames, nChannels);
        qwDecoded += nFrames;

        // A block cut short by the end of the source ends the call.
        if (nFrames < nCodeFrames) break;
    }
    return uint32_t(qwDecoded * cbFrame);
}

template <bool fSse2>
uint32_t decodeWith(const waveformat_extended_tag *lpwfADPCM, const uint8_t *hpSrc,
                    const waveformat_extended_tag *lpwfPCM, uint8_t *hpDst, uint32_t dwSrcLen) {
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(lpwfADPCM);
    const bool f16Bit = lpwfPCM->wBitsPerSample != 8;
    switch (lpwfADPCM->nChannels) {
    case 1:
        return f16Bit ? decode<fSse2, 1, true>(lpwf, hpSrc, hpDst, dwSrcLen)
                      : decode<fSse2, 1, false>(lpwf, hpSrc, hpDst, dwSrcLen);
    case 2:
        return f16Bit ? decode<fSse2, 2, true>(lpwf, hpSrc, hpDst, dwSrcLen)
                      : decode<fSse2, 2, false>(lpwf, hpSrc, hpDst, dwSrcLen);
    default:
        return 0;
    }
}

#if defined(__SSE2__)
// Several blocks side by side. One block's samples form a chain, each step
// waiting for the one before; with the channels of several blocks in the
// lanes of a register, and two registers in flight, the processor works on
// eight chains at once and the loop is paced by how much it issues, not by
// how long one step takes. Each lane is the 32-bit lane of the single-block
// form above and runs its arithmetic exactly.
constexpr uint32_t kGroups = 2;        // registers in flight
constexpr uint32_t kLanesPerGroup = 4; // channels a register holds
constexpr uint32_t kChunk = 32;        // steps decoded before they are put out
constexpr uint32_t kLanes = kGroups * kLanesPerGroup;
static_assert(kChunk % 8 == 0, "whole pairs of steps, and whole sets of eight put out");

// Per code byte, the lane words of its high and its low nibble: the code in
// the low 16 bits, the adaptation factor in the high 16.
struct LaneEntries {
    alignas(8) uint32_t e[256][2];
    static constexpr uint32_t entry(uint32_t n) {
        return uint32_t(uint16_t(int16_t(nibbleCode(n)))) | uint32_t(gaiP4[n]) << 16;
    }
    constexpr LaneEntries() : e{} {
        for (uint32_t b = 0; b < 256; ++b) {
            e[b][0] = entry(b >> 4);
            e[b][1] = entry(b & 15);
        }
    }
};
constexpr LaneEntries kEntries;

inline __m128i entries(uint8_t b) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kEntries.e[b]));
}

// Four channels' state, one a lane, as sse2Channels lays out two.
inline Sse2Channels laneChannels(const DecodeChannel *c) {
    return {_mm_setr_epi16(int16_t(c[0].iSamp1), int16_t(c[0].iSamp2), int16_t(c[1].iSamp1),
                           int16_t(c[1].iSamp2), int16_t(c[2].iSamp1), int16_t(c[2].iSamp2),
                           int16_t(c[3].iSamp1), int16_t(c[3].iSamp2)),
            _mm_setr_epi16(int16_t(c[0].iCoef1), int16_t(c[0].iCoef2), int16_t(c[1].iCoef1),
                           int16_t(c[1].iCoef2), int16_t(c[2].iCoef1), int16_t(c[2].iCoef2),
                           int16_t(c[3].iCoef1), int16_t(c[3].iCoef2)),
            _mm_setr_epi16(int16_t(c[0].iDelta), 0, int16_t(c[1].iDelta), 0, int16_t(c[2].iDelta),
                           0, int16_t(c[3].iDelta), 0),
            _mm_setr_epi16(int16_t(c[0].iSamp1), int16_t(c[1].iSamp1), int16_t(c[2].iSamp1),
                           int16_t(c[3].iSamp1), 0, 0, 0, 0)};
}

// One step of four lanes from their lane words.
inline __m128i laneStep(Sse2Channels &c, __m128i vEntry) {
    return sse2Step(c, _mm_and_si128(vEntry, _mm_set1_epi32(0xFFFF)), _mm_srli_epi32(vEntry, 16));
}

template <bool f16Bit> inline void storeLane(uint8_t *p, __m128i v16) {
    if constexpr (f16Bit)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v16);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), sse2To8Bit(v16));
}

// Every group's channel state, from four lanes' channels each.
inline void laneGroups(const DecodeChannel *ch, Sse2Channels (&g)[kGroups]) {
#pragma GCC unroll 4
    for (uint32_t i = 0; i < kGroups; ++i)
        g[i] = laneChannels(ch + i * kLanesPerGroup);
}

// The samples of a chunk: per group and step, the four lanes' 16-bit samples.
struct LaneSamples {
    alignas(16) int16_t a[kGroups][kChunk][kLanesPerGroup];
};

// Mono: a lane a block, kLanes blocks of nFrames code frames; block j's codes
// at pc[j], its samples to out[j].
template <bool f16Bit>
void decodeLanesMono(const DecodeChannel *ch, const uint8_t *const *pc, uint64_t nFrames,
                     uint8_t *const *out) {
    constexpr uint32_t cb = f16Bit ? 2 : 1;
    Sse2Channels g[kGroups];
    laneGroups(ch, g);
    LaneSamples s;
    for (uint64_t k0 = 0; k0 < nFrames; k0 += kChunk) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kChunk, nFrames - k0));
        // Steps go in pairs, the two nibbles of a byte; an odd last step's
        // partner is decoded and not put out.
        for (uint32_t k = 0; k < n; k += 2) {
            const uint64_t q = (k0 + k) / 2;
            // Unrolled, so that every group's state stays in registers.
#pragma GCC unroll 4
            for (uint32_t i = 0; i < kGroups; ++i) {
                const uint8_t *const *p = pc + i * kLanesPerGroup;
                const __m128i a = _mm_unpacklo_epi32(entries(p[0][q]), entries(p[1][q]));
                const __m128i b = _mm_unpacklo_epi32(entries(p[2][q]), entries(p[3][q]));
                _mm_storel_epi64(reinterpret_cast<__m128i *>(s.a[i][k]),
                                 laneStep(g[i], _mm_unpacklo_epi64(a, b)));
                _mm_storel_epi64(reinterpret_cast<__m128i *>(s.a[i][k + 1]),
                                 laneStep(g[i], _mm_unpackhi_epi64(a, b)));
            }
        }
        for (uint32_t i = 0; i < kGroups; ++i) {
            uint8_t *const *o = out + i * kLanesPerGroup;
            uint32_t k = 0;
            // Eight steps of four lanes turned into eight samples of each.
            for (; k + 8 <= n; k += 8) {
                const auto *r = reinterpret_cast<const __m128i *>(s.a[i][k]);
                const __m128i r0 = _mm_load_si128(r), r1 = _mm_load_si128(r + 1);
                const __m128i r2 = _mm_load_si128(r + 2), r3 = _mm_load_si128(r + 3);
                const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
                const __m128i a2 = _mm_unpacklo_epi16(r2, r3), a3 = _mm_unpackhi_epi16(r2, r3);
                const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
                const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
                const size_t at = size_t(k0 + k) * cb;
                storeLane<f16Bit>(o[0] + at, _mm_unpacklo_epi64(b0, b2));
                storeLane<f16Bit>(o[1] + at, _mm_unpackhi_epi64(b0, b2));
                storeLane<f16Bit>(o[2] + at, _mm_unpacklo_epi64(b1, b3));
                storeLane<f16Bit>(o[3] + at, _mm_unpackhi_epi64(b1, b3));
            }
            for (; k < n; ++k)
                for (uint32_t j = 0; j < kLanesPerGroup; ++j) {
                    uint8_t *hp = o[j] + size_t(k0 + k) * cb;
                    putSample<f16Bit>(hp, s.a[i][k][j]);
                }
        }
    }
}

// Stereo: two lanes a block (left, right), kLanes / 2 blocks.
template <bool f16Bit>
void decodeLanesStereo(const DecodeChannel *ch, const uint8_t *const *pc, uint64_t nFrames,
                       uint8_t *const *out) {
    constexpr uint32_t cb = f16Bit ? 4 : 2;
    Sse2Channels g[kGroups];
    laneGroups(ch, g);
    LaneSamples s;
    for (uint64_t k0 = 0; k0 < nFrames; k0 += kChunk) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kChunk, nFrames - k0));
        for (uint32_t k = 0; k < n; ++k) {
#pragma GCC unroll 4
            for (uint32_t i = 0; i < kGroups; ++i) {
                const uint8_t *const *p = pc + i * 2;
                const uint8_t b0 = p[0][k0 + k], b1 = p[1][k0 + k];
                const __m128i vCode = _mm_castpd_si128(
                    _mm_loadh_pd(_mm_castsi128_pd(load64(kStereo.aiCode[b0])),
                                 reinterpret_cast<const double *>(kStereo.aiCode[b1])));
                const __m128i vFactor = _mm_castpd_si128(
                    _mm_loadh_pd(_mm_castsi128_pd(load64(kStereo.aiFactor[b0])),
                                 reinterpret_cast<const double *>(kStereo.aiFactor[b1])));
                _mm_storel_epi64(reinterpret_cast<__m128i *>(s.a[i][k]),
                                 sse2Step(g[i], vCode, vFactor));
            }
        }
        for (uint32_t i = 0; i < kGroups; ++i) {
            uint8_t *const *o = out + i * 2;
            uint32_t k = 0;
            // Four steps of two blocks turned into four frames of each.
            for (; k + 4 <= n; k += 4) {
                const auto *r = reinterpret_cast<const __m128i *>(s.a[i][k]);
                const __m128i a0 = _mm_shuffle_epi32(_mm_load_si128(r), _MM_SHUFFLE(3, 1, 2, 0));
                const __m128i a1 =
                    _mm_shuffle_epi32(_mm_load_si128(r + 1), _MM_SHUFFLE(3, 1, 2, 0));
                const size_t at = size_t(k0 + k) * cb;
                storeLane<f16Bit>(o[0] + at, _mm_unpacklo_epi64(a0, a1));
                storeLane<f16Bit>(o[1] + at, _mm_unpackhi_epi64(a0, a1));
            }
            for (; k < n; ++k)
                for (uint32_t j = 0; j < 2; ++j) {
                    uint8_t *hp = o[j] + size_t(k0 + k) * cb;
                    putSample<f16Bit>(hp, s.a[i][k][2 * j]);
                    putSample<f16Bit>(hp, s.a[i][k][2 * j + 1]);
                }
        }
    }
}

// The units of one call: every whole block with valid pairs joins a set of
// blocks decoded side by side; any other unit, and the blocks left over when
// the call ends short of a full set, are decoded on their own, as
// adpcmDecode4Bit decodes them.
template <uint32_t nChannels, bool f16Bit>
void decodeBlocksSse2(const adpcmwaveformat_tag *lpwf, const uint8_t *hpSrc, uint8_t *hpDst,
                      uint32_t dwSrcLen, uint32_t cbDstStride, uint32_t *pdwOut) {
    constexpr uint32_t h = adpcmHeaderBytes(nChannels);
    constexpr uint32_t cbFrame = nChannels * (f16Bit ? 2 : 1);
    constexpr uint32_t kSet = kLanes / nChannels;
    const uint32_t unit = lpwf->wfx.nBlockAlign;
    const uint32_t wSamplesPerBlock = lpwf->wSamplesPerBlock;
    const uint32_t nCodeFrames = adpcmBlockCodeFrames(wSamplesPerBlock);
    const uint32_t nCoef = lpwf->wNumCoef & 0xFF;
    DecodeChannel ch[kLanes];
    const uint8_t *pc[kSet];
    uint8_t *out[kSet];
    uint32_t inSet = 0;
    for (uint32_t at = 0, i = 0; at < dwSrcLen; at += unit, ++i) {
        const uint32_t len = std::min(unit, dwSrcLen - at);
        const uint8_t *src = hpSrc + at;
        uint8_t *hp = hpDst + size_t(i) * cbDstStride;
        if (len < h || adpcmCodeFrames(len - h, nChannels) < nCodeFrames) {
            pdwOut[i] = decode<true, nChannels, f16Bit>(lpwf, src, hp, len);
            continue;
        }
        BlockHeader header;
        readBlockHeader(src, nChannels, header);
        bool valid = true;
        for (uint32_t m = 0; m < nChannels; ++m)
            valid = valid && header.abPredictor[m] < nCoef;
        if (!valid) {
            pdwOut[i] = 0;
            continue;
        }
        DecodeChannel *c = ch + inSet * nChannels;
        for (uint32_t m = 0; m < nChannels; ++m) {
            const uint32_t iPair = header.abPredictor[m];
            c[m] = {lpwf->aCoef[iPair].iCoef1, lpwf->aCoef[iPair].iCoef2, header.aiDelta[m],
                    header.aiSamp1[m], header.aiSamp2[m]};
        }
        for (uint32_t m = 0; m < nChannels; ++m)
            putSample<f16Bit>(hp, c[m].iSamp2);
        for (uint32_t m = 0; m < nChannels; ++m)
            putSample<f16Bit>(hp, c[m].iSamp1);
        pc[inSet] = src + h;
        out[inSet] = hp;
        pdwOut[i] = wSamplesPerBlock * cbFrame;
        if (++inSet < kSet) continue;
        if constexpr (nChannels == 1)
            decodeLanesMono<f16Bit>(ch, pc, nCodeFrames, out);
        else
            decodeLanesStereo<f16Bit>(ch, pc, nCodeFrames, out);
        inSet = 0;
    }
    for (uint32_t j = 0; j < inSet; ++j) {
        if constexpr (nChannels == 1)
            decodeCodesMonoSse2<f16Bit>(ch[j], pc[j], nCodeFrames, out[j]);
        else
            decodeCodesStereoSse2<f16Bit>(ch[2 * j], ch[2 * j + 1], pc[j], nCodeFrames, out[j]);
    }
}
#endif

} // namespace

void adpcmDecodeBlocks(const waveformat_extended_tag *lpwfADPCM, const uint8_t *hpSrc,
                       const waveformat_extended_tag *lpwfPCM, uint8_t *hpDst, uint32_t dwSrcLen,
                       uint32_t cbDstStride, uint32_t *pdwOut) {
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(lpwfADPCM);
    const uint32_t unit = lpwfADPCM->nBlockAlign;
#if defined(__SSE2__)
    // A unit of one whole block each, as every sound file has: side by side.
    if (unit && lpwf->wSamplesPerBlock >= ADPCM_HEADER_FRAMES) {
        const bool f16Bit = lpwfPCM->wBitsPerSample != 8;
        switch (lpwfADPCM->nChannels) {
        case 1:
            return f16Bit ? decodeBlocksSse2<1, true>(lpwf, hpSrc, hpDst, dwSrcLen, cbDstStride,
                                                      pdwOut)
                          : decodeBlocksSse2<1, false>(lpwf, hpSrc, hpDst, dwSrcLen, cbDstStride,
                                                       pdwOut);
        case 2:
            return f16Bit ? decodeBlocksSse2<2, true>(lpwf, hpSrc, hpDst, dwSrcLen, cbDstStride,
                                                      pdwOut)
                          : decodeBlocksSse2<2, false>(lpwf, hpSrc, hpDst, dwSrcLen, cbDstStride,
                                                       pdwOut);
        default:
            break;
        }
    }
#endif
    const uint32_t step = unit ? unit : dwSrcLen;
    for (uint32_t at = 0, i = 0; at < dwSrcLen; at += step, ++i)
        pdwOut[i] = adpcmDecode4Bit(lpwfADPCM, hpSrc + at, lpwfPCM, hpDst + size_t(i) * cbDstStride,
                                    std::min(step, dwSrcLen - at));
}

uint32_t adpcm_detail::decodePlain(const waveformat_extended_tag *lpwfADPCM, const uint8_t *hpSrc,
                                   const waveformat_extended_tag *lpwfPCM, uint8_t *hpDst,
                                   uint32_t dwSrcLen) {
    return decodeWith<false>(lpwfADPCM, hpSrc, lpwfPCM, hpDst, dwSrcLen);
}

uint32_t adpcmDecode4Bit(const waveformat_extended_tag *lpwfADPCM, const uint8_t *hpSrc,
                         const waveformat_extended_tag *lpwfPCM, uint8_t *hpDst,
                         uint32_t dwSrcLen) {
#if defined(__SSE2__)
    return decodeWith<true>(lpwfADPCM, hpSrc, lpwfPCM, hpDst, dwSrcLen);
#else
    return decodeWith<false>(lpwfADPCM, hpSrc, lpwfPCM, hpDst, dwSrcLen);
#endif
}
