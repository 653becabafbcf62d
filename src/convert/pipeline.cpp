// The run pipeline of a conversion: the source's units read, converted
// (one unit per step on the caller's thread, or in runs shared out among
// worker threads while the caller reads and writes) and written, in the
// same bytes whichever way runs.
#include "convert/jobsteps.h"

#include "codec/adpcm.h"
#include "codec/pcm.h"
#include "convert/workers.h"
#include "platform/memory.h"
#include "platform/reason.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <thread>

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

Plan planFor(bool fDecode) {
    const int n = gWorkers.load();
    if (n == 0) return {true, 1};
    if (n > 0) return {false, unsigned(n) + 1};
    if (const unsigned fromUser = parseThreads(std::getenv("MORVANTE_THREADS")))
        return {false, fromUser};
    return {false, std::min(cpusAllowed(), fDecode ? kDecodeMostThreads : kDefaultMostThreads)};
}

Plan planWanted(const tWAVECONVCB *lpwc) {
    return planFor(lpwc->lpwfxDst->wFormatTag == WAVE_FORMAT_PCM);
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
    waveConvProgress(lpwc, run.srcEnd, lpwc->dwSrcBytes);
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
        if (waveConvStopRequested(lpwc)) return false;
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
        waveConvProgress(lpwc, done, lpwc->dwSrcBytes);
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
bool convertPipelined(tWAVECONVCB *lpwc, WorkerPool &pool, unsigned nWorkers, RunReader &reader,
                      Run runs[kRuns], unsigned nRuns) {
    WorkerPool::Ticket batch[kRuns] = {};
    bool posted[kRuns] = {};
    // Whatever way this ends, no thread may still be converting a run when
    // its buffers go.
    struct Settle {
        WorkerPool &pool;
        const WorkerPool::Ticket *batch;
        const bool *posted;
        ~Settle() {
            for (unsigned i = 0; i < kRuns; ++i)
                if (posted[i]) pool.cancel(batch[i]);
        }
    } settle{pool, batch, posted};
    unsigned head = 0, queued = 0;
    bool ended = false;
    // Reads the next run into runs[i] and queues it; false on a stop or a
    // read error.
    auto queue = [&](unsigned i) {
        if (waveConvStopRequested(lpwc) || !reader.read(runs[i])) return false;
        if (runs[i].units == 0) {
            ended = true;
            return true;
        }
        const uint32_t perTask = unitsPerTask(runs[i]);
        batch[i] =
            pool.post(convertTask, &runs[i], (runs[i].units + perTask - 1) / perTask, nWorkers);
        posted[i] = true;
        ++queued;
        return true;
    };
    for (unsigned i = 0; i < nRuns && !ended; ++i)
        if (!queue(i)) return false;
    while (queued > 0) {
        pool.finish(batch[head]);
        --queued;
        if (waveConvStopRequested(lpwc) || !writeRun(lpwc, runs[head])) return false;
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
} // namespace

bool waveConvConvertAll(tWAVECONVCB *lpwc) {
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
            // The process's pool, shared by every job: a job takes as many of
            // its threads as its plan says, and starts none of its own.
            WorkerPool &pool = WorkerPool::shared();
            pool.grow(plan.nThreads - 1);
            const unsigned nWorkers =
                std::min<unsigned>(plan.nThreads - 1, unsigned(pool.threads()));
            lpwc->nThreads = nWorkers + 1;
            const uint32_t nThreads = lpwc->nThreads;
            Run runs[kRuns];
            for (unsigned i = 0; i < nRuns; ++i)
                runs[i] = {lpwc, mem[2 * i], mem[2 * i + 1], out[i], 0, 0, 0, nThreads};
            RunReader reader(lpwc, perRun);
            ok = convertPipelined(lpwc, pool, nWorkers, reader, runs, nRuns);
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

unsigned waveConvThreadsFor(bool fDecode) {
    const Plan plan = planFor(fDecode);
    return plan.fOneUnitPerStep ? 1 : plan.nThreads;
}

void WaveConvSetWorkers(int nWorkers) {
    gWorkers = nWorkers < 0 ? -1 : nWorkers;
}

uint32_t waveConvUnitsPerRun(uint32_t cbUnit, uint32_t cbUnitOut, unsigned nThreads) {
    const uint32_t widest = std::max({cbUnit, cbUnitOut, 1u});
    return std::max(2u, (nThreads > 1 ? WAVECONV_RUN_BYTES : WAVECONV_ALONE_RUN_BYTES) / widest);
}