// The ADPCM decoder: blocks to interleaved PCM. The code frames of a block
// are decoded in SSE2 registers where the processor has them, one sample at
// a time otherwise; the two share everything else, and the latter is the
// reference the tests hold the former to.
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

    uint64_t dwTotalPos = 0;
    uint64_t dwDecoded = 0;
    uint8_t *hp = hpDst;
    DecodeChannel ch[nChannels];

    while (dwTotalPos < dwSrcLen && dwDecoded < nCapacity) {
        if (dwTotalPos + h > dwSrcLen) break; // an incomplete header yields nothing
        BlockHeader header;
        readBlockHeader(hpSrc + dwTotalPos, nChannels, header);
        dwTotalPos += h;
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
        ++dwDecoded;
        if (dwDecoded == nCapacity) break;
        for (uint32_t m = 0; m < nChannels; ++m)
            putSample<f16Bit>(hp, ch[m].iSamp1);
        ++dwDecoded;

        // Code frames present in the source, and room for them.
        uint64_t nFrames = adpcmCodeFrames(dwSrcLen - dwTotalPos, nChannels);
        if (nFrames > nCodeFrames) nFrames = nCodeFrames;
        if (nFrames > nCapacity - dwDecoded) nFrames = nCapacity - dwDecoded;

        const uint8_t *pc = hpSrc + dwTotalPos;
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
        dwTotalPos += adpcmCodeBytes(nFrames, nChannels);
        dwDecoded += nFrames;

        // A block cut short by the end of the source ends the call.
        if (nFrames < nCodeFrames) break;
    }
    return uint32_t(dwDecoded * cbFrame);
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

} // namespace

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

void adpcmDecodeBlocks(const waveformat_extended_tag *lpwfADPCM, const uint8_t *hpSrc,
                       const waveformat_extended_tag *lpwfPCM, uint8_t *hpDst, uint32_t dwSrcLen,
                       uint32_t cbDstStride, uint32_t *pdwOut) {
    const uint32_t unit = lpwfADPCM->nBlockAlign ? lpwfADPCM->nBlockAlign : dwSrcLen;
    for (uint32_t at = 0, i = 0; at < dwSrcLen; at += unit, ++i)
        pdwOut[i] = adpcmDecode4Bit(lpwfADPCM, hpSrc + at, lpwfPCM, hpDst + size_t(i) * cbDstStride,
                                    std::min(unit, dwSrcLen - at));
}
