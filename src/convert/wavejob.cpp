// A conversion job's life: the destination begun (the carried chunks, the
// INFO list, the format, the frame count), the data converted through the
// run pipeline, the frame count set to what was converted, the destination
// committed into place, and every way out in between, with the outcome told
// back in a result record.
#include "convert/jobsteps.h"

#include "codec/adpcm.h"

#include "platform/memory.h"
#include "platform/reason.h"
#include "riff/riffwrite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

constexpr const char kTextDone[] = "Conversion completed successfully!";
constexpr const char kTextCorrupt[] = "Conversion aborted -- destination file is corrupt!";
constexpr const char kTextStopped[] = "Conversion stopped -- destination file left as it was!";
constexpr const char kTextExists[] = "Conversion abandoned -- the destination exists!";
constexpr const char kTextDamaged[] = "Conversion abandoned -- a block of the source is damaged!";

// Counted up by every stop request. A signal handler may count it, so it
// must work without a lock.
std::atomic<uint32_t> gStopGeneration{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Whether the job is to stop now; remembers it in the job. The one place
// that decides, so that other reasons to stop a job can join it here.
} // namespace

bool waveConvStopRequested(tWAVECONVCB *lpwc) {
    if (gStopGeneration.load(std::memory_order_relaxed) != lpwc->dwStopGen) lpwc->fStopped = true;
    if (lpwc->opt.pStop && *lpwc->opt.pStop) lpwc->fStopped = true;
    return lpwc->fStopped;
}

void waveConvProgress(const tWAVECONVCB *lpwc, uint32_t dwDone, uint32_t dwTotal) {
    if (!lpwc->pfnProgress) return;
    // Decoded samples are told as the source bytes they come from, so that
    // progress counts what the caller sees of the file.
    if (lpwc->dataSource && dwTotal) {
        dwDone = uint32_t(uint64_t(dwDone) * lpwc->dwDataSourceBytes / dwTotal);
        dwTotal = lpwc->dwDataSourceBytes;
    }
    lpwc->pfnProgress(lpwc->pProgressUser, dwDone, dwTotal);
}

namespace {

bool fail(tWAVECONVCB *lpwc) {
    WaveConvEnd(lpwc);
    return false;
}

// Closes the finished destination and moves it into place. Every size
// fix-up and the final flush must have reached the disk: a destination that
// did not is reported as corrupt instead of as done.
bool commit(tWAVECONVCB *lpwc) {
    bool ok = waveDestEndData(&lpwc->dst);
    ok = ok && waveConvWriteTail(lpwc);
    ok = waveDestFinish(&lpwc->dst) && ok;
    // The last moment a stop leaves the destination as it was.
    if (ok && waveConvStopRequested(lpwc)) ok = false;
    if (ok) {
        const int err = waveDestCommit(&lpwc->dst, lpwc->opt.fNoReplace);
        ok = err == 0;
        // A destination that waited for a reader, given up for a stop.
        if (err == EINTR) waveConvStopRequested(lpwc);
    }
    waveDestAbandon(&lpwc->dst);
    return ok;
}

// Source bytes of sample data the file really holds: what its data chunk
// claims, or less when the file ends first (a cut-off recording).
uint32_t srcBytesHeld(const tWAVECONVCB *lpwc) {
    const int64_t size = mmioFileSize(lpwc->hmmioSrc);
    const int64_t rest = size - int64_t(lpwc->dwSrcDataOffset);
    if (size < 0 || rest <= 0) return 0;
    return uint32_t(std::min<int64_t>(rest, lpwc->dwSrcBytes));
}

// The data bytes one unit of n source bytes converts into.
uint64_t unitOutput(const tWAVECONVCB *lpwc, uint32_t n) {
    if (n == 0) return 0;
    if (lpwc->lpwfxDst->wFormatTag != WAVE_FORMAT_PCM) return lpwc->dwDstBufSize;
    const auto *src = reinterpret_cast<const adpcmwaveformat_tag *>(lpwc->lpwfxSrc);
    return uint64_t(adpcmUnitFrames(src, n)) * lpwc->lpwfxDst->nBlockAlign;
}

// The data bytes the whole job will write: what the source's units give,
// or fewer when the output stops at the "fact" count.
uint64_t outputBytes(const tWAVECONVCB *lpwc) {
    const uint32_t unit = lpwc->dwSrcReadSize;
    const uint32_t held = srcBytesHeld(lpwc);
    if (unit == 0) return 0;
    const uint64_t all =
        uint64_t(held / unit) * unitOutput(lpwc, unit) + unitOutput(lpwc, held % unit);
    return lpwc->opt.fCutAtFact ? std::min(all, lpwc->cbDstLimit) : all;
}

// A RIFF file gives its size in 32 bits: a destination whose data would take
// it past that cannot be written, and is refused before any data is.
// Decoding to 8 bits halves the data, which the reason then says.
bool destinationFits(tWAVECONVCB *lpwc) {
    const bool fDecode16 =
        lpwc->lpwfxDst->wFormatTag == WAVE_FORMAT_PCM && lpwc->lpwfxDst->wBitsPerSample == 16;
    const uint64_t cbOutput = outputBytes(lpwc);
    if (!waveDestDataFitsHalved(&lpwc->dst, cbOutput, lpwc->cbTail, fDecode16)) return false;
    waveDestPlanData(&lpwc->dst,
                     lpwc->opt.fCutAtFact ? std::min(cbOutput, lpwc->cbDstLimit) : cbOutput,
                     lpwc->cbTail);
    return true;
}

} // namespace

bool WaveConvEnd(tWAVECONVCB *lpwc) {
    if (lpwc->hmmioSrc) {
        mmioClose(lpwc->hmmioSrc, 0);
        lpwc->hmmioSrc = 0;
    }
    // A job that ends here did not succeed: its partial file goes.
    waveDestAbandon(&lpwc->dst);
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

namespace {

// Everything of the destination before its data: the form, the carried
// chunks, the INFO list, the format, the frame count, the data chunk begun.
bool beginDestination(tWAVECONVCB *lpwc) {
    if (lpwc->sink) {
        if (!waveDestOpenSink(&lpwc->dst, lpwc->sink)) return false;
    } else {
        // Writing over the source would destroy what is still to be read.
        const std::string &srcPath = lpwc->lpSource->path;
        if (!lpwc->lpszFilePathDst || !lpwc->lpszFilePathDst[0] ||
            (!srcPath.empty() && fileSame(srcPath.c_str(), lpwc->lpszFilePathDst)))
            return false;
        if (!waveDestOpenFile(&lpwc->dst, lpwc->lpszFilePathDst, lpwc->opt.fNoReplace))
            return false;
    }

    lpwc->hmmioSrc = lpwc->lpSource->openHandle();
    if (!lpwc->hmmioSrc) return false;
    // The same again between the files as opened: a destination that became
    // the source after the check of the paths above must not be written. A
    // source that is no file (memory, a stream) cannot be the destination.
    uint64_t dev = 0, ino = 0;
    const FileDest &file = lpwc->dst.file;
    if (lpwc->dst.fToFile && file.kind != FileDestKind::New &&
        mmioFileIdentity(lpwc->hmmioSrc, &dev, &ino) && dev == uint64_t(file.checkedDev) &&
        ino == uint64_t(file.checkedIno))
        return false;
    // Playlists are carried over as they are, and when asked every chunk the
    // conversion does not write afresh; those that stood after the data go
    // after it, at the commit.
    if (!waveConvCarryChunks(lpwc)) return false;

    if (riffWriteINFO(lpwc->dst.h, lpwc->pInfo, lpwc->opt.fKeepUnknownInfo, lpwc->hmmioSrc) != 0)
        return false;

    // Decoded samples are read from a source of their own; the chunks
    // after the data are read from the file again at the commit.
    if (lpwc->dataSource) {
        mmioClose(lpwc->hmmioSrc, 0);
        lpwc->hmmioSrc = mmioOpenSource(lpwc->dataSource);
        if (!lpwc->hmmioSrc) return fail(lpwc);
    }

    // The data is read from where the open found it: the first data chunk
    // that holds data.
    if (lpwc->dwSrcDataOffset &&
        mmioSeek(lpwc->hmmioSrc, lpwc->dwSrcDataOffset, MMIO_SEEK_SET) != lpwc->dwSrcDataOffset)
        return false;

    const uint32_t cbFormat =
        lpwc->lpwfxDst->wFormatTag == WAVE_FORMAT_PCM ? 16u : 18u + lpwc->lpwfxDst->cbSize;
    if (!waveDestWriteFormat(&lpwc->dst, lpwc->lpwfxDst, cbFormat)) return false;
    if (lpwc->lpwfxDst->wFormatTag != WAVE_FORMAT_PCM &&
        !waveDestWriteFact(&lpwc->dst, lpwc->dwSrcSamples))
        return false;
    return destinationFits(lpwc) && waveDestBeginData(&lpwc->dst);
}

} // namespace

bool WaveConvBegin(tWAVECONVCB *lpwc) {
    lpwc->hpSrc = static_cast<uint8_t *>(GlobalAllocPtr(lpwc->dwSrcReadSize, true));
    if (!lpwc->hpSrc) return fail(lpwc);
    lpwc->hpDst = static_cast<uint8_t *>(GlobalAllocPtr(lpwc->dwDstBufSize, true));
    if (!lpwc->hpDst) return fail(lpwc);
    if (beginDestination(lpwc)) return true;
    // An output that a plain WAVE file cannot hold is begun again as RF64,
    // whose "ds64" chunk must follow the form's header: the form is chosen
    // before any data is written, and files that fit keep their bytes.
    if (!lpwc->dst.fTooLarge || !lpwc->opt.fRf64 || lpwc->dst.fRf64) return fail(lpwc);
    mmioClose(lpwc->hmmioSrc, 0);
    lpwc->hmmioSrc = 0;
    waveDestAbandon(&lpwc->dst);
    lpwc->dst = WaveDest{};
    lpwc->dst.fRf64 = true;
    lpwc->leftOut = {};
    lpwc->dwTailFrom = 0;
    lpwc->cbTail = 0;
    if (!beginDestination(lpwc)) return fail(lpwc);
    // The first attempt's "would not fit" no longer holds.
    reasonClear();
    return true;
}

void WaveConvRequestStop() {
    gStopGeneration.fetch_add(1, std::memory_order_relaxed);
}

uint32_t WaveConvStopGeneration() {
    return gStopGeneration.load(std::memory_order_relaxed);
}

namespace {

// The frame count written before the data describes the source's header; it
// is set to the frames really converted, which are fewer when the file held
// less than its data chunk claimed.
bool writeFramesConverted(tWAVECONVCB *lpwc) {
    if (!lpwc->dst.dwFactOffset) return true;
    const waveformat_extended_tag *src = lpwc->lpwfxSrc;
    const uint32_t frame = uint32_t(src->nChannels) * (src->wBitsPerSample / 8u);
    const uint32_t frames = std::min(lpwc->dwSrcSamples, frame ? lpwc->dwSrcBytesRead / frame : 0);
    return frames == lpwc->dwSrcSamples || waveDestSetFrames(&lpwc->dst, frames);
}

} // namespace

bool WaveConvConvert(tWAVECONVCB *lpwc) {
    if (!waveConvConvertAll(lpwc) || !writeFramesConverted(lpwc)) return fail(lpwc);
    if (lpwc->dataSource) {
        mmioClose(lpwc->hmmioSrc, 0);
        lpwc->hmmioSrc = lpwc->lpSource->openHandle();
        if (!lpwc->hmmioSrc) return fail(lpwc);
    }
    const bool ok = commit(lpwc);
    WaveConvEnd(lpwc);
    return ok;
}

bool DoConvert(tWAVECONVCB *lpwc, tWAVECONVRESULT *lpResult) {
    const bool ok = WaveConvBegin(lpwc) && WaveConvConvert(lpwc);
    lpResult->nThreads = lpwc->nThreads;
    if (!ok) {
        if (lpwc->dst.fExists && !lpwc->fStopped)
            *lpResult = {WCERR_DESTEXISTS, kTextExists, {}, {}};
        else if (lpwc->fDamageStop && !lpwc->fStopped)
            *lpResult = {WCERR_DAMAGED, kTextDamaged, {}, lpwc->damage};
        else
            *lpResult = {WCERR_DESTCORRUPT, lpwc->fStopped ? kTextStopped : kTextCorrupt, {}, {}};
        return false;
    }
    *lpResult = {WCERR_NONE, kTextDone, {}, lpwc->damage};
    lpResult->nThreads = lpwc->nThreads;
    lpResult->leftOut = lpwc->leftOut;
    // The caller may tell its user that less was converted than the source
    // header promised.
    if (lpwc->dwSrcBytesRead < lpwc->dwSrcBytes)
        lpResult->tShort = {lpwc->dwSrcBytes, lpwc->dwSrcBytesRead};
    return true;
}
