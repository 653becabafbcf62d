#include "waveio/wavefile.h"

#include "platform/reason.h"
#include "waveio/wavenorm.h"
#include "waveio/wavesup.h"

#include <algorithm>
#include <new>
#include <string>

WaveFile::~WaveFile() {
    if (lpwio) wioFileClose(&lpwio, 0);
}

namespace {

// Records each chunk the parser walks; memory running out is remembered,
// not thrown through the walk.
void collectChunk(void *pUser, const tWIOCHUNK *lpck) {
    auto *f = static_cast<WaveFile *>(pUser);
    try {
        f->chunks.push_back(*lpck);
    } catch (...) {
        f->fChunksLost = true;
    }
}

constexpr FOURCC kData = mmioFOURCC('d', 'a', 't', 'a');

// What a repairing parse checks once the header is read: a file with no
// "data" chunk holds no sound and is refused; a PCM or float file's frames
// are what its data holds, whatever its "fact" says.
int32_t afterRepair(WaveFile &f) {
    tWAVEIOCB *w = f.lpwio;
    const bool hasData =
        w->dwDataOffset != 0 || std::any_of(f.chunks.begin(), f.chunks.end(),
                                            [](const tWIOCHUNK &c) { return c.ckid == kData; });
    if (!hasData) {
        reasonSet("no 'data' chunk: the file holds no sound data");
        return WIOERR_FILEERROR;
    }
    if (!wioFormatIsPlain(w) || w->wfx.nBlockAlign == 0) return WIOERR_NOERROR;
    const uint32_t held = w->dwDataBytes / w->wfx.nBlockAlign;
    if (!w->fNoFact && w->dwDataSamples != held) {
        f.repairs.push_back("'fact' says " + std::to_string(w->dwDataSamples) +
                            " frames, the data holds " + std::to_string(held) +
                            ": the data's count is taken");
    }
    w->dwDataSamples = held;
    return WIOERR_NOERROR;
}

} // namespace

int32_t waveFileParse(ByteSourceRef source, const char *pszPath, uint32_t dwFlags,
                      WaveFileRef *pOut) {
    if (!pOut) return WIOERR_BADPARAM;
    pOut->reset();
    if (!source) return WIOERR_FILEERROR;
    WaveFileRef f;
    try {
        f = std::make_shared<WaveFile>();
        if (pszPath) f->path = pszPath;
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        return WIOERR_NOMEM;
    }
    // A stream's sample data is read where the walk leaves it.
    if (!source->seekable()) dwFlags |= WIO_STOPATDATA;
    if (dwFlags & WIO_REPAIR) {
        WaveNorm norm;
        if (const int32_t r = waveNormalize(source, &norm); r != WIOERR_NOERROR) return r;
        if (norm.view) source = std::move(norm.view);
        try {
            f->repairs = std::move(norm.repairs);
        } catch (const std::bad_alloc &) {
            reasonSet(kReasonNoMemory);
            return WIOERR_NOMEM;
        }
    }
    f->source = std::move(source);
    MmioHandle h(f->openHandle());
    if (!h.h) return WIOERR_FILEERROR;
    const int32_t r = wioReadHeader(&f->lpwio, h.h, dwFlags, collectChunk, f.get());
    if (r != WIOERR_NOERROR) return r;
    if (dwFlags & WIO_REPAIR) {
        try {
            if (const int32_t a = afterRepair(*f); a != WIOERR_NOERROR) return a;
        } catch (const std::bad_alloc &) {
            reasonSet(kReasonNoMemory);
            return WIOERR_NOMEM;
        }
    }
    *pOut = std::move(f);
    return WIOERR_NOERROR;
}

int32_t waveFileOpen(const char *pszPath, uint32_t dwFlags, WaveFileRef *pOut) {
    if (!pOut) return WIOERR_BADPARAM;
    pOut->reset();
    if (!pszPath) return WIOERR_FILEERROR;
    return waveFileParse(byteSourceOpenFile(pszPath), pszPath, dwFlags, pOut);
}
