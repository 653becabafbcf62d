#include "mapper/adpcmmap.h"

#include "codec/adpcm.h"

namespace {

bool accepts(const waveformat_extended_tag *lpwfx, waveformat_extended_tag *lpwfxPcm) {
    if (lpwfx->wFormatTag != WAVE_FORMAT_ADPCM || !adpcmIsValidFormat(lpwfx)) return false;
    const auto &a = *reinterpret_cast<const adpcmwaveformat_tag *>(lpwfx);
    // A block holds its header (two frames) and two codes a byte. A format
    // that claims more frames than that would have each buffer decoded into
    // room far larger than the data: a few kilobytes of file could ask for
    // gigabytes.
    const uint32_t most = adpcmBlockFrames(lpwfx->nBlockAlign, lpwfx->nChannels);
    if (lpwfx->nSamplesPerSec == 0 || a.wSamplesPerBlock == 0 || a.wSamplesPerBlock > most)
        return false;
    waveformat_extended_tag pcm{};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = lpwfx->nChannels;
    pcm.nSamplesPerSec = lpwfx->nSamplesPerSec;
    pcm.wBitsPerSample = 16;
    pcm.nBlockAlign = uint16_t(2 * lpwfx->nChannels);
    pcm.nAvgBytesPerSec = lpwfx->nSamplesPerSec * pcm.nBlockAlign;
    *lpwfxPcm = pcm;
    return true;
}

uint64_t decodedBytes(const waveformat_extended_tag *lpwfx, const waveformat_extended_tag *lpwfxPcm,
                      uint32_t cbSrc) {
    const auto &a = *reinterpret_cast<const adpcmwaveformat_tag *>(lpwfx);
    const uint64_t units = (uint64_t(cbSrc) + a.wfx.nBlockAlign - 1) / a.wfx.nBlockAlign;
    return units * a.wSamplesPerBlock * lpwfxPcm->nBlockAlign;
}

} // namespace

const WaveOutMapper gAdpcmMapper{accepts, decodedBytes, adpcmDecode4Bit};
