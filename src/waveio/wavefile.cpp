#include "waveio/wavefile.h"

#include "platform/reason.h"

#include <new>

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
    f->source = std::move(source);
    MmioHandle h(f->openHandle());
    if (!h.h) return WIOERR_FILEERROR;
    const int32_t r = wioReadHeader(&f->lpwio, h.h, dwFlags, collectChunk, f.get());
    if (r != WIOERR_NOERROR) return r;
    *pOut = std::move(f);
    return WIOERR_NOERROR;
}

int32_t waveFileOpen(const char *pszPath, uint32_t dwFlags, WaveFileRef *pOut) {
    if (!pOut) return WIOERR_BADPARAM;
    pOut->reset();
    if (!pszPath) return WIOERR_FILEERROR;
    return waveFileParse(byteSourceOpenFile(pszPath), pszPath, dwFlags, pOut);
}
