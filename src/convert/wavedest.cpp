#include "convert/wavedest.h"

#include "platform/le.h"
#include "platform/reason.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

const char kReasonDestExists[] = "the destination exists and replacing it was not allowed";

namespace {

std::atomic<uint64_t> gFormLimit{UINT32_MAX};

constexpr uint32_t kNoSize = 0xFFFFFFFF;
// "ds64": the form's and the data's 64-bit sizes, the sample count and an
// empty table of other chunks' sizes.
constexpr uint32_t kDs64Size = 28;
constexpr uint32_t kRf64Head = 12 + 8 + kDs64Size;
constexpr int64_t kDs64Data = 20; // where the 64-bit sizes lie in the file

// The header of an RF64 form, its "ds64" chunk still to be filled.
void rf64Head(uint8_t (&b)[kRf64Head]) {
    std::memset(b, 0, sizeof b);
    std::memcpy(b, "RF64", 4);
    putLe32(b + 4, kNoSize);
    std::memcpy(b + 8, "WAVE", 4);
    std::memcpy(b + 12, "ds64", 4);
    putLe32(b + 16, kDs64Size);
}

bool beginForm(WaveDest *d) {
    d->ckRiff = {};
    d->ckRiff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    if (!d->fRf64) return mmioCreateChunk(d->h, &d->ckRiff, MMIO_CREATERIFF) == 0;
    uint8_t head[kRf64Head];
    rf64Head(head);
    d->ckRiff.ckid = mmioFOURCC('R', 'F', '6', '4');
    d->ckRiff.dwDataOffset = 8;
    return mmioWrite(d->h, head, int32_t(sizeof head)) == int32_t(sizeof head);
}

// A whole chunk: its header (with the size given, fixed up at the ascend),
// the data, the ascend.
bool writeChunk(WaveDest *d, FOURCC id, uint32_t cbHeader, const void *data, uint32_t cb) {
    d->ck = {};
    d->ck.ckid = id;
    d->ck.cksize = cbHeader;
    return mmioCreateChunk(d->h, &d->ck, 0) == 0 &&
           mmioWrite(d->h, data, int32_t(cb)) == int32_t(cb) && mmioAscend(d->h, &d->ck, 0) == 0;
}

} // namespace

bool waveDestOpenFile(WaveDest *d, const char *pszPath, bool fNoReplace) {
    d->fToFile = true;
    if (!fileDestPrepare(pszPath, &d->file)) return false;
    d->file.fNoReplace = fNoReplace;
    if (fNoReplace && d->file.kind != FileDestKind::New) {
        d->fExists = true;
        reasonSet(kReasonDestExists);
        return false;
    }
    d->h = mmioOpenDescriptor(d->file.tempFd, MMIO_WRITE | MMIO_ALLOCBUF);
    return d->h && beginForm(d);
}

bool waveDestOpenSink(WaveDest *d, ByteSinkRef sink) {
    d->fToFile = false;
    d->h = mmioOpenSink(std::move(sink));
    return d->h && beginForm(d);
}

void waveDestSetFormLimitForTests(uint64_t cbLimit) {
    gFormLimit.store(cbLimit ? std::min<uint64_t>(cbLimit, UINT32_MAX) : UINT32_MAX);
}

uint64_t waveDestFormLimit() {
    return gFormLimit.load(std::memory_order_relaxed);
}

bool waveDestWriteFormat(WaveDest *d, const waveformat_extended_tag *pwfx, uint32_t cbFormat) {
    d->wFrameBytes = pwfx->wFormatTag == WAVE_FORMAT_PCM ? pwfx->nBlockAlign : 0;
    return writeChunk(d, mmioFOURCC('f', 'm', 't', ' '), cbFormat, pwfx, cbFormat);
}

bool waveDestWriteFact(WaveDest *d, uint32_t dwFrames) {
    uint8_t fact[4];
    putLe32(fact, dwFrames);
    // Created with size 0, fixed up to 4 at its ascend.
    if (!writeChunk(d, mmioFOURCC('f', 'a', 'c', 't'), 0, fact, 4)) return false;
    d->dwFactOffset = d->ck.dwDataOffset;
    d->dwFrames = dwFrames;
    return true;
}

namespace {

bool dataFits(WaveDest *d, const char *what, uint64_t cbData, uint64_t cbAfter, bool fHalfFits,
              int64_t at = -1) {
    d->fTooLarge = false;
    // RF64 gives its sizes in 64 bits: whatever is written fits.
    if (d->fRf64) return true;
    if (at < 0) at = mmioSeek(d->h, 0, MMIO_SEEK_CUR);
    // Everything before the data, the data chunk's header and pad byte, less
    // the RIFF chunk's own header.
    auto riffSize = [&](uint64_t n) { return uint64_t(at) + n + (n & 1) + cbAfter; };
    const uint64_t limit = waveDestFormLimit();
    if (at >= 8 && riffSize(cbData) <= limit) return true;
    d->fTooLarge = at >= 8;
    const bool half = fHalfFits && at >= 8 && riffSize(cbData / 2) <= limit;
    char text[128];
    std::snprintf(text, sizeof text,
                  "%s (%" PRIu64 " bytes) would not fit in a WAVE file (4 GiB at most)%s", what,
                  cbData, half ? "; 8-bit output would fit" : "");
    reasonSet(text);
    return false;
}

} // namespace

bool waveDestDataFits(WaveDest *d, uint64_t cbData, uint64_t cbAfter) {
    return dataFits(d, "the data", cbData, cbAfter, false);
}

bool waveDestDataFitsAt(WaveDest *d, int64_t at, uint64_t cbData) {
    return dataFits(d, "the data", cbData, 0, false, at);
}

bool waveDestDataFitsHalved(WaveDest *d, uint64_t cbData, uint64_t cbAfter, bool fHalfFits) {
    return dataFits(d, "the converted data", cbData, cbAfter, fHalfFits);
}

namespace {

void put64(uint8_t *p, uint64_t v) {
    putLe32(p, uint32_t(v));
    putLe32(p + 4, uint32_t(v >> 32));
}

// The sizes and the sample count of "ds64", for a form that ends at end.
bool writeDs64(WaveDest *d, uint64_t end, uint64_t cbData) {
    uint8_t ds64[kDs64Size] = {};
    const uint64_t frames = d->wFrameBytes ? cbData / d->wFrameBytes : d->dwFrames;
    put64(ds64, end - 8);
    put64(ds64 + 8, cbData);
    put64(ds64 + 16, frames);
    const int64_t at = mmioSeek(d->h, 0, MMIO_SEEK_CUR);
    return at >= 0 && mmioSeek(d->h, kDs64Data, MMIO_SEEK_SET) == kDs64Data &&
           mmioWrite(d->h, ds64, int32_t(sizeof ds64)) == int32_t(sizeof ds64) &&
           mmioSeek(d->h, at, MMIO_SEEK_SET) == at;
}

// The data chunk of an RF64 form: its size is in "ds64", which the plan
// fills now (set right at the end when the file turns out otherwise); the
// chunk's own field says so. The chunk record is not used: its offsets are
// 32-bit.
bool beginRf64Data(WaveDest *d) {
    const int64_t at = mmioSeek(d->h, 0, MMIO_SEEK_CUR);
    if (at < 0) return false;
    d->qwDataAt = at + 8;
    if (d->fPlanned) {
        const uint64_t cb = d->cbDataPlanned;
        if (!writeDs64(d, uint64_t(d->qwDataAt) + cb + (cb & 1) + d->cbAfterPlanned, cb))
            return false;
    }
    uint8_t hd[8];
    std::memcpy(hd, "data", 4);
    putLe32(hd + 4, kNoSize);
    return mmioWrite(d->h, hd, 8) == 8;
}

} // namespace

void waveDestPlanData(WaveDest *d, uint64_t cbData, uint64_t cbAfter) {
    d->fPlanned = true;
    d->cbDataPlanned = cbData;
    d->cbAfterPlanned = cbAfter;
}

bool waveDestBeginData(WaveDest *d) {
    d->ck = {};
    d->ck.ckid = mmioFOURCC('d', 'a', 't', 'a');
    if (d->fRf64) return beginRf64Data(d);
    if (!d->fPlanned) return mmioCreateChunk(d->h, &d->ck, 0) == 0;
    const int64_t at = mmioSeek(d->h, 0, MMIO_SEEK_CUR);
    const uint64_t cbData = d->cbDataPlanned;
    const uint64_t form = uint64_t(at) + 8 + cbData + (cbData & 1) + d->cbAfterPlanned - 8;
    if (form > UINT32_MAX || cbData > UINT32_MAX) return false;
    uint8_t le[4];
    putLe32(le, uint32_t(form));
    if (at < 8 || mmioSeek(d->h, 4, MMIO_SEEK_SET) != 4 || mmioWrite(d->h, le, 4) != 4 ||
        mmioSeek(d->h, at, MMIO_SEEK_SET) != at)
        return false;
    d->ckRiff.cksize = uint32_t(form);
    d->ck.cksize = uint32_t(cbData);
    return mmioCreateChunk(d->h, &d->ck, 0) == 0;
}

bool waveDestEndData(WaveDest *d) {
    if (!d->fRf64) return mmioAscend(d->h, &d->ck, 0) == 0;
    const int64_t end = mmioSeek(d->h, 0, MMIO_SEEK_CUR);
    if (end < d->qwDataAt) return false;
    d->qwDataBytes = uint64_t(end - d->qwDataAt);
    const uint8_t pad = 0;
    return (d->qwDataBytes & 1) == 0 || mmioWrite(d->h, &pad, 1) == 1;
}

bool waveDestGrowToRf64(WaveDest *d) {
    if (d->fRf64) return true;
    if (!d->fToFile || d->file.tempFd < 0) {
        reasonSet("the data would pass 4 GiB, and a file written into memory or through the "
                  "caller's callbacks cannot become RF64 once begun");
        return false;
    }
    // Everything buffered reaches the file before its bytes move.
    const bool flushed = !mmioHadWriteError(d->h);
    const bool closed = mmioClose(d->h, 0) == 0;
    d->h = 0;
    if (!flushed || !closed) return false;
    const int fd = d->file.tempFd;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 12) return false;
    // The bytes after the form's header move up by the size of "ds64", the
    // last piece first, so that none is written over before it is read.
    constexpr int64_t kShift = kRf64Head - 12;
    std::vector<uint8_t> piece(1u << 20);
    for (int64_t end = size; end > 12;) {
        const int64_t from = std::max<int64_t>(12, end - int64_t(piece.size()));
        const auto n = size_t(end - from);
        if (::pread(fd, piece.data(), n, from) != ssize_t(n) ||
            ::pwrite(fd, piece.data(), n, from + kShift) != ssize_t(n)) {
            reasonSetErrno(errno ? errno : EIO);
            return false;
        }
        end = from;
    }
    uint8_t head[kRf64Head];
    rf64Head(head);
    uint8_t noSize[4];
    putLe32(noSize, kNoSize);
    const int64_t sizeField = int64_t(d->ck.dwDataOffset) - 4 + kShift;
    if (::pwrite(fd, head, sizeof head, 0) != ssize_t(sizeof head) ||
        ::pwrite(fd, noSize, 4, sizeField) != 4) {
        reasonSetErrno(errno ? errno : EIO);
        return false;
    }
    d->fRf64 = true;
    d->ckRiff.ckid = mmioFOURCC('R', 'F', '6', '4');
    d->qwDataAt = int64_t(d->ck.dwDataOffset) + kShift;
    if (d->dwFactOffset) d->dwFactOffset += uint32_t(kShift);
    d->h = mmioOpenDescriptor(fd, MMIO_WRITE | MMIO_ALLOCBUF);
    return d->h && mmioSeek(d->h, size + kShift, MMIO_SEEK_SET) == size + kShift;
}

bool waveDestSetFrames(WaveDest *d, uint32_t dwFrames) {
    if (!d->dwFactOffset) return true;
    const int64_t end = mmioSeek(d->h, 0, MMIO_SEEK_CUR);
    d->dwFrames = dwFrames;
    uint8_t le[4];
    putLe32(le, dwFrames);
    return end >= 0 && mmioSeek(d->h, d->dwFactOffset, MMIO_SEEK_SET) == d->dwFactOffset &&
           mmioWrite(d->h, le, 4) == 4 && mmioSeek(d->h, end, MMIO_SEEK_SET) == end;
}

namespace {

// The true sizes and the sample count, into "ds64".
bool finishRf64(WaveDest *d) {
    const int64_t end = mmioSeek(d->h, 0, MMIO_SEEK_CUR);
    return end >= kRf64Head && writeDs64(d, uint64_t(end), d->qwDataBytes);
}

} // namespace

bool waveDestFinish(WaveDest *d) {
    bool ok = d->fRf64 ? finishRf64(d) : mmioAscend(d->h, &d->ckRiff, 0) == 0;
    ok = !mmioHadWriteError(d->h) && ok;
    ok = mmioClose(d->h, 0) == 0 && ok;
    d->h = 0;
    return ok;
}

int waveDestCommit(WaveDest *d, bool fNoReplace) {
    if (!d->fToFile) return 0;
    const int err = fileDestCommit(&d->file);
    // One that appeared while the file was written, and may not be replaced.
    if (err == EEXIST && fNoReplace) {
        d->fExists = true;
        reasonSet(kReasonDestExists);
    }
    fileDestAbandon(&d->file);
    return err;
}

void waveDestAbandon(WaveDest *d) {
    if (d->h) {
        mmioClose(d->h, 0);
        d->h = 0;
    }
    // A file destination that did not reach its place: its temporary file
    // goes.
    if (d->fToFile) fileDestAbandon(&d->file);
}
