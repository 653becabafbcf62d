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
    // 16-bit PCM of the same rate and channels, as a conversion would write it.
    waveformat_extended_tag pcm{};
    adpcmBuildFormatHeader(lpwfx, &pcm, 16);
    *lpwfxPcm = pcm;
    return true;
}

uint64_t decodedBytes(const waveformat_extended_tag *lpwfx, const waveformat_extended_tag *lpwfxPcm,
                      uint32_t cbSrc) {
    const auto *a = reinterpret_cast<const adpcmwaveformat_tag *>(lpwfx);
    return adpcmDecodedFrames(a, cbSrc) * lpwfxPcm->nBlockAlign;
}

} // namespace

const WaveOutMapper gAdpcmMapper{accepts, decodedBytes, adpcmDecode4Bit};
