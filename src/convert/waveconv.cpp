#include "convert/waveconv.h"

#include "codec/adpcm.h"
#include "codec/pcm.h"
#include "convert/workers.h"
#include "platform/files.h"
#include "platform/le.h"
#include "platform/memory.h"
#include "platform/reason.h"
#include "riff/riffwalk.h"
#include "riff/riffwrite.h"
#include "waveio/wavesup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <thread>

namespace {

constexpr FOURCC kWAVE = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC kPlst = mmioFOURCC('p', 'l', 's', 't');

// Whether a chunk is carried when every chunk is: not the ones the
// conversion writes afresh, nor the ones that speak of the source's sample
// bytes (another data layout, peaks of its samples, a 64-bit size table)
// or only fill space.
bool carriedWithAll(const _MMCKINFO &ck) {
    constexpr FOURCC dropped[] = {
        mmioFOURCC('f', 'm', 't', ' '), mmioFOURCC('f', 'a', 'c', 't'),
        mmioFOURCC('d', 'a', 't', 'a'), mmioFOURCC('s', 'l', 'n', 't'),
        mmioFOURCC('P', 'E', 'A', 'K'), mmioFOURCC('J', 'U', 'N', 'K'),
        mmioFOURCC('P', 'A', 'D', ' '), mmioFOURCC('F', 'L', 'L', 'R'),
        mmioFOURCC('d', 's', '6', '4'),
    };
    for (FOURCC id : dropped)
        if (ck.ckid == id) return false;
    return !(ck.ckid == FOURCC_LIST && (ck.fccType == mmioFOURCC('I', 'N', 'F', 'O') ||
                                        ck.fccType == mmioFOURCC('w', 'a', 'v', 'l')));
}

constexpr FOURCC kData = mmioFOURCC('d', 'a', 't', 'a');

// Four printable characters: other readers stop at an id of other bytes,
// taking it for the end of the chunks.
bool printableId(FOURCC fcc) {
    for (int i = 0; i < 4; ++i) {
        const unsigned c = (fcc >> (8 * i)) & 0xFF;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A "cue " whose points, or a "smpl" whose fixed part or loops, do not fit
// in the chunk: readers that parse them read on into the next chunk and
// lose their way. Looked at from the chunk's data, where the source is left.
bool countedPartsFit(HMMIO h, const _MMCKINFO &ck) {
    const bool cue = ck.ckid == mmioFOURCC('c', 'u', 'e', ' ');
    if (!cue && ck.ckid != mmioFOURCC('s', 'm', 'p', 'l')) return true;
    const uint32_t cbFixed = cue ? 4 : 36; // the count, or the sampler's nine fields
    if (ck.cksize < cbFixed) return false;
    uint8_t head[36];
    if (mmioRead(h, head, int32_t(cbFixed)) != int32_t(cbFixed)) return false;
    // 24 bytes a cue point, 24 a loop; the loop count is the eighth field.
    const uint32_t count = le32(head + (cue ? 0 : 28));
    const bool fit = cbFixed + 24 * uint64_t(count) <= ck.cksize;
    return mmioSeek(h, ck.dwDataOffset, MMIO_SEEK_SET) == ck.dwDataOffset && fit;
}

// Notes a chunk that is not carried.
void leaveOut(tWAVECONVCB *lpwc, const _MMCKINFO &ck, LeftOutWhy why) {
    tLEFTOUT &l = lpwc->leftOut;
    if (l.n < WAVECONV_LEFTOUT_KEPT)
        l.a[l.n] = {ck.ckid, ck.ckid == FOURCC_LIST ? ck.fccType : 0, ck.dwDataOffset - 8,
                    ck.cksize, why};
    if (l.n < UINT32_MAX) ++l.n;
}

// Whether the chunk the source stands at is to be carried: a playlist
// always, and with every chunk asked for, those carriedWithAll takes. One
// that other readers could not get past, or that the file cuts short, is
// left out and noted. Decided alike each time the same chunk is met.
bool carriedHere(tWAVECONVCB *lpwc, HMMIO h, const _MMCKINFO &ck) {
    if (ck.ckid != kPlst && !(lpwc->opt.fCarryChunks && carriedWithAll(ck))) return false;
    const uint32_t cbData =
        ck.ckid == FOURCC_LIST ? ck.cksize - std::min(ck.cksize, 4u) : ck.cksize;
    LeftOutWhy why{};
    if (lpwc->opt.fCarryChunks && !printableId(ck.ckid))
        why = LeftOutWhy::BadId;
    else if (ck.ckid == FOURCC_LIST && ck.cksize < 4)
        why = LeftOutWhy::Damaged; // too short for its own type
    else if (!riffHoldsBytes(h, cbData))
        why = LeftOutWhy::CutShort;
    else if (lpwc->opt.fCarryChunks && !countedPartsFit(h, ck))
        why = LeftOutWhy::Damaged;
    else
        return true;
    if (!lpwc->fTailWriting) leaveOut(lpwc, ck, why); // noted once, at the first walk
    return false;
}

// Copies a carried chunk; false when it could not be written whole, which
// fails the job: a chunk once begun is not left half written.
bool copyCarried(tWAVECONVCB *lpwc, HMMIO h, const _MMCKINFO &ck) {
    const uint16_t r = ck.ckid == FOURCC_LIST ? riffCopyList(h, lpwc->dst.h, &ck)
                                              : riffCopyChunk(h, lpwc->dst.h, &ck);
    return r == 1;
}

// Writes the carried chunks that stood after the source's data, with the
// destination's data chunk closed.
bool writeTail(tWAVECONVCB *lpwc) {
    if (!lpwc->dwTailFrom) return true;
    lpwc->fTailWriting = true;
    bool ok = true;
    auto carry = [&](HMMIO h, const _MMCKINFO &ck) {
        if (carriedHere(lpwc, h, ck)) ok = copyCarried(lpwc, h, ck);
        return ok;
    };
    return riffWalkFormFrom(lpwc->hmmioSrc, kWAVE, lpwc->dwTailFrom, carry) == RIFFERR_NONE && ok;
}

void progress(const tWAVECONVCB *lpwc, uint32_t dwDone, uint32_t dwTotal) {
    if (lpwc->pfnProgress) lpwc->pfnProgress(lpwc->pProgressUser, dwDone, dwTotal);
}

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
bool stopRequested(tWAVECONVCB *lpwc) {
    if (gStopGeneration.load(std::memory_order_relaxed) != lpwc->dwStopGen) lpwc->fStopped = true;
    if (lpwc->opt.pStop && *lpwc->opt.pStop) lpwc->fStopped = true;
    return lpwc->fStopped;
}

bool fail(tWAVECONVCB *lpwc) {
    WaveConvEnd(lpwc);
    return false;
}

// Closes the finished destination and moves it into place. Every size
// fix-up and the final flush must have reached the disk: a destination that
// did not is reported as corrupt instead of as done.
bool commit(tWAVECONVCB *lpwc) {
    bool ok = waveDestEndData(&lpwc->dst);
    ok = ok && writeTail(lpwc);
    ok = waveDestFinish(&lpwc->dst) && ok;
    // The last moment a stop leaves the destination as it was.
    if (ok && stopRequested(lpwc)) ok = false;
    if (ok) {
        const int err = waveDestCommit(&lpwc->dst, lpwc->opt.fNoReplace);
        ok = err == 0;
        // A destination that waited for a reader, given up for a stop.
        if (err == EINTR) stopRequested(lpwc);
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
    // A block gives its two header frames and two codes a byte, as many as
    // its header says it holds.
    const uint32_t spb =
        reinterpret_cast<const adpcmwaveformat_tag *>(lpwc->lpwfxSrc)->wSamplesPerBlock;
    const uint32_t frames = std::min(spb, adpcmBlockFrames(n, lpwc->lpwfxSrc->nChannels));
    return uint64_t(frames) * lpwc->lpwfxDst->nBlockAlign;
}

// The data bytes the whole job will write.
uint64_t outputBytes(const tWAVECONVCB *lpwc) {
    const uint32_t unit = lpwc->dwSrcReadSize;
    const uint32_t held = srcBytesHeld(lpwc);
    if (unit == 0) return 0;
    return uint64_t(held / unit) * unitOutput(lpwc, unit) + unitOutput(lpwc, held % unit);
}

// A RIFF file gives its size in 32 bits: a destination whose data would take
// it past that cannot be written, and is refused before any data is.
// Decoding to 8 bits halves the data, which the reason then says.
bool destinationFits(tWAVECONVCB *lpwc) {
    const bool fDecode16 =
        lpwc->lpwfxDst->wFormatTag == WAVE_FORMAT_PCM && lpwc->lpwfxDst->wBitsPerSample == 16;
    return waveDestDataFitsHalved(&lpwc->dst, outputBytes(lpwc), lpwc->cbTail, fDecode16);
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

bool WaveConvBegin(tWAVECONVCB *lpwc) {
    lpwc->hpSrc = static_cast<uint8_t *>(GlobalAllocPtr(lpwc->dwSrcReadSize, true));
    if (!lpwc->hpSrc) return fail(lpwc);
    lpwc->hpDst = static_cast<uint8_t *>(GlobalAllocPtr(lpwc->dwDstBufSize, true));
    if (!lpwc->hpDst) return fail(lpwc);

    if (lpwc->sink) {
        if (!waveDestOpenSink(&lpwc->dst, lpwc->sink)) return fail(lpwc);
    } else {
        // Writing over the source would destroy what is still to be read.
        const std::string &srcPath = lpwc->lpSource->path;
        if (!lpwc->lpszFilePathDst || !lpwc->lpszFilePathDst[0] ||
            (!srcPath.empty() && fileSame(srcPath.c_str(), lpwc->lpszFilePathDst)))
            return fail(lpwc);
        if (!waveDestOpenFile(&lpwc->dst, lpwc->lpszFilePathDst, lpwc->opt.fNoReplace))
            return fail(lpwc);
    }

    lpwc->hmmioSrc = lpwc->lpSource->openHandle();
    if (!lpwc->hmmioSrc) return fail(lpwc);
    // The same again between the files as opened: a destination that became
    // the source after the check of the paths above must not be written. A
    // source that is no file (memory, a stream) cannot be the destination.
    uint64_t dev = 0, ino = 0;
    const FileDest &file = lpwc->dst.file;
    if (lpwc->dst.fToFile && file.kind != FileDestKind::New &&
        mmioFileIdentity(lpwc->hmmioSrc, &dev, &ino) && dev == uint64_t(file.checkedDev) &&
        ino == uint64_t(file.checkedIno))
        return fail(lpwc);
    // Playlists are carried over as they are, and when asked every chunk the
    // conversion does not write afresh. Those carried with all that stood
    // after the source's data are written after the destination's (at the
    // commit); the rest go here, before the INFO list.
    bool fAfterData = false, ok = true;
    auto carry = [&](HMMIO h, const _MMCKINFO &ck) {
        if (!fAfterData && ck.ckid == kData &&
            (ck.dwDataOffset == lpwc->dwSrcDataOffset || lpwc->dwSrcDataOffset == 0)) {
            fAfterData = lpwc->opt.fCarryChunks;
            const uint64_t end = uint64_t(ck.dwDataOffset) + ck.cksize + (ck.cksize & 1);
            if (fAfterData && end < UINT32_MAX) lpwc->dwTailFrom = uint32_t(end);
            return true;
        }
        if (!carriedHere(lpwc, h, ck)) return true;
        if (fAfterData) {
            lpwc->cbTail += 8 + uint64_t(ck.cksize) + (ck.cksize & 1);
            return true;
        }
        ok = copyCarried(lpwc, h, ck);
        return ok;
    };
    if (riffWalkForm(lpwc->hmmioSrc, kWAVE, carry) != RIFFERR_NONE || !ok) return fail(lpwc);
    if (lpwc->cbTail == 0) lpwc->dwTailFrom = 0;

    if (riffWriteINFO(lpwc->dst.h, lpwc->pInfo, lpwc->opt.fKeepUnknownInfo, lpwc->hmmioSrc) != 0)
        return fail(lpwc);

    // The data is read from where the open found it: the first data chunk
    // that holds data.
    if (lpwc->dwSrcDataOffset &&
        mmioSeek(lpwc->hmmioSrc, lpwc->dwSrcDataOffset, MMIO_SEEK_SET) != lpwc->dwSrcDataOffset)
        return fail(lpwc);

    const uint32_t cbFormat =
        lpwc->lpwfxDst->wFormatTag == WAVE_FORMAT_PCM ? 16u : 18u + lpwc->lpwfxDst->cbSize;
    if (!waveDestWriteFormat(&lpwc->dst, lpwc->lpwfxDst, cbFormat)) return fail(lpwc);
    if (lpwc->lpwfxDst->wFormatTag != WAVE_FORMAT_PCM &&
        !waveDestWriteFact(&lpwc->dst, lpwc->dwSrcSamples))
        return fail(lpwc);
    if (!destinationFits(lpwc) || !waveDestBeginData(&lpwc->dst)) return fail(lpwc);
    return true;
}

namespace {

// Blocks are converted a run at a time on several cores when the job is long
// enough to gain from it. A run's wider side (source or output) stays near
// WAVECONV_RUN_BYTES, and kRuns runs are held at a time, so memory does not
// grow with the file. A thread alone converts each run as soon as it is read,
// so it holds one, of WAVECONV_ALONE_RUN_BYTES.
constexpr unsigned kRuns = 3;
constexpr uint32_t kMinUnitsForWorkers = 64;
// Units a converter of several blocks at once is handed per call: enough to
// fill its registers, few enough that the cores share a run evenly.
constexpr uint32_t kUnitsPerBatch = 8;
// Threads a job starts on its own at most: beyond this the disk, not the
// cores, sets the pace. A count the user gives may go up to kMostThreads.
constexpr unsigned kDefaultMostThreads = 16;
// Decoding converts a run in a fraction of the time its write takes: past a
// few threads the others only wait, and waking them costs more than they do.
constexpr unsigned kDecodeMostThreads = 4;
constexpr unsigned kMostThreads = 64;
std::atomic<int> gWorkers{-1}; // -1: the threads the environment or the CPUs allow

// A thread count the user wrote: decimal digits only, at least 1; more than
// kMostThreads is taken as kMostThreads. 0 when it is not such a count.
unsigned parseThreads(const char *text) {
    if (!text || !*text) return 0;
    unsigned n = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = std::min(kMostThreads + 1, n * 10 + unsigned(*p - '0'));
    }
    return std::min(n, kMostThreads);
}

// The CPUs this thread may run on: a process started under taskset or in a
// container limited to some cores gets no more threads than it has cores.
unsigned cpusAllowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// How a long job runs: one unit per step on the caller's thread (the loop
// every other way must match byte for byte), or in runs on this many threads,
// the caller's included.
struct Plan {
    bool fOneUnitPerStep;
    unsigned nThreads;
};

Plan planWanted(const tWAVECONVCB *lpwc) {
    const int n = gWorkers.load();
    if (n == 0) return {true, 1};
    if (n > 0) return {false, unsigned(n) + 1};
    if (const unsigned fromUser = parseThreads(std::getenv("MORVANTE_THREADS")))
        return {false, fromUser};
    const bool fDecode = lpwc->lpwfxDst->wFormatTag == WAVE_FORMAT_PCM;
    return {false, std::min(cpusAllowed(), fDecode ? kDecodeMostThreads : kDefaultMostThreads)};
}

// One unit's conversion: wider samples are first reduced to 16 bits where
// they lie, so the reduction needs no memory of its own.
uint32_t convertOne(const tWAVECONVCB *wc, uint8_t *src, uint8_t *dst, uint32_t n) {
    if (wc->eReduce != PcmWide::None) n = pcmReduceTo16(wc->eReduce, src, n);
    return wc->fpConvert(wc->lpwfxEnc ? wc->lpwfxEnc : wc->lpwfxSrc, src, wc->lpwfxDst, dst, n);
}

// One run: its source bytes, its output, unit i's at dst + i * dwDstBufSize.
struct Run {
    const tWAVECONVCB *wc;
    uint8_t *src;
    uint8_t *dst;
    uint32_t *out;     // bytes each unit produced
    uint32_t len;      // source bytes in the run, a padded last unit included
    uint32_t units;    // 0: the source has no more
    uint32_t srcEnd;   // source bytes read up to the end of this run
    uint32_t nThreads; // the threads that convert it
};

// Units a task takes: a batch for a converter of several at once, else a few
// units, about sixteen tasks a thread in each run: few enough that the
// threads seldom meet at the lock that hands them out, small enough that the
// last ones of a run, which the others wait for, end soon.
// An encoding task takes an even count, so that mono blocks, which the
// encoder codes two at a time, seldom end a task alone.
uint32_t unitsPerTask(const Run &r) {
    if (r.wc->fpConvertBlocks) return kUnitsPerBatch;
    const uint32_t n = std::max(1u, r.units / (16 * r.nThreads));
    if (r.wc->lpwfxDst->wFormatTag != WAVE_FORMAT_PCM) return std::max(2u, n & ~1u);
    return n;
}

// Encodes the whole units [first, end) of a run in one call, which lets the
// encoder code several blocks side by side. Every whole unit is one block of
// dwDstBufSize bytes, so the blocks land where one unit per step puts them;
// a call that gives anything else is done again a unit at a time on the
// same (already reduced) samples, so each unit's size is its own.
void encodeWholeUnits(const Run &r, uint32_t first, uint32_t end) {
    const tWAVECONVCB *wc = r.wc;
    const uint32_t stride = wc->dwDstBufSize;
    uint8_t *src = r.src + size_t(first) * wc->dwSrcReadSize;
    uint8_t *dst = r.dst + size_t(first) * stride;
    const uint32_t n = end - first;
    uint32_t len = n * wc->dwSrcReadSize;
    // Samples are reduced one by one, so reducing the units together puts
    // each unit's 16-bit samples right after the one before.
    if (wc->eReduce != PcmWide::None) len = pcmReduceTo16(wc->eReduce, src, len);
    const waveformat_extended_tag *enc = wc->lpwfxEnc ? wc->lpwfxEnc : wc->lpwfxSrc;
    if (wc->fpConvert(enc, src, wc->lpwfxDst, dst, len) == uint64_t(n) * stride) {
        std::fill(r.out + first, r.out + end, stride);
        return;
    }
    const uint32_t each = len / n;
    for (uint32_t i = 0; i < n; ++i)
        r.out[first + i] = wc->fpConvert(enc, src + size_t(i) * each, wc->lpwfxDst,
                                         dst + size_t(i) * stride, each);
}

void convertTask(void *p, uint32_t t) {
    const Run &r = *static_cast<const Run *>(p);
    const tWAVECONVCB *wc = r.wc;
    const uint32_t unit = wc->dwSrcReadSize;
    const uint32_t perTask = unitsPerTask(r);
    const uint32_t first = t * perTask;
    const uint32_t count = std::min(perTask, r.units - first);
    uint8_t *dst = r.dst + size_t(first) * wc->dwDstBufSize;
    if (wc->fpConvertBlocks) {
        const uint32_t at = first * unit;
        wc->fpConvertBlocks(wc->lpwfxSrc, r.src + at, wc->lpwfxDst, dst,
                            std::min(count * unit, r.len - at), wc->dwDstBufSize, r.out + first);
        return;
    }
    uint32_t from = first;
    if (wc->lpwfxDst->wFormatTag != WAVE_FORMAT_PCM) {
        // Only a run's last unit can be short.
        const uint32_t whole = std::min(first + count, r.len / unit);
        if (whole > first + 1) {
            encodeWholeUnits(r, first, whole);
            from = whole;
        }
    }
    for (uint32_t i = from; i < first + count; ++i) {
        const uint32_t at = i * unit;
        r.out[i] = convertOne(wc, r.src + at, r.dst + size_t(i) * wc->dwDstBufSize,
                              std::min(unit, r.len - at));
    }
}

// A unit the decoder could not decode (its block names a pair the format
// does not hold) gave nothing. Dropping it would bring every later sample
// early by the block's length and leave the file short, so it becomes
// silence of the frames it stands for, and the job counts it; with
// fStopAtDamage the job ends there instead (false). iBlock: the unit's
// number from the start of the data; *pm: the bytes it gave, then the
// bytes to write.
bool mendUnit(tWAVECONVCB *lpwc, const uint8_t *src, uint32_t n, uint8_t *dst, uint32_t iBlock,
              uint32_t *pm) {
    if (*pm != 0 || lpwc->lpwfxDst->wFormatTag != WAVE_FORMAT_PCM) return true;
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(lpwc->lpwfxSrc);
    const int32_t iPair = adpcmBlockBadPair(lpwf, src, n);
    if (iPair < 0) return true;
    // A block wholly past the frame count the output stops at loses nothing.
    if (lpwc->opt.fCutAtFact && lpwc->cbDstLimit == 0) return true;
    const uint32_t frames = adpcmUnitFrames(lpwf, n);
    adpcmNoteDamage(&lpwc->damage, lpwf, iBlock, frames, iPair);
    if (lpwc->opt.fStopAtDamage) {
        lpwc->fDamageStop = true;
        return false;
    }
    *pm = frames * lpwc->lpwfxDst->nBlockAlign;
    std::memset(dst, lpwc->lpwfxDst->wBitsPerSample == 8 ? 0x80 : 0, *pm);
    return true;
}

// Writes cb bytes of output to the data chunk, cut at the frame count when
// asked.
bool writeOutput(tWAVECONVCB *lpwc, const uint8_t *p, uint64_t cb) {
    if (lpwc->opt.fCutAtFact) {
        cb = std::min(cb, lpwc->cbDstLimit);
        lpwc->cbDstLimit -= cb;
    }
    return cb == 0 || mmioWrite(lpwc->dst.h, p, int32_t(cb)) == int32_t(cb);
}

// Writes one unit's output to the data chunk.
bool writeUnit(tWAVECONVCB *lpwc, const uint8_t *p, uint32_t m) {
    return m <= lpwc->dwDstBufSize && writeOutput(lpwc, p, m);
}

// Writes a converted run: its units' outputs lie end to end wherever every
// unit but the last gave its full size, as they do in every sound file, and
// then go out in one write straight from where the converters put them. A
// unit that gave less (the data's last, or a damaged block, mended first)
// splits the run into pieces written one after the other, the same bytes.
bool writeRun(tWAVECONVCB *lpwc, const Run &run) {
    const uint32_t stride = lpwc->dwDstBufSize;
    const uint32_t unit = lpwc->dwSrcReadSize;
    const uint32_t firstBlock = (run.srcEnd - run.len) / unit;
    size_t from = 0; // start of the piece not yet written
    uint64_t cb = 0; // its length
    for (uint32_t i = 0; i < run.units; ++i) {
        uint32_t m = run.out[i];
        if (m > stride) return false;
        if (m == 0) {
            // Written before the mended unit is, so that the frame count
            // cut is where it belongs.
            if (!writeOutput(lpwc, run.dst + from, cb)) return false;
            from = size_t(i) * stride;
            cb = 0;
            const uint32_t at = i * unit;
            if (!mendUnit(lpwc, run.src + at, std::min(unit, run.len - at), run.dst + from,
                          firstBlock + i, &m))
                return false;
        }
        if (from + cb != size_t(i) * stride) {
            if (!writeOutput(lpwc, run.dst + from, cb)) return false;
            from = size_t(i) * stride;
            cb = 0;
        }
        cb += m;
    }
    if (!writeOutput(lpwc, run.dst + from, cb)) return false;
    lpwc->dwSrcBytesRead = run.srcEnd;
    progress(lpwc, run.srcEnd, lpwc->dwSrcBytes);
    return true;
}

// A short last unit filled up with silence to a whole one, when the last
// block is to be written at full size: n bytes held, the unit's size back.
uint32_t padUnit(const tWAVECONVCB *lpwc, uint8_t *p, uint32_t n) {
    const uint32_t unit = lpwc->dwSrcReadSize;
    if (!lpwc->opt.fFullLastBlock || n % unit == 0) return n;
    const uint32_t whole = (n / unit + 1) * unit;
    std::memset(p + n, lpwc->lpwfxSrc->wBitsPerSample == 8 ? 0x80 : 0, whole - n);
    return whole;
}

// One unit per step, in the caller's thread.
bool convertSerial(tWAVECONVCB *lpwc) {
    uint32_t done = 0;
    while (done < lpwc->dwSrcBytes) {
        if (stopRequested(lpwc)) return false;
        const uint32_t n = std::min(lpwc->dwSrcReadSize, lpwc->dwSrcBytes - done);
        const int32_t r = mmioRead(lpwc->hmmioSrc, lpwc->hpSrc, int32_t(n));
        if (r < 0) return false; // a read error is not a length
        if (r == 0) break;       // the data chunk claimed more than the file holds
        done += uint32_t(r);
        const uint32_t len = padUnit(lpwc, lpwc->hpSrc, uint32_t(r));
        uint32_t m = convertOne(lpwc, lpwc->hpSrc, lpwc->hpDst, len);
        if (!mendUnit(lpwc, lpwc->hpSrc, len, lpwc->hpDst,
                      (done - uint32_t(r)) / lpwc->dwSrcReadSize, &m) ||
            !writeUnit(lpwc, lpwc->hpDst, m))
            return false;
        lpwc->dwSrcBytesRead = done;
        progress(lpwc, done, lpwc->dwSrcBytes);
        if (len != uint32_t(r)) break; // the padded unit is the last
    }
    return true;
}

// Reads the next run of the source into run; run.units stays 0 when the
// source has no more. Every read but the last delivers whole units, so the
// units fall on the same bytes as one unit per step reads them.
class RunReader {
  public:
    RunReader(tWAVECONVCB *lpwc, uint32_t unitsPerRun) : wc_(lpwc), perRun_(unitsPerRun) {}
    bool read(Run &run) {
        run.units = 0;
        run.len = 0;
        if (ended_ || done_ >= wc_->dwSrcBytes) return true;
        const uint32_t unit = wc_->dwSrcReadSize;
        const uint32_t want = std::min(unit * perRun_, wc_->dwSrcBytes - done_);
        const int32_t r = mmioRead(wc_->hmmioSrc, run.src, int32_t(want));
        if (r < 0) return false; // a read error is not a length
        // Fewer bytes than asked: the data chunk claimed more than the file
        // holds, and this is the last of it.
        if (uint32_t(r) < want) ended_ = true;
        if (r == 0) return true;
        done_ += uint32_t(r);
        run.len = padUnit(wc_, run.src, uint32_t(r));
        if (run.len != uint32_t(r)) ended_ = true; // the padded unit is the last
        run.units = (run.len + unit - 1) / unit;
        run.srcEnd = done_;
        return true;
    }

  private:
    tWAVECONVCB *wc_;
    uint32_t perRun_;
    uint32_t done_ = 0;
    bool ended_ = false;
};

// Runs in a pipeline of nRuns (up to kRuns) runs: the pool converts the runs
// queued while this thread writes the oldest one that is done and reads the
// next run into its buffers. A thread held up in one run delays that run's write,
// not the others' conversion. The pool's threads only ever touch queued
// runs; the files are this thread's alone. A stop is seen before each run is
// read or written.
bool convertPipelined(tWAVECONVCB *lpwc, WorkerPool &pool, RunReader &reader, Run runs[kRuns],
                      unsigned nRuns) {
    // Whatever way this ends, no thread may still be converting a run when
    // its buffers go.
    struct Settle {
        WorkerPool &pool;
        ~Settle() { pool.cancel(); }
    } settle{pool};
    unsigned batch[kRuns] = {};
    unsigned head = 0, queued = 0;
    bool ended = false;
    // Reads the next run into runs[i] and queues it; false on a stop or a
    // read error.
    auto queue = [&](unsigned i) {
        if (stopRequested(lpwc) || !reader.read(runs[i])) return false;
        if (runs[i].units == 0) {
            ended = true;
            return true;
        }
        const uint32_t perTask = unitsPerTask(runs[i]);
        batch[i] = pool.post(convertTask, &runs[i], (runs[i].units + perTask - 1) / perTask);
        ++queued;
        return true;
    };
    for (unsigned i = 0; i < nRuns && !ended; ++i)
        if (!queue(i)) return false;
    while (queued > 0) {
        pool.finish(batch[head]);
        --queued;
        if (stopRequested(lpwc) || !writeRun(lpwc, runs[head])) return false;
        // The ring is full whenever more is to come, so the run just written
        // is the one after the newest.
        if (!ended && !queue(head)) return false;
        head = (head + 1) % nRuns;
    }
    return true;
}

// Converts all data, on several cores when that pays. Runs one unit per step
// when the job is short, when asked to, or when the run buffers cannot be
// had.
bool convertAll(tWAVECONVCB *lpwc) {
    const uint32_t unit = lpwc->dwSrcReadSize;
    const Plan plan = planWanted(lpwc);
    const uint32_t units = unit ? uint32_t((uint64_t(lpwc->dwSrcBytes) + unit - 1) / unit) : 0;
    lpwc->nThreads = 1;
    if (plan.fOneUnitPerStep || units < kMinUnitsForWorkers) return convertSerial(lpwc);
    const uint32_t perRun =
        std::min(units, waveConvUnitsPerRun(unit, lpwc->dwDstBufSize, plan.nThreads));
    const unsigned nRuns = plan.nThreads > 1 ? kRuns : 1;
    uint8_t *mem[2 * kRuns] = {};
    uint32_t *out[kRuns] = {};
    bool have = uint64_t(perRun) * unit <= uint64_t(INT32_MAX);
    for (unsigned i = 0; i < nRuns && have; ++i) {
        mem[2 * i] = static_cast<uint8_t *>(GlobalAllocPtr(size_t(perRun) * unit, false));
        mem[2 * i + 1] =
            static_cast<uint8_t *>(GlobalAllocPtr(size_t(perRun) * lpwc->dwDstBufSize, false));
        out[i] = static_cast<uint32_t *>(GlobalAllocPtr(sizeof(uint32_t) * perRun, false));
        have = mem[2 * i] && mem[2 * i + 1] && out[i];
    }
    bool ok;
    if (!have) {
        // One unit at a time needs none of the run buffers: memory that was
        // short for them is no reason for a failure later.
        if (std::strcmp(reasonText(), kReasonNoMemory) == 0) reasonClear();
        ok = convertSerial(lpwc);
    } else {
        try {
            WorkerPool pool(plan.nThreads - 1);
            lpwc->nThreads = unsigned(pool.threads()) + 1;
            const uint32_t nThreads = lpwc->nThreads;
            Run runs[kRuns];
            for (unsigned i = 0; i < nRuns; ++i)
                runs[i] = {lpwc, mem[2 * i], mem[2 * i + 1], out[i], 0, 0, 0, nThreads};
            RunReader reader(lpwc, perRun);
            ok = convertPipelined(lpwc, pool, reader, runs, nRuns);
        } catch (const std::bad_alloc &) {
            reasonSet(kReasonNoMemory);
            ok = false; // nothing may escape to the caller
        } catch (...) {
            ok = false;
        }
    }
    for (uint8_t *p : mem)
        GlobalFreePtr(p);
    for (uint32_t *p : out)
        GlobalFreePtr(p);
    return ok;
}

} // namespace

void WaveConvRequestStop() {
    gStopGeneration.fetch_add(1, std::memory_order_relaxed);
}

uint32_t WaveConvStopGeneration() {
    return gStopGeneration.load(std::memory_order_relaxed);
}

void WaveConvSetWorkers(int nWorkers) {
    gWorkers = nWorkers < 0 ? -1 : nWorkers;
}

uint32_t waveConvUnitsPerRun(uint32_t cbUnit, uint32_t cbUnitOut, unsigned nThreads) {
    const uint32_t widest = std::max({cbUnit, cbUnitOut, 1u});
    return std::max(2u, (nThreads > 1 ? WAVECONV_RUN_BYTES : WAVECONV_ALONE_RUN_BYTES) / widest);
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
    if (!convertAll(lpwc) || !writeFramesConverted(lpwc)) return fail(lpwc);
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

namespace {

uint16_t samplesPerBlock(const waveformat_extended_tag *lpwfx) {
    return reinterpret_cast<const adpcmwaveformat_tag *>(lpwfx)->wSamplesPerBlock;
}

// A block must have room for its header, which alone holds two frames. A
// format whose blocks cannot would decode to nothing and the job would still
// report success, so it is refused as not valid.
bool blocksDecodable(const waveformat_extended_tag *lpwfx) {
    return adpcmBlockFrames(lpwfx->nBlockAlign, lpwfx->nChannels) && samplesPerBlock(lpwfx) >= 2;
}

// A job set up for lpIn's source and the destination format header.
void initJob(tWAVECONVCB &job, const tWAVECONVIN *lpIn, const waveformat_extended_tag *header,
             CONVERTPROC convert) {
    const tWAVEIOCB *lpwio = lpIn->lpSource->lpwio;
    job = tWAVECONVCB{};
    job.dwSrcSamples = lpwio->dwDataSamples;
    job.lpSource = lpIn->lpSource;
    job.lpwfxSrc = &lpwio->wfx;
    job.dwSrcBytes = lpwio->dwDataBytes;
    job.dwSrcDataOffset = lpwio->dwDataOffset;
    job.lpszFilePathDst = lpIn->lpszFilePathDst;
    job.sink = lpIn->sink;
    job.lpwfxDst = header;
    job.fpConvert = convert;
    // The decoder has a form that takes several blocks at once and decodes
    // them side by side; what it writes is what one block per call writes.
    job.fpConvertBlocks = convert == adpcmDecode4Bit ? adpcmDecodeBlocks : nullptr;
    job.pInfo = lpwio->pInfo;
    job.dwStopGen = lpIn->dwStopGen;
    job.pfnProgress = lpIn->pfnProgress;
    job.pProgressUser = lpIn->pProgressUser;
    job.opt = lpIn->opt;
    // Padding belongs to encoding, the cut to decoding; a file without a
    // frame count is not cut.
    if (header->wFormatTag == WAVE_FORMAT_PCM) job.opt.fFullLastBlock = false;
    if (header->wFormatTag != WAVE_FORMAT_PCM || lpwio->dwDataSamples == 0)
        job.opt.fCutAtFact = false;
    job.cbDstLimit = uint64_t(lpwio->dwDataSamples) * header->nBlockAlign;
}

// ---------------------------------------------------------------------------
// Wider input for encoding: any rate, the extensible header, 24/32-bit
// integer and float samples reduced to 16 bits. Every refusal says why and
// what to do about it.

constexpr const char kTextNotPcm[] =
    "This wave converter application does not know how to convert current format!";
constexpr const char kTextBadPcm[] = "This PCM wave file is not valid for conversion!";

bool refuse(tWAVECONVRESULT *lpResult, const char *text, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

bool refuse(tWAVECONVRESULT *lpResult, const char *text, const char *fmt, ...) {
    char reason[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(reason, sizeof reason, fmt, ap);
    va_end(ap);
    reasonSet(reason);
    *lpResult = {WCERR_BADSOURCE, text, {}, {}};
    return false;
}

// Encodes a PCM or float source of any of the shapes above, in blocks of
// wFramesPerBlock frames (0: the default block for the rate).
bool encodeWide(const tWAVECONVIN *lpIn, uint32_t wFramesPerBlock, tWAVECONVRESULT *lpResult) {
    const tWAVEIOCB *lpwio = lpIn->lpSource->lpwio;
    const waveformat_extended_tag *src = &lpwio->wfx;
    uint16_t kind = src->wFormatTag;
    const char *ext = "";
    if (kind == WAVE_FORMAT_EXTENSIBLE) {
        if (src->cbSize < 22 || wioFormatRecordSize(lpwio) < WAVE_EXTENSIBLE_SIZE)
            return refuse(lpResult, kTextNotPcm,
                          "the extensible format header is cut short (%zu bytes of 40)",
                          wioFormatRecordSize(lpwio));
        kind = waveSubFormat(src, wioFormatRecordSize(lpwio));
        ext = " (extensible)";
    }
    if (kind == WAVE_FORMAT_IMA_ADPCM)
        return refuse(lpResult, kTextNotPcm,
                      "IMA ADPCM is a different ADPCM; only PCM is encoded (decode it to PCM "
                      "first, e.g. sox in.wav -e signed -b 16 out.wav)");
    if (kind != WAVE_FORMAT_PCM && kind != WAVE_FORMAT_IEEE_FLOAT) {
        char name[64];
        wsupGetFormatNameOf(src, wioFormatRecordSize(lpwio), name, sizeof name);
        if (name[0] == '<') std::snprintf(name, sizeof name, "an unknown format");
        return refuse(lpResult, kTextNotPcm,
                      "%s (format tag 0x%04X) is not PCM; only PCM and float are encoded "
                      "(convert it first, e.g. sox in.wav -e signed -b 16 out.wav)",
                      name, unsigned(src->wFormatTag));
    }
    const uint32_t nChannels = src->nChannels;
    const uint32_t nRate = src->nSamplesPerSec;
    const uint32_t nBits = src->wBitsPerSample;
    if (nChannels == 0) return refuse(lpResult, kTextBadPcm, "the format header gives 0 channels");
    if (nChannels > 2)
        return refuse(lpResult, kTextBadPcm,
                      "%u channels; ADPCM holds 1 or 2 (mix down first, e.g. sox in.wav -c 2 "
                      "out.wav)",
                      nChannels);
    if (nRate == 0 || nRate > ADPCM_MAX_RATE)
        return refuse(lpResult, kTextBadPcm,
                      "%u Hz; ADPCM is written at 1 to %u Hz (resample first, e.g. sox in.wav "
                      "-r 48000 out.wav)",
                      nRate, ADPCM_MAX_RATE);
    PcmWide reduce = PcmWide::None;
    if (kind == WAVE_FORMAT_PCM && (nBits == 8 || nBits == 16)) {
        reduce = PcmWide::None;
    } else if (kind == WAVE_FORMAT_PCM && (nBits == 24 || nBits == 32)) {
        reduce = nBits == 24 ? PcmWide::Int24 : PcmWide::Int32;
    } else if (kind == WAVE_FORMAT_IEEE_FLOAT && (nBits == 32 || nBits == 64)) {
        reduce = nBits == 32 ? PcmWide::Float32 : PcmWide::Float64;
    } else {
        return refuse(lpResult, kTextBadPcm,
                      kind == WAVE_FORMAT_PCM
                          ? "%u-bit PCM%s; 8, 16, 24 or 32 bits are read (convert first, e.g. "
                            "sox in.wav -b 16 out.wav)"
                          : "%u-bit float%s; 32 or 64 bits are read (convert first, e.g. sox "
                            "in.wav -b 16 out.wav)",
                      nBits, ext);
    }
    // The samples are read frame by frame: a header whose frame size says
    // otherwise does not describe its data.
    const uint32_t frame = nChannels * (nBits / 8);
    if (src->nBlockAlign != frame)
        return refuse(lpResult, kTextBadPcm,
                      "the format header's frame size (%u bytes) is not %u channel(s) of %u "
                      "bits; the header is broken",
                      unsigned(src->nBlockAlign), nChannels, nBits);

    adpcmwaveformat_tag header{};
    if (!adpcmBuildEncodeHeader(nChannels, nRate, wFramesPerBlock, &header)) {
        // Only a block of the caller's choosing can fail to fit: the default
        // block fits every rate taken above.
        const uint32_t most =
            std::min<uint32_t>(UINT16_MAX, adpcmBlockFrames(UINT16_MAX, nChannels));
        char text[128];
        std::snprintf(text, sizeof text,
                      "%u frames per block: a block holds 2 to %u frames for %u channel%s",
                      unsigned(wFramesPerBlock), unsigned(most), unsigned(nChannels),
                      nChannels == 1 ? "" : "s");
        reasonSet(text);
        *lpResult = {WCERR_BADOPTION, "The frames per block do not fit this source!", {}, {}};
        return false;
    }
    // What the encoder is handed: plain PCM of the source's shape, 16 bits
    // when reduced.
    waveformat_extended_tag enc{};
    enc.wFormatTag = WAVE_FORMAT_PCM;
    enc.nChannels = uint16_t(nChannels);
    enc.nSamplesPerSec = nRate;
    enc.wBitsPerSample = uint16_t(reduce == PcmWide::None ? nBits : 16);
    enc.nBlockAlign = uint16_t(nChannels * enc.wBitsPerSample / 8);
    enc.nAvgBytesPerSec = nRate * enc.nBlockAlign;

    tWAVECONVCB job;
    initJob(job, lpIn, &header.wfx, adpcmEncoderFor(lpIn->opt.iQuality));
    job.eReduce = reduce;
    job.lpwfxEnc = &enc;
    // A float or extensible file without "fact" says its frames by its size.
    if (lpwio->fNoFact && src->wFormatTag != WAVE_FORMAT_PCM)
        job.dwSrcSamples = lpwio->dwDataBytes / frame;
    job.dwSrcReadSize = uint32_t(header.wSamplesPerBlock) * frame;
    job.dwDstBufSize = header.wfx.nBlockAlign;
    return DoConvert(&job, lpResult);
}

} // namespace

bool WaveConvFile(const tWAVECONVIN *lpIn, tWAVECONVRESULT *lpResult) {
    const tWAVEIOCB *lpwio = lpIn->lpSource->lpwio;
    if (lpIn->fWideInput && lpwio->wfx.wFormatTag != WAVE_FORMAT_ADPCM)
        return encodeWide(lpIn, lpIn->opt.wFramesPerBlock, lpResult);
    const waveformat_extended_tag *src = &lpwio->wfx;
    const char *text = nullptr;
    size_t cbHeader = 0;
    CONVERTPROC convert = nullptr;
    switch (src->wFormatTag) {
    case WAVE_FORMAT_PCM:
        if (!pcmIsValidFormat(src)) {
            text = "This PCM wave file is not valid for conversion!";
        } else {
            cbHeader = sizeof(adpcmwaveformat_tag);
            convert = adpcmEncoderFor(lpIn->opt.iQuality);
        }
        break;
    case WAVE_FORMAT_ADPCM:
        // The record is read as far as its cbSize says: a "fmt " chunk that
        // stops short of that holds no coefficient table to check.
        if (!wioFormatRecordComplete(lpwio) || !adpcmIsValidFormat(src) || !blocksDecodable(src)) {
            text = "This ADPCM wave file is not valid for conversion!";
        } else if (src->nSamplesPerSec == 0 || src->nSamplesPerSec > ADPCM_MAX_RATE) {
            // A rate that encoding refuses would give a PCM file that other
            // readers refuse in turn.
            text = "This ADPCM wave file is not valid for conversion!";
            char reason[128];
            std::snprintf(reason, sizeof reason,
                          "%u Hz; ADPCM is read at 1 to %u Hz, as it is written",
                          unsigned(src->nSamplesPerSec), unsigned(ADPCM_MAX_RATE));
            reasonSet(reason);
        } else {
            cbHeader = sizeof(waveformat_extended_tag);
            convert = adpcmDecode4Bit;
        }
        break;
    default:
        text = "This wave converter application does not know how to convert current format!";
        break;
    }
    if (text) {
        *lpResult = {WCERR_BADSOURCE, text, {}, {}};
        return false;
    }

    auto *header = static_cast<waveformat_extended_tag *>(GlobalAllocPtr(cbHeader, true));
    if (!header) {
        *lpResult = {
            WCERR_NOHEADERMEM, "Could not allocate destination conversion header!", {}, {}};
        return false;
    }
    bool result = false;
    if (!adpcmBuildFormatHeader(src, header, lpIn->iDecodeBits)) {
        *lpResult = {
            WCERR_BADHEADER, "There is something invalid/corrupt in the source header!", {}, {}};
    } else {
        tWAVECONVCB job;
        initJob(job, lpIn, header, convert);
        if (header->wFormatTag == WAVE_FORMAT_PCM) {
            // Room for all the decoder writes for one read.
            const auto *adpcm = reinterpret_cast<const adpcmwaveformat_tag *>(src);
            job.dwSrcReadSize = src->nBlockAlign;
            job.dwDstBufSize =
                uint32_t(adpcmDecodedFrames(adpcm, job.dwSrcReadSize)) * header->nBlockAlign;
        } else {
            // One read must never hold more frames than one block, so the
            // unit comes from the frame size itself, not from a block
            // alignment field that nothing has checked.
            const uint32_t frame = uint32_t(src->nChannels) * (src->wBitsPerSample / 8u);
            job.dwSrcReadSize = uint32_t(samplesPerBlock(header)) * frame;
            job.dwDstBufSize = header->nBlockAlign;
        }
        result = DoConvert(&job, lpResult);
    }
    GlobalFreePtr(header);
    return result;
}
