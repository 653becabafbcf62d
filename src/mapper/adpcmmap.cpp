#include "mapper/adpcmmap.h"

#include "codec/adpcm.h"

#include <algorithm>
#include <cstring>

namespace {

bool accepts(const waveformat_extended_tag *lpwfx, waveformat_extended_tag *lpwfxPcm) {
    if (lpwfx->wFormatTag != WAVE_FORMAT_ADPCM || !adpcmIsValidFormat(lpwfx)) return false;
    const auto &a = *reinterpret_cast<const adpcmwaveformat_tag *>(lpwfx);
    // A block holds its header (two frames) and two codes a byte. A format
    // that claims more frames than that would have each buffer decoded into
    // room far larger than the data: a few kilobytes of file could ask for
    // gigabytes.
    if (lpwfx->nSamplesPerSec == 0 || a.wSamplesPerBlock == 0 ||
        adpcmFramesPerBlock(&a) < a.wSamplesPerBlock)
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

// Units decoded per call of the decoder of several blocks.
constexpr uint32_t kUnitsPerCall = 64;

// A buffer of whole blocks, the last one possibly short. A block that cannot
// be decoded plays as silence of its frames, so the sound that follows
// comes at its time and the clock, which counts the frames played, stays
// right; whatever else gives less than a whole block (the end of the data)
// is closed up.
uint32_t decodeKeepingTime(const waveformat_extended_tag *lpwfADPCM, const uint8_t *hpSrc,
                           const waveformat_extended_tag *lpwfPCM, uint8_t *hpDst,
                           uint32_t dwSrcLen) {
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(lpwfADPCM);
    const uint32_t unit = lpwfADPCM->nBlockAlign;
    if (!unit) return adpcmDecode4Bit(lpwfADPCM, hpSrc, lpwfPCM, hpDst, dwSrcLen);
    const uint32_t cbFrame = lpwfPCM->nBlockAlign;
    const uint32_t stride = uint32_t(adpcmDecodedFrames(lpwf, unit)) * cbFrame;
    const uint8_t silence = lpwfPCM->wBitsPerSample == 8 ? 0x80 : 0;
    uint32_t out[kUnitsPerCall];
    uint8_t *hp = hpDst;
    for (uint32_t at = 0; at < dwSrcLen;) {
        const uint32_t len =
            uint32_t(std::min<uint64_t>(uint64_t(kUnitsPerCall) * unit, dwSrcLen - at));
        // Decoded where the output stands; only a unit that gave less than
        // a block moves what follows it.
        adpcmDecodeBlocks(lpwfADPCM, hpSrc + at, lpwfPCM, hp, len, stride, out);
        uint8_t *end = hp;
        for (uint32_t i = 0, u = 0; u < len; ++i, u += unit) {
            const uint32_t n = std::min(unit, len - u);
            uint32_t m = out[i];
            if (m == 0 && adpcmBlockBadPair(lpwf, hpSrc + at + u, n) >= 0) {
                m = adpcmUnitFrames(lpwf, n) * cbFrame;
                std::memset(hp + size_t(i) * stride, silence, m);
            }
            if (end != hp + size_t(i) * stride) std::memmove(end, hp + size_t(i) * stride, m);
            end += m;
        }
        hp = end;
        at += len;
    }
    return uint32_t(hp - hpDst);
}

} // namespace

const WaveOutMapper gAdpcmMapper{accepts, decodedBytes, decodeKeepingTime};
