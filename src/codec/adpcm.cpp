// The ADPCM format record's validation and the building of a conversion's
// destination header (the record and its tables are in adpcm.h). The
// encoders and the decoder live in files of their own beside this one.
#include "codec/adpcm.h"

#include "codec/pcm.h"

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

int32_t adpcmBlockBadPair(const adpcmwaveformat_tag *lpwf, const uint8_t *pBlock,
                          uint32_t cbBlock) {
    const uint32_t nChannels = lpwf->wfx.nChannels;
    // The decoder reads the pair bytes only once the whole header is there.
    if (cbBlock < adpcmHeaderBytes(nChannels)) return -1;
    const uint32_t nCoef = lpwf->wNumCoef & 0xFF;
    for (uint32_t m = 0; m < nChannels; ++m)
        if (pBlock[m] >= nCoef) return pBlock[m];
    return -1;
}

namespace {
// 256 bytes per channel, scaled up with the rate in whole steps.
uint32_t defaultBlockBytes(uint32_t nChannels, uint32_t nRate) {
    uint32_t n = 256 * nChannels;
    if (nRate > 11025) n *= nRate / 11000;
    return n;
}
} // namespace

int16_t adpcmBuildEncodeHeader(uint32_t nChannels, uint32_t nRate, uint32_t nFramesPerBlock,
                               adpcmwaveformat_tag *lpwf) {
    if (lpwf == nullptr || (nChannels != 1 && nChannels != 2)) return 0;
    if (nRate == 0 || nRate > ADPCM_MAX_RATE) return 0;
    uint32_t nBlockAlign;
    if (nFramesPerBlock == 0) {
        nBlockAlign = defaultBlockBytes(nChannels, nRate);
    } else {
        if (nFramesPerBlock < ADPCM_HEADER_FRAMES || nFramesPerBlock > UINT16_MAX) return 0;
        nBlockAlign = adpcmBlockBytes(nFramesPerBlock, nChannels);
    }
    if (nBlockAlign > UINT16_MAX) return 0;
    // A block of odd codes in mono has room for one frame more than asked
    // for; the frames per block are what was asked.
    const uint32_t spb =
        nFramesPerBlock ? nFramesPerBlock : adpcmBlockFrames(nBlockAlign, nChannels);
    if (spb > UINT16_MAX) return 0;

    lpwf->wfx.wFormatTag = WAVE_FORMAT_ADPCM;
    lpwf->wfx.nSamplesPerSec = nRate;
    lpwf->wfx.nChannels = uint16_t(nChannels);
    lpwf->wfx.wBitsPerSample = 4;
    lpwf->wfx.nBlockAlign = uint16_t(nBlockAlign);
    lpwf->wSamplesPerBlock = uint16_t(spb);

    const uint32_t h = adpcmHeaderBytes(nChannels);
    const uint32_t d = (nRate * nChannels * 4) / 8;
    if (nFramesPerBlock == 0 ||
        spb == adpcmBlockFrames(defaultBlockBytes(nChannels, nRate), nChannels))
        lpwf->wfx.nAvgBytesPerSec = d + h + (d / nBlockAlign) * h;
    else // a block of the caller's choosing: its true byte rate
        lpwf->wfx.nAvgBytesPerSec = uint32_t(uint64_t(nRate) * nBlockAlign / spb);

    lpwf->wfx.cbSize = ADPCM_CBSIZE;
    lpwf->wNumCoef = ADPCM_NUM_COEF;
    for (int k = 0; k < ADPCM_NUM_COEF; ++k) {
        lpwf->aCoef[k].iCoef1 = gaiCoef1[k];
        lpwf->aCoef[k].iCoef2 = gaiCoef2[k];
    }
    return 1;
}

int16_t adpcmBuildFormatHeader(const waveformat_extended_tag *lpwfxSrc,
                               waveformat_extended_tag *lpwfxDst, int16_t iDecodeBits) {
    if (lpwfxSrc == nullptr || lpwfxDst == nullptr) return 0;

    if (lpwfxSrc->wFormatTag == WAVE_FORMAT_PCM) {
        if (!pcmIsValidFormat(lpwfxSrc)) return 0;
        return adpcmBuildEncodeHeader(lpwfxSrc->nChannels, lpwfxSrc->nSamplesPerSec, 0,
                                      reinterpret_cast<adpcmwaveformat_tag *>(lpwfxDst));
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
