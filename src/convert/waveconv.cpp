#include "convert/waveconv.h"

#include "codec/msadpcm.h"
#include "codec/pcm.h"
#include "convert/workers.h"
#include "platform/files.h"
#include "platform/hook.h"
#include "platform/memory.h"
#include "riff/riffwrite.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

thread_local tWAVECONVCB gwc;

namespace {

constexpr FOURCC kWAVE = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC kPlst = mmioFOURCC('p', 'l', 's', 't');

Hook<WaveConvProgressProc> gProgress;

void progress(uint32_t dwDone, uint32_t dwTotal) {
    auto [fn, user] = gProgress.get();
    if (fn) fn(user, dwDone, dwTotal);
}

constexpr const char kTextDone[] = "Conversion completed successfully!";
constexpr const char kTextCorrupt[] = "Conversion aborted -- destination file is corrupt!";

bool fail(tWAVECONVCB *lpwc) {
    WaveConvEnd(lpwc);
    return false;
}

// A whole chunk: its header (with the size given, fixed up at the ascend),
// the data, the ascend.
bool writeChunk(HMMIO h, _MMCKINFO *ck, FOURCC id, uint32_t cbHeader, const void *data,
                uint32_t cb) {
    ck->ckid = id;
    ck->cksize = cbHeader;
    ck->fccType = 0;
    return mmioCreateChunk(h, ck, 0) == 0 && mmioWrite(h, data, int32_t(cb)) == int32_t(cb) &&
           mmioAscend(h, ck, 0) == 0;
}

// Closes the finished destination and moves it into place. Every size
// fix-up and the final flush must have reached the disk: a destination that
// did not is reported as corrupt instead of as done.
bool commit(tWAVECONVCB *lpwc) {
    bool ok = mmioAscend(lpwc->hmmioDst, &lpwc->ckDst, 0) == 0;
    ok = mmioAscend(lpwc->hmmioDst, &lpwc->ckDstRIFF, 0) == 0 && ok;
    ok = !mmioHadWriteError(lpwc->hmmioDst) && ok;
    ok = mmioClose(lpwc->hmmioDst, 0) == 0 && ok;
    lpwc->hmmioDst = 0;
    if (ok) ok = fileReplace(lpwc->szTempPath, lpwc->lpszFilePathDst);
    if (!ok) fileRemove(lpwc->szTempPath);
    lpwc->szTempPath[0] = '\0';
    return ok;
}

} // namespace

void WaveConvSetProgress(WaveConvProgressProc pfn, void *pUser) {
    gProgress.set(pfn, pUser);
}

bool WaveConvEnd(tWAVECONVCB *lpwc) {
    if (lpwc->hmmioSrc) {
        mmioClose(lpwc->hmmioSrc, 0);
        lpwc->hmmioSrc = 0;
    }
    if (lpwc->hmmioDst) {
        mmioAscend(lpwc->hmmioDst, &lpwc->ckDst, 0);
        mmioAscend(lpwc->hmmioDst, &lpwc->ckDstRIFF, 0);
        mmioClose(lpwc->hmmioDst, 0);
        lpwc->hmmioDst = 0;
    }
    // A job that ends here did not succeed: its partial file goes.
    if (lpwc->szTempPath[0]) {
        fileRemove(lpwc->szTempPath);
        lpwc->szTempPath[0] = '\0';
    }
    if (lpwc->hpSrc) {
        GlobalFreePtr(lpwc->hpSrc);
        lpwc->hpSrc = nullptr;
    }
    if (lpwc->hpDst) {
        GlobalFreePtr(lpwc->hpDst);
        lpwc->hpDst = nullptr;
    }
    return true;
}

bool WaveConvBegin(tWAVECONVCB *lpwc) {
    lpwc->hpSrc = static_cast<uint8_t *>(GlobalAllocPtr(lpwc->dwSrcReadSize, true));
    if (!lpwc->hpSrc) return fail(lpwc);
    lpwc->hpDst = static_cast<uint8_t *>(GlobalAllocPtr(lpwc->dwDstBufSize, true));
    if (!lpwc->hpDst) return fail(lpwc);

    // Writing over the source would destroy what is still to be read.
    if (!lpwc->lpszFilePathDst || !lpwc->lpszFilePathDst[0] ||
        fileSame(lpwc->lpszFilePathSrc, lpwc->lpszFilePathDst))
        return fail(lpwc);
    if (!fileCreateTemp(lpwc->lpszFilePathDst, lpwc->szTempPath, sizeof lpwc->szTempPath)) {
        lpwc->szTempPath[0] = '\0';
        return fail(lpwc);
    }
    lpwc->hmmioDst = mmioOpen(lpwc->szTempPath, nullptr, MMIO_CREATE | MMIO_WRITE | MMIO_ALLOCBUF);
    if (!lpwc->hmmioDst) return fail(lpwc);

    lpwc->ckDstRIFF.fccType = kWAVE;
    lpwc->ckDstRIFF.cksize = 0;
    if (mmioCreateChunk(lpwc->hmmioDst, &lpwc->ckDstRIFF, MMIO_CREATERIFF) != 0) return fail(lpwc);

    lpwc->hmmioSrc = mmioOpen(lpwc->lpszFilePathSrc, nullptr, MMIO_READ | MMIO_ALLOCBUF);
    if (!lpwc->hmmioSrc) return fail(lpwc);
    _MMCKINFO ckSrcRIFF{};
    ckSrcRIFF.fccType = kWAVE;
    if (mmioDescend(lpwc->hmmioSrc, &ckSrcRIFF, nullptr, MMIO_FINDRIFF) != 0) return fail(lpwc);

    const uint64_t riffEnd = uint64_t(ckSrcRIFF.dwDataOffset) + ckSrcRIFF.cksize;
    for (;;) {
        _MMCKINFO ck{};
        if (mmioDescend(lpwc->hmmioSrc, &ck, &ckSrcRIFF, 0) != 0) break;
        if (uint64_t(ck.dwDataOffset) + ck.cksize > riffEnd) return fail(lpwc);
        if (ck.ckid == kPlst) riffCopyChunk(lpwc->hmmioSrc, lpwc->hmmioDst, &ck);
        mmioAscend(lpwc->hmmioSrc, &ck, 0);
    }

    if (riffWriteINFO(lpwc->hmmioDst, lpwc->pInfo) != 0) return fail(lpwc);

    const int64_t first = int64_t(ckSrcRIFF.dwDataOffset) + 4;
    if (mmioSeek(lpwc->hmmioSrc, first, MMIO_SEEK_SET) == -1) return fail(lpwc);
    _MMCKINFO ckData{};
    ckData.ckid = mmioFOURCC('d', 'a', 't', 'a');
    mmioDescend(lpwc->hmmioSrc, &ckData, &ckSrcRIFF, MMIO_FINDCHUNK);
    // The open takes the first data chunk that holds data; a search by id
    // would stop at an empty one before it and read the next chunk's header
    // as samples. Go where the open found the data.
    if (lpwc->dwSrcDataOffset &&
        mmioSeek(lpwc->hmmioSrc, lpwc->dwSrcDataOffset, MMIO_SEEK_SET) != lpwc->dwSrcDataOffset)
        return fail(lpwc);

    const uint32_t cbFormat =
        lpwc->lpwfxDst->wFormatTag == WAVE_FORMAT_PCM ? 16u : 18u + lpwc->lpwfxDst->cbSize;
    // "fmt " is created with its final size, "fact" with 0 until its ascend.
    if (!writeChunk(lpwc->hmmioDst, &lpwc->ckDst, mmioFOURCC('f', 'm', 't', ' '), cbFormat,
                    lpwc->lpwfxDst, cbFormat))
        return fail(lpwc);
    if (lpwc->lpwfxDst->wFormatTag != WAVE_FORMAT_PCM &&
        !writeChunk(lpwc->hmmioDst, &lpwc->ckDst, mmioFOURCC('f', 'a', 'c', 't'), 0,
                    &lpwc->dwSrcSamples, 4))
        return fail(lpwc);
    lpwc->ckDst = {};
    lpwc->ckDst.ckid = mmioFOURCC('d', 'a', 't', 'a');
    if (mmioCreateChunk(lpwc->hmmioDst, &lpwc->ckDst, 0) != 0) return fail(lpwc);
    return true;
}

namespace {

// Blocks are converted a run at a time on several cores when the job is long
// enough to gain from it. The run's buffers stay near one megabyte a side,
// so memory does not grow with the file.
constexpr uint32_t kRunBytes = 1u << 20;
constexpr uint32_t kMinUnitsForWorkers = 64;
std::atomic<int> gWorkers{-1}; // -1: as many as the machine has cores, less one, up to 7

unsigned workersWanted() {
    const int n = gWorkers.load();
    if (n >= 0) return unsigned(n);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(cores - 1, 7u) : 0;
}

struct Run {
    const tWAVECONVCB *wc;
    const uint8_t *src;
    uint8_t *dst;
    uint32_t *out; // bytes each unit produced
    uint32_t len;  // source bytes in the run
};

void convertUnit(void *p, uint32_t i) {
    const Run &r = *static_cast<const Run *>(p);
    const uint32_t unit = r.wc->dwSrcReadSize;
    const uint32_t at = i * unit;
    const uint32_t n = std::min(unit, r.len - at);
    r.out[i] = r.wc->fpConvert(r.wc->lpwfxSrc, r.src + at, r.wc->lpwfxDst,
                               r.dst + size_t(i) * r.wc->dwDstBufSize, n);
}

// One unit per step, in the caller's thread.
bool convertSerial(tWAVECONVCB *lpwc) {
    uint32_t done = 0;
    while (done < lpwc->dwSrcBytes) {
        const uint32_t n = std::min(lpwc->dwSrcReadSize, lpwc->dwSrcBytes - done);
        const int32_t r = mmioRead(lpwc->hmmioSrc, lpwc->hpSrc, int32_t(n));
        if (r < 0) return false; // a read error is not a length
        if (r == 0) break;       // the data chunk claimed more than the file holds
        done += uint32_t(r);
        const uint32_t m =
            lpwc->fpConvert(lpwc->lpwfxSrc, lpwc->hpSrc, lpwc->lpwfxDst, lpwc->hpDst, uint32_t(r));
        if (m > lpwc->dwDstBufSize ||
            (m && mmioWrite(lpwc->hmmioDst, lpwc->hpDst, int32_t(m)) != int32_t(m)))
            return false;
        progress(done, lpwc->dwSrcBytes);
    }
    return true;
}

// A run of units per step: one read, the units converted side by side, their
// outputs written in order. The file written is the same, byte for byte, as
// one unit per step writes: every read but the last delivers whole units, so
// the units fall on the same bytes.
bool convertRuns(tWAVECONVCB *lpwc, WorkerPool &pool, uint32_t unitsPerRun, uint8_t *src,
                 uint8_t *dst, uint32_t *out) {
    const uint32_t unit = lpwc->dwSrcReadSize;
    uint32_t done = 0;
    while (done < lpwc->dwSrcBytes) {
        const uint32_t want = std::min(unit * unitsPerRun, lpwc->dwSrcBytes - done);
        const int32_t r = mmioRead(lpwc->hmmioSrc, src, int32_t(want));
        if (r < 0) return false;
        if (r == 0) break;
        done += uint32_t(r);
        Run run{lpwc, src, dst, out, uint32_t(r)};
        const uint32_t units = (uint32_t(r) + unit - 1) / unit;
        pool.run(convertUnit, &run, units);
        for (uint32_t i = 0; i < units; ++i) {
            const uint32_t m = out[i];
            if (m > lpwc->dwDstBufSize ||
                (m && mmioWrite(lpwc->hmmioDst, dst + size_t(i) * lpwc->dwDstBufSize, int32_t(m)) !=
                          int32_t(m)))
                return false;
        }
        progress(done, lpwc->dwSrcBytes);
    }
    return true;
}

// Converts all data, on several cores when that pays. Runs serially when the
// job is short, the machine has one core, or the run buffers or threads
// cannot be had.
bool convertAll(tWAVECONVCB *lpwc) {
    const uint32_t unit = lpwc->dwSrcReadSize;
    const unsigned workers = workersWanted();
    const uint32_t units = unit ? uint32_t((uint64_t(lpwc->dwSrcBytes) + unit - 1) / unit) : 0;
    if (workers == 0 || units < kMinUnitsForWorkers) return convertSerial(lpwc);
    const uint32_t widest = std::max(unit, lpwc->dwDstBufSize);
    const uint32_t perRun = std::min(units, std::max(2u, kRunBytes / std::max(widest, 1u)));
    auto *src = static_cast<uint8_t *>(GlobalAllocPtr(size_t(perRun) * unit, false));
    auto *dst = static_cast<uint8_t *>(GlobalAllocPtr(size_t(perRun) * lpwc->dwDstBufSize, false));
    auto *out = static_cast<uint32_t *>(GlobalAllocPtr(sizeof(uint32_t) * perRun, false));
    bool ok;
    if (!src || !dst || !out || uint64_t(perRun) * unit > uint64_t(INT32_MAX)) {
        ok = convertSerial(lpwc);
    } else {
        try {
            WorkerPool pool(workers);
            ok = convertRuns(lpwc, pool, perRun, src, dst, out);
        } catch (...) {
            ok = false; // nothing may escape to the caller
        }
    }
    GlobalFreePtr(src);
    GlobalFreePtr(dst);
    GlobalFreePtr(out);
    return ok;
}

} // namespace

void WaveConvSetWorkers(int nWorkers) {
    gWorkers = nWorkers < 0 ? -1 : nWorkers;
}

bool WaveConvConvert(tWAVECONVCB *lpwc) {
    if (!convertAll(lpwc)) return fail(lpwc);
    const bool ok = commit(lpwc);
    WaveConvEnd(lpwc);
    return ok;
}

bool DoConvert(tWAVECONVCB *lpwc) {
    if (!WaveConvBegin(lpwc) || !WaveConvConvert(lpwc)) {
        SetError(MVERR_DESTCORRUPT, kTextCorrupt);
        return false;
    }
    SetError(MVERR_NONE, kTextDone);
    return true;
}

namespace {

uint16_t samplesPerBlock(const waveformat_extended_tag *lpwfx) {
    return reinterpret_cast<const adpcmwaveformat_tag *>(lpwfx)->wSamplesPerBlock;
}

// A block must have room for its header, which alone holds two frames. A
// format whose blocks cannot would decode to nothing and the job would still
// report success, so it is refused as not valid.
bool blocksDecodable(const waveformat_extended_tag *lpwfx) {
    return msadpcmBlockFrames(lpwfx->nBlockAlign, lpwfx->nChannels) && samplesPerBlock(lpwfx) >= 2;
}

} // namespace

bool WaveConvSaveFileAs() {
    if (!glpwio || !glpwfx) return false;
    const waveformat_extended_tag *src = glpwfx;
    const char *text = nullptr;
    size_t cbHeader = 0;
    CONVERTPROC convert = nullptr;
    switch (src->wFormatTag) {
    case WAVE_FORMAT_PCM:
        if (!pcmIsValidFormat(src)) {
            text = "This PCM wave file is not valid for conversion!";
        } else {
            cbHeader = sizeof(adpcmwaveformat_tag);
            convert = msadpcmEncode4Bit;
        }
        break;
    case WAVE_FORMAT_ADPCM:
        // The record is read as far as its cbSize says: a "fmt " chunk that
        // stops short of that holds no coefficient table to check.
        if (!wioFormatRecordComplete(glpwio) || !msadpcmIsValidFormat(src) ||
            !blocksDecodable(src)) {
            text = "This ADPCM wave file is not valid for conversion!";
        } else {
            cbHeader = sizeof(waveformat_extended_tag);
            convert = msadpcmDecode4Bit;
        }
        break;
    default:
        text = "This wave converter application does not know how to convert current format!";
        break;
    }
    if (text) {
        SetError(MVERR_BADSOURCE, text);
        return false;
    }

    auto *header = static_cast<waveformat_extended_tag *>(GlobalAllocPtr(cbHeader, true));
    if (!header) {
        SetError(MVERR_NOHEADERMEM, "Could not allocate destination conversion header!");
        return false;
    }
    bool result = false;
    if (!msadpcmBuildFormatHeader(src, header, giDecodeBits)) {
        SetError(MVERR_BADHEADER, "There is something invalid/corrupt in the source header!");
    } else {
        gwc = tWAVECONVCB{};
        gwc.dwSrcSamples = glpwio->dwDataSamples;
        gwc.lpszFilePathSrc = gszWaveFilePath;
        gwc.lpwfxSrc = src;
        gwc.dwSrcBytes = glpwio->dwDataBytes;
        gwc.dwSrcDataOffset = glpwio->dwDataOffset;
        gwc.lpszFilePathDst = gszSaveFilePath;
        gwc.lpwfxDst = header;
        gwc.fpConvert = convert;
        gwc.pInfo = glpwio->pInfo;
        if (header->wFormatTag == WAVE_FORMAT_PCM) {
            gwc.dwSrcReadSize = src->nBlockAlign;
            gwc.dwDstBufSize = uint32_t(samplesPerBlock(src)) * header->nBlockAlign;
        } else {
            // One read must never hold more frames than one block, so the
            // unit comes from the frame size itself, not from a block
            // alignment field that nothing has checked.
            const uint32_t frame = uint32_t(src->nChannels) * (src->wBitsPerSample / 8u);
            gwc.dwSrcReadSize = uint32_t(samplesPerBlock(header)) * frame;
            gwc.dwDstBufSize = header->nBlockAlign;
        }
        result = DoConvert(&gwc);
    }
    GlobalFreePtr(header);
    return result;
}
