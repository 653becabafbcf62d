#include "convert/wavecheck.h"

#include "convert/waveconv.h"
#include "platform/memory.h"
#include "platform/mmio.h"

#include <algorithm>

namespace {

// About this many bytes (source or decoded, the wider) are handled per read:
// small enough for the decoded samples to stay in the core's cache, large
// enough that the reads cost little beside the decoding.
constexpr uint32_t kReadBytes = 256u << 10;

struct Buffers {
    uint8_t *src = nullptr, *dst = nullptr;
    uint32_t *out = nullptr;
    ~Buffers() {
        GlobalFreePtr(src);
        GlobalFreePtr(dst);
        GlobalFreePtr(out);
    }
};

struct Source {
    HMMIO h = 0;
    ~Source() {
        if (h) mmioClose(h, 0);
    }
};

// Decodes every block of the data held, counting frames and damage.
int checkBlocks(const tWAVEIOCB *lpwio, HMMIO h, uint32_t dwStopGen, tWAVECHECK *c) {
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(&lpwio->wfx);
    const uint32_t unit = lpwio->wfx.nBlockAlign;
    const uint32_t nChannels = lpwio->wfx.nChannels;
    waveformat_extended_tag pcm{};
    if (!wioFormatRecordComplete(lpwio) || !adpcmIsValidFormat(&lpwio->wfx) ||
        lpwf->wSamplesPerBlock < ADPCM_HEADER_FRAMES || !adpcmBlockFrames(unit, nChannels) ||
        !adpcmBuildFormatHeader(&lpwio->wfx, &pcm, 16))
        return WCHECK_BADFORMAT;
    // The wider side sets the units a read takes: a format may claim far
    // more frames a block than its blocks hold.
    const uint32_t stride = uint32_t(adpcmDecodedFrames(lpwf, unit)) * pcm.nBlockAlign;
    const uint32_t perRead = std::max(1u, kReadBytes / std::max(unit, stride));
    Buffers b;
    b.src = static_cast<uint8_t *>(GlobalAllocPtr(size_t(perRead) * unit, false));
    b.dst = static_cast<uint8_t *>(GlobalAllocPtr(size_t(perRead) * stride, false));
    b.out = static_cast<uint32_t *>(GlobalAllocPtr(sizeof(uint32_t) * perRead, false));
    if (!b.src || !b.dst || !b.out) return WCHECK_READERROR;
    uint64_t frames = 0;
    uint32_t done = 0, block = 0;
    while (done < c->dwDataHeld) {
        if (WaveConvStopGeneration() != dwStopGen) return WCHECK_STOPPED;
        const uint32_t want =
            uint32_t(std::min<uint64_t>(uint64_t(perRead) * unit, c->dwDataHeld - done));
        if (mmioRead(h, b.src, int32_t(want)) != int32_t(want)) return WCHECK_READERROR;
        adpcmDecodeBlocks(&lpwio->wfx, b.src, &pcm, b.dst, want, stride, b.out);
        for (uint32_t at = 0, i = 0; at < want; at += unit, ++i, ++block) {
            const uint32_t n = std::min(unit, want - at);
            if (n < adpcmHeaderBytes(nChannels)) {
                c->cbPartial = n; // only the data's last unit can be this short
                continue;
            }
            ++c->dwBlocks;
            if (b.out[i] != 0) {
                frames += b.out[i] / pcm.nBlockAlign;
                continue;
            }
            const int32_t iPair = adpcmBlockBadPair(lpwf, b.src + at, n);
            const uint32_t nFrames = adpcmUnitFrames(lpwf, n);
            if (iPair >= 0) adpcmNoteDamage(&c->damage, lpwf, block, nFrames, iPair);
            frames += nFrames;
        }
        done += want;
    }
    c->dwFrames = uint32_t(std::min<uint64_t>(frames, UINT32_MAX));
    return WCHECK_OK;
}

} // namespace

int WaveCheckData(const WaveFile *lpFile, uint32_t dwStopGen, tWAVECHECK *lpCheck) {
    const tWAVEIOCB *lpwio = lpFile->lpwio;
    *lpCheck = tWAVECHECK{};
    tWAVECHECK &c = *lpCheck;
    c.dwDataClaimed = lpwio->dwDataBytes;
    c.dwFactFrames = lpwio->fNoFact ? 0 : lpwio->dwDataSamples;
    if (!lpwio->dwDataOffset || !lpwio->dwDataBytes) return WCHECK_OK;
    Source src;
    src.h = lpFile->openHandle();
    if (!src.h) return WCHECK_READERROR;
    const int64_t size = mmioFileSize(src.h);
    if (size < 0) return WCHECK_READERROR;
    const int64_t rest = size - int64_t(lpwio->dwDataOffset);
    c.dwDataHeld = rest <= 0 ? 0 : uint32_t(std::min<int64_t>(rest, lpwio->dwDataBytes));
    if (lpwio->wfx.wFormatTag != WAVE_FORMAT_ADPCM) {
        // Samples lie frame by frame; nothing is to be decoded.
        const uint32_t frame = lpwio->wfx.nBlockAlign;
        if (frame) {
            c.dwFrames = c.dwDataHeld / frame;
            c.cbPartial = c.dwDataHeld % frame;
        }
        return WCHECK_OK;
    }
    if (mmioSeek(src.h, lpwio->dwDataOffset, MMIO_SEEK_SET) != lpwio->dwDataOffset)
        return WCHECK_READERROR;
    return checkBlocks(lpwio, src.h, dwStopGen, lpCheck);
}
