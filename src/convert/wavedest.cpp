#include "convert/wavedest.h"

#include "platform/le.h"
#include "platform/reason.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

const char kReasonDestExists[] = "the destination exists and replacing it was not allowed";

namespace {

bool beginForm(WaveDest *d) {
    d->ckRiff = {};
    d->ckRiff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    return mmioCreateChunk(d->h, &d->ckRiff, MMIO_CREATERIFF) == 0;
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

bool waveDestWriteFormat(WaveDest *d, const waveformat_extended_tag *pwfx, uint32_t cbFormat) {
    return writeChunk(d, mmioFOURCC('f', 'm', 't', ' '), cbFormat, pwfx, cbFormat);
}

bool waveDestWriteFact(WaveDest *d, uint32_t dwFrames) {
    uint8_t fact[4];
    putLe32(fact, dwFrames);
    // Created with size 0, fixed up to 4 at its ascend.
    if (!writeChunk(d, mmioFOURCC('f', 'a', 'c', 't'), 0, fact, 4)) return false;
    d->dwFactOffset = d->ck.dwDataOffset;
    return true;
}

namespace {

bool dataFits(WaveDest *d, const char *what, uint64_t cbData, uint64_t cbAfter, bool fHalfFits,
              int64_t at = -1) {
    if (at < 0) at = mmioSeek(d->h, 0, MMIO_SEEK_CUR);
    // Everything before the data, the data chunk's header and pad byte, less
    // the RIFF chunk's own header.
    auto riffSize = [&](uint64_t n) { return uint64_t(at) + n + (n & 1) + cbAfter; };
    if (at >= 8 && riffSize(cbData) <= UINT32_MAX) return true;
    const bool half = fHalfFits && at >= 8 && riffSize(cbData / 2) <= UINT32_MAX;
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

void waveDestPlanData(WaveDest *d, uint64_t cbData, uint64_t cbAfter) {
    d->fPlanned = true;
    d->cbDataPlanned = cbData;
    d->cbAfterPlanned = cbAfter;
}

bool waveDestBeginData(WaveDest *d) {
    d->ck = {};
    d->ck.ckid = mmioFOURCC('d', 'a', 't', 'a');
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
    return mmioAscend(d->h, &d->ck, 0) == 0;
}

bool waveDestSetFrames(WaveDest *d, uint32_t dwFrames) {
    if (!d->dwFactOffset) return true;
    const int64_t end = mmioSeek(d->h, 0, MMIO_SEEK_CUR);
    uint8_t le[4];
    putLe32(le, dwFrames);
    return end >= 0 && mmioSeek(d->h, d->dwFactOffset, MMIO_SEEK_SET) == d->dwFactOffset &&
           mmioWrite(d->h, le, 4) == 4 && mmioSeek(d->h, end, MMIO_SEEK_SET) == end;
}

bool waveDestFinish(WaveDest *d) {
    bool ok = mmioAscend(d->h, &d->ckRiff, 0) == 0;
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
