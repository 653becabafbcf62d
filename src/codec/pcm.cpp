#include "codec/pcm.h"

#include "platform/le.h"

int16_t pcmIsValidFormat(const waveformat_extended_tag *lpwfx) {
    if (lpwfx == nullptr) return 0;
    if (lpwfx->wFormatTag != WAVE_FORMAT_PCM) return 0;
    if (lpwfx->wBitsPerSample != 8 && lpwfx->wBitsPerSample != 16) return 0;
    if (lpwfx->nChannels == 0 || lpwfx->nChannels > 2) return 0;
    const uint32_t nRate = lpwfx->nSamplesPerSec;
    if (nRate != 44100 && nRate != 22050 && nRate != 11025) return 0;
    return 1;
}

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

    const bool fSrc16 = lpwfPCMSrc->wBitsPerSample > 8;
    const bool fDst16 = lpwfPCMDst->wBitsPerSample > 8;
    const bool fBPSUP = !fSrc16 && fDst16;
    const bool fBPSDOWN = fSrc16 && !fDst16;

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
