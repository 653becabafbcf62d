#include "codec/adpcm.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/adpcm_impl.h"
#include "codec/pcm.h"

using namespace adpcm_detail;

const int16_t gaiCoef1[ADPCM_NUM_COEF] = {256, 512, 0, 192, 240, 460, 392};
const int16_t gaiCoef2[ADPCM_NUM_COEF] = {0, -256, 0, 64, 0, -208, -232};
const int16_t gaiP4[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                           768, 614, 512, 409, 307, 230, 230, 230};

// ---------------------------------------------------------------------------
// Format validation and header building

int16_t adpcmIsValidFormat(const waveformat_extended_tag *lpwfx) {
    if (lpwfx == nullptr) return 0;
    if (lpwfx->wFormatTag != WAVE_FORMAT_ADPCM) return 0;
    if (lpwfx->wBitsPerSample != 4) return 0;
    if (lpwfx->nChannels == 0 || lpwfx->nChannels > 2) return 0;
    // The pair count and the pairs lie beyond the common header; a record
    // that says it is too short to hold them is not read any further.
    if (lpwfx->cbSize < ADPCM_CBSIZE) return 0;
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(lpwfx);
    if (lpwf->wNumCoef != ADPCM_NUM_COEF) return 0;
    for (int k = 0; k < ADPCM_NUM_COEF; ++k) {
        if (lpwf->aCoef[k].iCoef1 != gaiCoef1[k] || lpwf->aCoef[k].iCoef2 != gaiCoef2[k]) return 0;
    }
    return 1;
}

int16_t adpcmBuildFormatHeader(const waveformat_extended_tag *lpwfxSrc,
                                 waveformat_extended_tag *lpwfxDst, int16_t iDecodeBits) {
    if (lpwfxSrc == nullptr || lpwfxDst == nullptr) return 0;

    if (lpwfxSrc->wFormatTag == WAVE_FORMAT_PCM) {
        if (!pcmIsValidFormat(lpwfxSrc)) return 0;
        auto *lpwf = reinterpret_cast<adpcmwaveformat_tag *>(lpwfxDst);
        const uint32_t nChannels = lpwfxSrc->nChannels;
        const uint32_t nRate = lpwfxSrc->nSamplesPerSec;
        lpwf->wfx.wFormatTag = WAVE_FORMAT_ADPCM;
        lpwf->wfx.nSamplesPerSec = nRate;
        lpwf->wfx.nChannels = uint16_t(nChannels);
        lpwf->wfx.wBitsPerSample = 4;

        // 256 bytes per channel, scaled up with the rate in whole steps.
        uint32_t nBlockAlign = 256 * nChannels;
        if (nRate > 11025) nBlockAlign *= nRate / 11000;
        lpwf->wfx.nBlockAlign = uint16_t(nBlockAlign);

        // Two header frames plus two codes per coded byte and channel.
        const uint32_t h = HEADER_BYTES_PER_CHANNEL * nChannels;
        lpwf->wSamplesPerBlock = uint16_t(((nBlockAlign - h) * 8) / (4 * nChannels) + 2);

        const uint32_t d = (nRate * nChannels * 4) / 8;
        lpwf->wfx.nAvgBytesPerSec = d + h + (d / nBlockAlign) * h;

        lpwf->wfx.cbSize = ADPCM_CBSIZE;
        lpwf->wNumCoef = ADPCM_NUM_COEF;
        for (int k = 0; k < ADPCM_NUM_COEF; ++k) {
            lpwf->aCoef[k].iCoef1 = gaiCoef1[k];
            lpwf->aCoef[k].iCoef2 = gaiCoef2[k];
        }
        return 1;
    }

    if (lpwfxSrc->wFormatTag == WAVE_FORMAT_ADPCM) {
        if (!adpcmIsValidFormat(lpwfxSrc)) return 0;
        const uint32_t nChannels = lpwfxSrc->nChannels;
        lpwfxDst->wFormatTag = WAVE_FORMAT_PCM;
        lpwfxDst->nSamplesPerSec = lpwfxSrc->nSamplesPerSec;
        lpwfxDst->nChannels = uint16_t(nChannels);
        lpwfxDst->wBitsPerSample = iDecodeBits == 16 ? 16 : 8;
        const uint32_t cbSample = lpwfxDst->wBitsPerSample / 8;
        lpwfxDst->nBlockAlign = uint16_t(cbSample * nChannels);
        lpwfxDst->nAvgBytesPerSec = lpwfxSrc->nSamplesPerSec * cbSample * nChannels;
        // cbSize keeps the caller's zero.
        return 1;
    }

    return 0;
}

// ---------------------------------------------------------------------------
// Encoder

int16_t adpcmEncode4Bit_FirstDelta(int16_t iCoef1, int16_t iCoef2, int16_t iP5, int16_t iP4,
                                   int16_t iP3, int16_t iP2, int16_t iP1) {
    // Predictions from the input samples themselves; each error is at most
    // 131070, so the 32-bit total cannot overflow and the quotient fits in
    // 16 bits.
    int32_t lTotal = 0;
    int32_t lPrediction = (int32_t(iCoef1) * iP4 + int32_t(iCoef2) * iP5) >> 8;
    int32_t lError = lPrediction - iP3;
    lTotal += lError < 0 ? -lError : lError;
    lPrediction = (int32_t(iCoef1) * iP3 + int32_t(iCoef2) * iP4) >> 8;
    lError = lPrediction - iP2;
    lTotal += lError < 0 ? -lError : lError;
    lPrediction = (int32_t(iCoef1) * iP2 + int32_t(iCoef2) * iP3) >> 8;
    lError = lPrediction - iP1;
    lTotal += lError < 0 ? -lError : lError;
    int32_t iRtn = lTotal / 12;
    if (iRtn < 16) iRtn = 16;
    return int16_t(iRtn);
}

bool adpcm_detail::encodeParams(const waveformat_extended_tag *lpwfPCM,
                                  const waveformat_extended_tag *lpwfADPCM, EncodeParams &p) {
    const uint32_t nChannels = lpwfPCM->nChannels;
    // The per-channel state holds two channels; any other count would have
    // no frame size that fits it.
    if (nChannels != 1 && nChannels != 2) return false;
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(lpwfADPCM);
    p.nChannels = nChannels;
    p.f16Bit = lpwfPCM->wBitsPerSample != 8;
    p.cbSample = (p.f16Bit ? 2 : 1) * nChannels;
    p.wSamplesPerBlock = lpwf->wSamplesPerBlock;
    for (int k = 0; k < ADPCM_NUM_COEF; ++k) {
        p.aiCoef1[k] = lpwf->aCoef[k].iCoef1;
        p.aiCoef2[k] = lpwf->aCoef[k].iCoef2;
    }
    return true;
}

uint32_t adpcmEncode4Bit(const waveformat_extended_tag *lpwfPCM, const uint8_t *hpSrc,
                           const waveformat_extended_tag *lpwfADPCM, uint8_t *hpDst,
                           uint32_t dwSrcLen) {
    static const bool fAvx2 = haveAvx2();
    if (fAvx2) return encodeAvx2(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
    return encodePlain(lpwfPCM, hpSrc, lpwfADPCM, hpDst, dwSrcLen);
}

// ---------------------------------------------------------------------------
// Decoder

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
        store16(hp, int16_t(lSamp));
        hp += 2;
    } else {
        *hp++ = uint8_t((lSamp >> 8) + 128);
    }
}

// High and low nibble of a code byte, sign-extended.
inline int32_t highCode(uint8_t b) {
    return int32_t(int8_t(b)) >> 4;
}
inline int32_t lowCode(uint8_t b) {
    return int32_t(int8_t(uint8_t(b << 4))) >> 4;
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
        const int16_t aiP4[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                  768, 614, 512, 409, 307, 230, 230, 230};
        for (int b = 0; b < 256; ++b) {
            const int hi = b >> 4, lo = b & 15;
            aiCode[b][0] = int16_t(hi >= 8 ? hi - 16 : hi);
            aiCode[b][2] = int16_t(lo >= 8 ? lo - 16 : lo);
            aiFactor[b][0] = aiP4[hi];
            aiFactor[b][2] = aiP4[lo];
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
            const uint32_t w = uint32_t(_mm_cvtsi128_si32(vSamp16));
            std::memcpy(hp, &w, 4);
            hp += 4;
        } else {
            const uint16_t w = uint16_t(_mm_cvtsi128_si32(sse2To8Bit(vSamp16)));
            std::memcpy(hp, &w, 2);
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
        const int32_t iCode = n >= 8 ? int32_t(n) - 16 : int32_t(n);
        const __m128i vSamp16 =
            sse2Step(c, _mm_cvtsi32_si128(iCode & 0xFFFF), _mm_cvtsi32_si128(gaiP4[n]));
        if constexpr (f16Bit) {
            const uint16_t w = uint16_t(_mm_cvtsi128_si32(vSamp16));
            std::memcpy(hp, &w, 2);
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
    constexpr uint32_t h = HEADER_BYTES_PER_CHANNEL * nChannels;
    constexpr uint32_t cbFrame = nChannels * (f16Bit ? 2 : 1);
    const uint32_t wSamplesPerBlock = lpwf->wSamplesPerBlock;
    const uint32_t nCoef = lpwf->wNumCoef & 0xFF;

    // Frames the destination holds: one block's worth per started unit.
    const uint32_t nBlockAlign = lpwf->wfx.nBlockAlign;
    const uint64_t nUnits = nBlockAlign ? (uint64_t(dwSrcLen) + nBlockAlign - 1) / nBlockAlign : 1;
    const uint64_t nCapacity = nUnits * wSamplesPerBlock;

    // Code frames of a whole block (frames 2 to wSamplesPerBlock - 1).
    const uint32_t nCodeFrames = wSamplesPerBlock > 2 ? wSamplesPerBlock - 2 : 0;

    uint64_t dwTotalPos = 0;
    uint64_t dwDecoded = 0;
    uint8_t *hp = hpDst;
    DecodeChannel ch[nChannels];

    while (dwTotalPos < dwSrcLen && dwDecoded < nCapacity) {
        if (dwTotalPos + h > dwSrcLen) break; // an incomplete header yields nothing
        const uint8_t *p = hpSrc + dwTotalPos;
        dwTotalPos += h;
        for (uint32_t m = 0; m < nChannels; ++m) {
            const uint32_t iPair = p[m];
            if (iPair >= nCoef) return 0;
            ch[m].iCoef1 = lpwf->aCoef[iPair].iCoef1;
            ch[m].iCoef2 = lpwf->aCoef[iPair].iCoef2;
            ch[m].iDelta = load16(p + nChannels + 2 * m);
            ch[m].iSamp1 = load16(p + 3 * nChannels + 2 * m);
            ch[m].iSamp2 = load16(p + 5 * nChannels + 2 * m);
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
        const uint64_t nBytesLeft = dwSrcLen - dwTotalPos;
        uint64_t nFrames = nChannels == 2 ? nBytesLeft : 2 * nBytesLeft;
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
            dwTotalPos += nFrames;
        } else {
#if defined(__SSE2__)
            if constexpr (fSse2)
                decodeCodesMonoSse2<f16Bit>(ch[0], pc, nFrames, hp);
            else
#endif
                decodeCodesMono<f16Bit>(ch[0], pc, nFrames, hp);
            dwTotalPos += (nFrames + 1) / 2;
        }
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
