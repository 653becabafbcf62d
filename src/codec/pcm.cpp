/*
 * Converts linear PCM samples between sizes, channel counts and rates, and narrows wider integers
 * and floats to 16 bits. The converter passes one source frame at a time through a two-channel
 * buffer and writes it as often as the rates require. The reducer works inside the caller's
 * buffer, so its result can be handed on as 16-bit input. Nothing is remembered between calls.
 */
#include "codec/pcm.h"

#include "platform/le.h"

#include <cmath>
#include <cstring>

int16_t pcmIsValidFormat(const waveformat_extended_tag *lpwfx) {
    if (lpwfx == nullptr) return 0;
    if (lpwfx->wFormatTag != WAVE_FORMAT_PCM) return 0;
    if (lpwfx->wBitsPerSample != 8 && lpwfx->wBitsPerSample != 16) return 0;
    if (lpwfx->nChannels == 0 || lpwfx->nChannels > 2) return 0;
    const uint32_t nRate = lpwfx->nSamplesPerSec;
    if (nRate != 44100 && nRate != 22050 && nRate != 11025) return 0;
    return 1;
}

// The skipping for a lower rate starts afresh on each call, so a source passed in pieces has to be
// cut at multiples of the decimation factor in frames to give the same output as one call.
uint32_t pcmtopcm(const waveformat_extended_tag *lpwfPCMSrc, const uint8_t *hpSrc,
                  const waveformat_extended_tag *lpwfPCMDst, uint8_t *hpDst, uint32_t dwSrcLen) {
    const uint8_t bSrcChannels = uint8_t(lpwfPCMSrc->nChannels);
    const uint8_t bDstChannels = uint8_t(lpwfPCMDst->nChannels);
    const uint32_t dwSrcSampleRate = lpwfPCMSrc->nSamplesPerSec;
    const uint32_t dwDstSampleRate = lpwfPCMDst->nSamplesPerSec;
    // The frame buffer holds two channels. A source without channels has no
    // frame to advance by, and a rate of 0 has no ratio.
    if (lpwfPCMSrc->nChannels == 0 || lpwfPCMSrc->nChannels > 2 || lpwfPCMDst->nChannels > 2)
        return 0;
    if (dwSrcSampleRate == 0 || dwDstSampleRate == 0) return 0;

    // Any size above 8 is read as 16 bits, so wider samples must be reduced beforehand.
    const bool fSrc16 = lpwfPCMSrc->wBitsPerSample > 8;
    const bool fDst16 = lpwfPCMDst->wBitsPerSample > 8;
    const bool fBPSUP = !fSrc16 && fDst16;
    const bool fBPSDOWN = fSrc16 && !fDst16;

    // 11025 to 44100 gives 4 repeats; 44100 to 22050 gives a decimation of 2 and leaves the repeat
    // count at 1, so a kept frame is written once.
    uint16_t wInterpFactor = 1;
    uint16_t wDecimationFactor = 0;
    if (dwDstSampleRate > dwSrcSampleRate)
        wInterpFactor = uint16_t(dwDstSampleRate / dwSrcSampleRate);
    else if (dwDstSampleRate < dwSrcSampleRate)
        wDecimationFactor = uint16_t(dwSrcSampleRate / dwDstSampleRate);

    const uint32_t cbSrcFrame = uint32_t(bSrcChannels) * (fSrc16 ? 2 : 1);
    uint8_t newSample8[2] = {0, 0};
    int16_t newSample16[2] = {0, 0};

    uint32_t dwTotalPos = 0;
    uint32_t dwTotalDst = 0;
    while (dwTotalPos < dwSrcLen) {
        // The skip comes before the kept frame: with a factor of 2, frames 1, 3 and 5 (from 0)
        // survive, and a final group without its last frame yields nothing.
        if (wDecimationFactor != 0) {
            const uint64_t cbSkip = uint64_t(wDecimationFactor - 1) * cbSrcFrame;
            if (cbSkip >= dwSrcLen - dwTotalPos) break;
            dwTotalPos += uint32_t(cbSkip);
        }
        if (cbSrcFrame > dwSrcLen - dwTotalPos) break;

        const uint8_t *p = hpSrc + dwTotalPos;
        for (uint32_t m = 0; m < bSrcChannels; ++m) {
            if (fBPSUP) {
                newSample16[m] = pcm8To16(p[m]);
            } else if (fBPSDOWN) {
                const int16_t s = int16_t(le16(p + 2 * m));
                // Offset form rounded to the nearest step of 256; the top
                // half step has no byte above it and stays at 0xFF.
                const int32_t v = (int32_t(s) + 32768 + 128) >> 8;
                // -32768 becomes 0, 0 becomes 128, and 32767 reaches 256 before the cap.
                newSample8[m] = uint8_t(v > 255 ? 255 : v);
            } else if (fSrc16) {
                newSample16[m] = int16_t(le16(p + 2 * m));
            } else {
                newSample8[m] = p[m];
            }
        }
        dwTotalPos += cbSrcFrame;

        for (uint32_t r = 0; r < wInterpFactor; ++r) {
            for (uint32_t d = 0; d < bDstChannels; ++d) {
                // A mono source feeds index 0 to both sides.
                const uint32_t m = bSrcChannels < bDstChannels ? bSrcChannels - 1u : d;
                if (!fDst16) {
                    hpDst[dwTotalDst++] = newSample8[m];
                } else {
                    putLe16(hpDst + dwTotalDst, uint16_t(newSample16[m]));
                    dwTotalDst += 2;
                }
            }
        }
    }
    return dwTotalDst;
}

namespace {

int16_t clip16(int64_t v) {
    return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

int16_t floatTo16(double x) {
    // NaN fails both comparisons below and would reach the integer cast, which is undefined for
    // it; infinities are caught by the limits.
    if (std::isnan(x)) return 0;
    const double y = std::floor(x * 32768.0 + 0.5);
    return int16_t(y >= 32767.0 ? 32767 : y <= -32768.0 ? -32768 : int32_t(y));
}

} // namespace

int16_t pcmFloatTo16(double x) {
    return floatTo16(x);
}

uint32_t pcmReduceTo16(PcmWide k, uint8_t *pBuf, uint32_t cbBuf) {
    // Must precede the size lookup, which would answer 4 for this kind.
    if (k == PcmWide::None) return cbBuf;
    const uint32_t size = pcmWideBytes(k);
    const uint32_t n = cbBuf / size;
    // Sample i is read before anything is written over its bytes, and is
    // written at 2i, below where any later sample lies.
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *p = pBuf + size_t(i) * size;
        int16_t s = 0;
        switch (k) {
        case PcmWide::Int24: {
            // The three bytes fill the top of the word so that the shift back extends the sign: FF
            // FF FF gives -1.
            const int32_t v =
                int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
            s = clip16((int64_t(v) + 128) >> 8);
            break;
        }
        case PcmWide::Int32:
            // Widened first, since adding the half to 0x7FFFFFFF would overflow 32 bits; the sum
            // shifts to 32768 and is clipped to 32767.
            s = clip16((int64_t(int32_t(le32(p))) + 32768) >> 16);
            break;
        case PcmWide::Float32: {
            const uint32_t bits = le32(p);
            float f;
            std::memcpy(&f, &bits, 4);
            s = floatTo16(f);
            break;
        }
        case PcmWide::Float64: {
            const uint64_t bits = uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
            double d;
            std::memcpy(&d, &bits, 8);
            s = floatTo16(d);
            break;
        }
        case PcmWide::None:
            break;
        }
        putLe16(pBuf + size_t(i) * 2, uint16_t(s));
    }
    return n * 2;
}
