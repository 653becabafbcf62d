#include "convert/samplewriter.h"

#include "codec/adpcm.h"
#include "convert/waveconv.h"
#include "convert/workers.h"
#include "platform/reason.h"
#include "riff/riffwrite.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The plain 16-bit PCM record the encoder is handed, as a conversion of a
// 16-bit file hands it.
waveformat_extended_tag pcm16Format(const SampleFormat &f) {
    waveformat_extended_tag w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = f.nChannels;
    w.nSamplesPerSec = f.nRate;
    w.wBitsPerSample = 16;
    w.nBlockAlign = uint16_t(2 * f.nChannels);
    w.nAvgBytesPerSec = f.nRate * w.nBlockAlign;
    return w;
}

// What one run's tasks share.
struct RunTasks {
    CONVERTPROC encode;
    waveformat_extended_tag src;
    const waveformat_extended_tag *dst;
    const uint8_t *in;
    uint8_t *out;
    uint32_t *outBytes;
    uint32_t cbIn, cbOut;
    uint32_t blocks, perTask;
};

void encodeTask(void *p, uint32_t t) {
    const RunTasks &r = *static_cast<const RunTasks *>(p);
    const uint32_t first = t * r.perTask;
    const uint32_t n = std::min(r.perTask, r.blocks - first);
    // Several whole blocks in one call, as the conversion codes them; a call
    // that gives anything else is done again a block at a time.
    const uint8_t *in = r.in + size_t(first) * r.cbIn;
    uint8_t *out = r.out + size_t(first) * r.cbOut;
    // The encoder reads its input only, but takes it as writable.
    auto *src = const_cast<uint8_t *>(in);
    if (r.encode(&r.src, src, r.dst, out, n * r.cbIn) == uint64_t(n) * r.cbOut) {
        std::fill(r.outBytes + first, r.outBytes + first + n, r.cbOut);
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
        r.outBytes[first + i] =
            r.encode(&r.src, src + size_t(i) * r.cbIn, r.dst, out + size_t(i) * r.cbOut, r.cbIn);
}

} // namespace

struct SampleWriter::Run {
    std::vector<uint8_t> in;
    std::vector<uint8_t> coded;
    std::vector<uint32_t> outBytes;
    RunTasks tasks{};
    uint32_t units = 0;
    WorkerPool::Ticket ticket = 0;
    bool fPosted = false; // a batch of the pool codes it
    bool fQueued = false; // coded or being coded, not yet written
};

SampleWriter::SampleWriter() = default;

SampleWriter::~SampleWriter() {
    // No thread of the pool may still code a run when its buffers go.
    for (auto &r : runs_)
        if (r && r->fPosted) WorkerPool::shared().cancel(r->ticket);
    if (info_) riffFreeINFO(&info_);
    waveDestAbandon(&dest_);
}

bool SampleWriter::begin(const SampleFormat &f) {
    format_ = f;
    if (f.nChannels == 0 || f.nRate == 0) {
        reasonSet("the format gives no rate or no channels");
        return false;
    }
    if (f.encoding == SampleEncoding::Adpcm) {
        if (f.nChannels > 2 || f.nRate > ADPCM_MAX_RATE) {
            reasonSet("ADPCM holds 1 or 2 channels at 1 to 384000 Hz");
            return false;
        }
        adpcmwaveformat_tag header{};
        if (!adpcmBuildEncodeHeader(f.nChannels, f.nRate, f.wFramesPerBlock, &header)) {
            reasonSet("the frames per block do not fit a block of this format");
            return false;
        }
        try {
            adpcmFormat_.assign(reinterpret_cast<const uint8_t *>(&header),
                                reinterpret_cast<const uint8_t *>(&header) + sizeof header);
        } catch (const std::bad_alloc &) {
            reasonSet(kReasonNoMemory);
            return false;
        }
        cbBlockIn_ = uint32_t(header.wSamplesPerBlock) * 2 * f.nChannels;
        cbBlockOut_ = header.wfx.nBlockAlign;
        nThreads_ = waveConvThreadsFor(false);
        nBlocksPerRun_ = waveConvUnitsPerRun(cbBlockIn_, cbBlockOut_, nThreads_);
    } else if (uint64_t(f.nRate) * f.nChannels * 2 > UINT32_MAX || f.nChannels > 2) {
        reasonSet("PCM is written in 1 or 2 channels");
        return false;
    }
    if (riffInitINFO(&info_) != RIFFERR_NONE) {
        reasonSet(kReasonNoMemory);
        return false;
    }
    return true;
}

bool SampleWriter::setInfo(FOURCC id, const char *pszText, size_t cch) {
    if (fDataBegun_ || !info_) return false;
    return riffSetINFOText(info_, id, pszText, cch) == RIFFERR_NONE;
}

bool SampleWriter::startData() {
    fDataBegun_ = true;
    if (riffWriteINFO(dest_.h, info_) != 0) return false;
    if (format_.encoding == SampleEncoding::Adpcm) {
        const auto *wfx = reinterpret_cast<const waveformat_extended_tag *>(adpcmFormat_.data());
        // The frame count is known only at the end: 0 until then.
        if (!waveDestWriteFormat(&dest_, wfx, 18u + wfx->cbSize) || !waveDestWriteFact(&dest_, 0))
            return false;
    } else {
        waveformat_extended_tag wfx = pcm16Format(format_);
        if (format_.encoding == SampleEncoding::Pcm8) {
            wfx.wBitsPerSample = 8;
            wfx.nBlockAlign = format_.nChannels;
            wfx.nAvgBytesPerSec = format_.nRate * wfx.nBlockAlign;
        }
        if (!waveDestWriteFormat(&dest_, &wfx, 16)) return false;
    }
    dataAt_ = mmioSeek(dest_.h, 0, MMIO_SEEK_CUR);
    return dataAt_ >= 0 && waveDestBeginData(&dest_);
}

bool SampleWriter::writeRun(Run &run) {
    if (!run.fQueued) return true;
    run.fQueued = false;
    if (run.fPosted) {
        WorkerPool::shared().finish(run.ticket);
        run.fPosted = false;
    }
    for (uint32_t i = 0; i < run.units; ++i) {
        const uint32_t m = run.outBytes[i];
        if (m > cbBlockOut_) return false;
        if (mmioWrite(dest_.h, run.coded.data() + size_t(i) * cbBlockOut_, int32_t(m)) !=
            int32_t(m))
            return false;
        cbData_ += m;
    }
    return true;
}

bool SampleWriter::flushBlocks(bool fLast) {
    uint32_t blocks = uint32_t(pending_.size() / cbBlockIn_);
    uint32_t cbLast = uint32_t(pending_.size() % cbBlockIn_);
    if (fLast && cbLast && format_.fFullLastBlock) {
        pending_.resize(size_t(blocks + 1) * cbBlockIn_, 0); // silence
        ++blocks;
        cbLast = 0;
    }
    const bool fShort = fLast && cbLast;
    const uint32_t units = blocks + (fShort ? 1 : 0);
    Run *prev = runs_[nextRun_ ^ 1].get();
    if (units) {
        if (!runs_[nextRun_]) runs_[nextRun_] = std::make_unique<Run>();
        Run &run = *runs_[nextRun_];
        const size_t cbTaken = fShort ? pending_.size() : size_t(blocks) * cbBlockIn_;
        // The samples move to the run by a change of buffers, not a copy;
        // what follows its blocks (less than a block) goes back to pending.
        run.in.swap(pending_);
        pending_.assign(run.in.begin() + ptrdiff_t(cbTaken), run.in.end());
        run.in.resize(cbTaken);
        run.coded.resize(size_t(units) * cbBlockOut_);
        run.outBytes.resize(units);
        run.units = units;
        const auto *dst = reinterpret_cast<const waveformat_extended_tag *>(adpcmFormat_.data());
        run.tasks = {adpcmEncoderFor(format_.iQuality),
                     pcm16Format(format_),
                     dst,
                     run.in.data(),
                     run.coded.data(),
                     run.outBytes.data(),
                     cbBlockIn_,
                     cbBlockOut_,
                     blocks,
                     0};
        RunTasks &r = run.tasks;
        if (fShort)
            run.outBytes[blocks] =
                r.encode(&r.src, run.in.data() + size_t(blocks) * cbBlockIn_, dst,
                         run.coded.data() + size_t(blocks) * cbBlockOut_, cbLast);
        if (blocks) {
            // A few tasks a thread; an even count, so that mono blocks, which
            // the encoder codes two at a time, seldom end a task alone.
            r.perTask = std::max(2u, (blocks / (16 * nThreads_)) & ~1u);
            const uint32_t tasks = (blocks + r.perTask - 1) / r.perTask;
            if (nThreads_ > 1 && tasks > 1) {
                WorkerPool &pool = WorkerPool::shared();
                pool.grow(nThreads_ - 1);
                run.ticket = pool.post(encodeTask, &r, tasks, nThreads_ - 1);
                run.fPosted = true;
            } else {
                for (uint32_t t = 0; t < tasks; ++t)
                    encodeTask(&r, t);
            }
        }
        run.fQueued = true;
        nextRun_ ^= 1;
    }
    // The run before this one was coded while this one filled: it goes out
    // first, so the blocks keep their order.
    if (prev && !writeRun(*prev)) return false;
    if (fLast && units && !writeRun(*runs_[nextRun_ ^ 1])) return false;
    return true;
}

bool SampleWriter::write(const int16_t *pFrames, uint32_t nFrames) {
    if (fFailed_) return false;
    if (!fDataBegun_ && !startData()) {
        fFailed_ = true;
        return false;
    }
    if (nFrames == 0) return true;
    const size_t cbIn = size_t(nFrames) * 2 * format_.nChannels;
    // A RIFF file gives its size in 32 bits: the data once these frames are
    // in must stay within it (PCM as it is; ADPCM as the blocks of every
    // frame so far, the last one whole).
    uint64_t cbTotal;
    if (format_.encoding == SampleEncoding::Adpcm) {
        const uint64_t perBlock = cbBlockIn_ / (2u * format_.nChannels);
        cbTotal = (frames_ + nFrames + perBlock - 1) / perBlock * cbBlockOut_;
    } else {
        cbTotal = cbData_ + (format_.encoding == SampleEncoding::Pcm8 ? cbIn / 2 : cbIn);
    }
    // Past that the file goes on as RF64, which a file destination can
    // still become: how long it grows is not known before it ends.
    if (!waveDestDataFitsAt(&dest_, dataAt_, cbTotal) &&
        !(dest_.fTooLarge && waveDestGrowToRf64(&dest_))) {
        fFailed_ = true;
        return false;
    }
    bool ok = true;
    try {
        if (format_.encoding == SampleEncoding::Adpcm) {
            const auto *p = reinterpret_cast<const uint8_t *>(pFrames);
            // Blocks are coded a run at a time, so that the threads share
            // out whole runs as in a conversion.
            size_t done = 0;
            while (ok && done < cbIn) {
                const size_t room = size_t(nBlocksPerRun_) * cbBlockIn_ - pending_.size();
                const size_t take = std::min(room, cbIn - done);
                pending_.insert(pending_.end(), p + done, p + done + take);
                done += take;
                if (pending_.size() >= size_t(nBlocksPerRun_) * cbBlockIn_) ok = flushBlocks(false);
            }
        } else if (format_.encoding == SampleEncoding::Pcm16) {
            bytes_.resize(cbIn);
            for (size_t i = 0; i < cbIn / 2; ++i) {
                const uint16_t v = uint16_t(pFrames[i]);
                bytes_[2 * i] = uint8_t(v);
                bytes_[2 * i + 1] = uint8_t(v >> 8);
            }
        } else {
            // 8 bits as the decoder writes them: the high byte, offset.
            bytes_.resize(cbIn / 2);
            for (size_t i = 0; i < cbIn / 2; ++i)
                bytes_[i] = uint8_t((pFrames[i] >> 8) + 128);
        }
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        ok = false;
    }
    if (ok && format_.encoding != SampleEncoding::Adpcm) {
        ok = mmioWrite(dest_.h, bytes_.data(), int32_t(bytes_.size())) == int32_t(bytes_.size());
        cbData_ += bytes_.size();
    }
    if (ok) frames_ += nFrames;
    fFailed_ = !ok;
    return ok;
}

bool SampleWriter::finish() {
    if (fFailed_) return false;
    if (!fDataBegun_ && !startData()) return false;
    bool ok = true;
    try {
        if (format_.encoding == SampleEncoding::Adpcm) ok = flushBlocks(true);
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        ok = false;
    }
    if (ok && format_.encoding == SampleEncoding::Adpcm) {
        if (frames_ > UINT32_MAX) return false;
        ok = waveDestSetFrames(&dest_, uint32_t(frames_));
    }
    ok = ok && waveDestEndData(&dest_) && waveDestFinish(&dest_);
    fFailed_ = !ok;
    return ok;
}
