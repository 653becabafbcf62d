// Wave file handles: a file's format, data extent and INFO items for a host
// that shows them, without the one current source file of the exports.
#include "morvante.h"

#include "codec/adpcm.h"
#include "convert/wavecheck.h"
#include "convert/waveconv.h"
#include "interface/errors.h"
#include "interface/handles.h"
#include "platform/le.h"
#include "platform/reason.h"
#include "platform/waveformat.h"
#include "riff/riffsup.h"
#include "waveio/waveio.h"
#include "waveio/wavesup.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "interface/wavehandle.h"

namespace {

// The frames per block of an ADPCM format record that holds that field.
uint16_t samplesPerBlock(const tWAVEIOCB *w) {
    // The field sits at the start of ab, so it is read only when the tag is ADPCM and dwSize
    // covers the fixed part and 20 bytes more. Any other record gives 0, which the callers pass on
    // as it is.
    if (w->wfx.wFormatTag != WAVE_FORMAT_ADPCM || w->dwSize < WIO_FIXED_SIZE + 20) return 0;
    return le16(w->ab);
}

// The frames the blocks of an ADPCM file hold, for a file that does not say:
// every whole block its frames per block, a last short one what fits in it.
uint32_t adpcmFramesHeld(const tWAVEIOCB *w) {
    const uint32_t ch = w->wfx.nChannels;
    // Only one or two channels go on to the block count; none, or more than two, counts as no
    // frames held.
    if (ch == 0 || ch > 2) return 0;
    const uint64_t frames =
        adpcmDataFrames(samplesPerBlock(w), w->wfx.nBlockAlign, ch, w->dwDataBytes);
    // The count is made in 64 bits and held at the largest 32-bit number. A bare cast would wrap:
    // 4294967297 frames would come out as 1.
    return frames > UINT32_MAX ? UINT32_MAX : uint32_t(frames);
}

void putFourcc(char *sz, uint32_t fcc) {
    // The lowest byte comes first: 0x20746D66 becomes "fmt " with its space. With the terminator
    // below, sz needs room for five characters.
    for (int i = 0; i < 4; ++i)
        sz[i] = char(fcc >> (8 * i));
    sz[4] = '\0';
}

// The bytes the file's item holds when its text reaches the cut of what is
// held in memory (a text that ends before it was not cut); 0 otherwise.
uint32_t cutFrom(const tINFOCHUNK *info, const char *text, size_t cch) {
    // The build stops if the public limit and the internal one part, since a host can only compare
    // lengths with the public one.
    static_assert(INFO_TEXT_MAX == MORVANTE_INFO_TEXT_MAX);
    if (cch < INFO_TEXT_MAX) return 0;
    // The text must lie inside the list's own lpChunk buffer, as its distance from the start of
    // that buffer is passed as the item's offset.
    return riffINFOCutSize(info, uint32_t(reinterpret_cast<const uint8_t *>(text) - info->lpChunk));
}

// The INFO items that hold a text, in the list's (the table's) order, then
// with fUnknown those whose ids the table lacks, in the file's order.
bool collectItems(MorvanteWaveFile *f, bool fUnknown) {
    const tINFOCHUNK *info = f->file->lpwio->pInfo;
    for (const tINFODATA *p = info->pHead; p; p = p->pnext) {
        size_t n;
        const char *text = riffINFOFileText(info, p, &n);
        // An entry without a text takes no place, so the item numbers a host counts through have
        // no gaps. MorvantePlaybackGetInfo counts by the same test.
        if (!text) continue;
        MorvanteInfoItem item{};
        item.cbStruct = sizeof item;
        // Only the four letters are copied; the zeroed record supplies the terminator.
        std::memcpy(item.szId, aINFO[p->index].pFOURCC, 4);
        item.iField = p->index;
        item.pszName = aINFO[p->index].pShort;
        // The pointer is stored, not a copy of the text, so the item is good only as long as the
        // handle keeps its file.
        item.pText = text;
        item.cchText = n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
        item.cbCutFrom = cutFrom(info, text, n);
        f->items.push_back(item);
    }
    if (!fUnknown) return true;
    // The walk's place in the list: it starts at 0 and must carry over from one round to the next,
    // so it is declared outside the loop.
    uint32_t off = 0;
    FOURCC fcc;
    const char *text;
    size_t n;
    while (riffNextUnknownINFO(info, &off, &fcc, &text, &n)) {
        MorvanteInfoItem item{};
        item.cbStruct = sizeof item;
        putFourcc(item.szId, fcc);
        // There is no table row to point to, so iField holds the "none" value. The name is an
        // empty string and not null, so a host can show it without a test.
        item.iField = MORVANTE_INFO_NONE;
        item.pszName = "";
        item.pText = text;
        item.cchText = n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
        item.cbCutFrom = cutFrom(info, text, n);
        f->items.push_back(item);
    }
    return true;
}

} // namespace

// Builds the record in a local and copies it whole, so what the caller's record held before is
// lost, cbStruct included. Frames and duration come in two pairs: one from the frame count the
// file gives, one from the data bytes, so that a host can compare them.
void handleWaveInfo(const tWAVEIOCB *w, MorvanteWaveInfo *pInfo) {
    MorvanteWaveInfo r{};
    r.cbStruct = sizeof r;
    r.wFormatTag = w->wfx.wFormatTag;
    r.nChannels = w->wfx.nChannels;
    r.nSamplesPerSec = w->wfx.nSamplesPerSec;
    r.nAvgBytesPerSec = w->wfx.nAvgBytesPerSec;
    r.nBlockAlign = w->wfx.nBlockAlign;
    r.wBitsPerSample = w->wfx.wBitsPerSample;
    r.wSamplesPerBlock = samplesPerBlock(w);
    r.dwDataBytes = w->dwDataBytes;
    r.dwFrames = w->dwDataSamples;
    // An ADPCM file without a frame count of its own gets one worked out from its blocks. This has
    // to come before dwDurationMs, which is derived from dwFrames.
    if (w->fNoFact && w->wfx.wFormatTag == WAVE_FORMAT_ADPCM) r.dwFrames = adpcmFramesHeld(w);
    r.dwDurationMs = wsupSamplesToTime(&w->wfx, r.dwFrames);
    r.dwDataFrames = wsupBytesToSamples(&w->wfx, w->dwDataBytes);
    r.dwDataDurationMs = wsupSamplesToTime(&w->wfx, r.dwDataFrames);
    wsupGetFormatNameOf(&w->wfx, wioFormatRecordSize(w), r.szFormatName, sizeof r.szFormatName);
    *pInfo = r;
}

// MorvantePlaybackOpen uses this too, so one failure to open gives the same public number
// whichever handle was asked for.
int32_t handleOpenResult(int32_t r) {
    return publicError(ErrorSource::Open, r);
}

// Makes a byte source that reads through the host's callbacks. The source keeps a raw pointer to
// the HostIO, so the caller must keep *pHost alive for as long as the source is read.
ByteSourceRef HostIO::source(const MorvanteIO *pIO, void *pUser, std::unique_ptr<HostIO> *pHost) {
    pHost->reset();
    // Read as far as pfnSize: a reader needs no more of the record.
    constexpr uint32_t cbNeeded = offsetof(MorvanteIO, pfnSize) + sizeof(pIO->pfnSize);
    // cbStruct is tested before the pointers behind it are read, so a short record is not read
    // past its end. pfnReadAt is required; pfnSize may be null.
    if (!pIO || pIO->cbStruct < cbNeeded || !pIO->pfnReadAt) return nullptr;
    auto host = std::make_unique<HostIO>();
    // The fields are copied one by one, so the host's record need not outlive this call and a
    // record that ends at pfnSize is read no further.
    host->io.cbStruct = sizeof host->io;
    host->io.pfnReadAt = pIO->pfnReadAt;
    host->io.pfnSize = pIO->pfnSize;
    host->pUser = pUser;
    // Without a size callback of the host's the source gets none either. The address taken here
    // stays good after the move below, which hands over ownership and leaves the object in place.
    const ByteSourceCallbacks cb{readAt, pIO->pfnSize ? size : nullptr, host.get()};
    *pHost = std::move(host);
    // A null result leaves *pHost set, and that is how MorvanteWaveOpenIO tells this failure from
    // a refused record.
    return byteSourceFromCallbacks(cb);
}

int32_t handleMemorySource(const void *pBytes, uint64_t cbBytes, ByteSourceRef *pSource) {
    pSource->reset();
    // Null with a count of 0 is an empty memory file and passes. The second test matters where
    // size_t has 32 bits: there the cast below would turn 4294967297 bytes into 1.
    if ((!pBytes && cbBytes) || cbBytes > SIZE_MAX) return MORVANTE_ERR_BADPARAM;
    // Gives the empty case an address that is not null and outlasts the call. The length stays 0,
    // so the byte is not part of the data.
    static const uint8_t kNone = 0;
    *pSource = byteSourceFromMemory(pBytes ? pBytes : &kNone, size_t(cbBytes), false);
    return *pSource ? MORVANTE_ERR_NONE : MORVANTE_ERR_NOMEM;
}

// Path, memory and callback opens all end here. The parsed file, its chunk list and its INFO items
// are gathered in a new handle, and *phFile is set only when all of it has succeeded; until then
// it is null.
int32_t handleOpenWave(ByteSourceRef source, const char *pszPath, uint32_t dwFlags,
                       MorvanteWaveFile **phFile) {
    if (!phFile) return MORVANTE_ERR_BADPARAM;
    *phFile = nullptr;
    // An unknown flag bit is refused and not ignored, so a host learns that its request would have
    // no effect.
    if (dwFlags & ~MORVANTE_OPEN_KEEPUNKNOWNINFO) return MORVANTE_ERR_BADPARAM;
    // A reason text left by making the source means the file was at fault; no text means the call
    // was. Callers must therefore clear the reason before they make the source.
    if (!source) return reasonText()[0] ? MORVANTE_ERR_NOTWAVE : MORVANTE_ERR_BADPARAM;
    const bool fUnknown = (dwFlags & MORVANTE_OPEN_KEEPUNKNOWNINFO) != 0;
    MorvanteWaveFile *f = nullptr;
    try {
        f = new MorvanteWaveFile;
        const int32_t r = waveFileParse(
            std::move(source), pszPath,
            WIO_OPEN_PLAIN_NOFACT | WIO_REPAIR | (fUnknown ? WIO_KEEPUNKNOWNINFO : 0), &f->file);
        // A parse can succeed and still have lost entries of its chunk list. That is answered as
        // out of memory, because a host could not tell the shortened list from a full one.
        if (r == WIOERR_NOERROR && f->file->fChunksLost) {
            delete f;
            return MORVANTE_ERR_NOMEM;
        }
        if (r != WIOERR_NOERROR) {
            delete f;
            return handleOpenResult(r);
        }
        f->chunks.reserve(f->file->chunks.size());
        for (const tWIOCHUNK &ck : f->file->chunks) {
            MorvanteChunkInfo c{};
            c.cbStruct = sizeof c;
            c.fccId = ck.ckid;
            c.fccType = ck.fccType;
            putFourcc(c.szId, ck.ckid);
            // A chunk without a type leaves szType an empty string, from the zeroed record.
            if (ck.fccType) putFourcc(c.szType, ck.fccType);
            c.dwOffset = ck.dwOffset;
            c.dwSize = ck.cksize;
            f->chunks.push_back(c);
        }
        // The lists may throw while they grow. As *phFile is set only after this, the catch below
        // can delete the handle without the caller holding a pointer to it.
        collectItems(f, fUnknown);
        *phFile = f;
        return MORVANTE_ERR_NONE;
    } catch (...) {
        // Out of memory: nothing may be left behind.
        delete f;
        return MORVANTE_ERR_NOMEM;
    }
}

extern "C" {

MORVANTE_API int32_t MorvanteWaveOpen(const char *pszPath, MorvanteWaveFile **phFile) {
    // No flags: INFO items whose ids the table lacks are left out.
    return MorvanteWaveOpenEx(pszPath, 0, phFile);
}

MORVANTE_API int32_t MorvanteWaveOpenEx(const char *pszPath, uint32_t dwFlags,
                                        MorvanteWaveFile **phFile) {
    // Cleared before the first check, so the text of an earlier call is not taken for this one's;
    // handleOpenWave also decides by it.
    reasonClear();
    if (!phFile) return MORVANTE_ERR_BADPARAM;
    *phFile = nullptr;
    // The flags are tested here as well as in handleOpenWave, so that a refused call does not open
    // the file first.
    if (!pszPath || (dwFlags & ~MORVANTE_OPEN_KEEPUNKNOWNINFO)) return MORVANTE_ERR_BADPARAM;
    try {
        ByteSourceRef source = byteSourceOpenFile(pszPath);
        if (!source) return MORVANTE_ERR_NOTWAVE;
        return handleOpenWave(std::move(source), pszPath, dwFlags, phFile);
    } catch (...) {
        return MORVANTE_ERR_NOMEM;
    }
}

MORVANTE_API int32_t MorvanteWaveOpenMemory(const void *pBytes, uint64_t cbBytes, uint32_t dwFlags,
                                            MorvanteWaveFile **phFile) {
    reasonClear();
    if (!phFile) return MORVANTE_ERR_BADPARAM;
    *phFile = nullptr;
    try {
        ByteSourceRef source;
        // Takes a number other than 0 as the failure to return, so it relies on MORVANTE_ERR_NONE
        // being 0.
        if (const int32_t r = handleMemorySource(pBytes, cbBytes, &source)) return r;
        return handleOpenWave(std::move(source), nullptr, dwFlags, phFile);
    } catch (...) {
        return MORVANTE_ERR_NOMEM;
    }
}

MORVANTE_API int32_t MorvanteWaveOpenIO(const MorvanteIO *pIO, void *pUser, uint32_t dwFlags,
                                        MorvanteWaveFile **phFile) {
    reasonClear();
    if (!phFile) return MORVANTE_ERR_BADPARAM;
    *phFile = nullptr;
    try {
        // Declared before the source and so destroyed after it, since the source points into it.
        std::unique_ptr<HostIO> host;
        ByteSourceRef source = HostIO::source(pIO, pUser, &host);
        // A host object without a source means that the record was good and the source could not
        // be made; neither means that the record was refused.
        if (!source) return host ? MORVANTE_ERR_NOMEM : MORVANTE_ERR_BADPARAM;
        const int32_t r = handleOpenWave(std::move(source), nullptr, dwFlags, phFile);
        // The open handle takes the HostIO over, because its file reads through it. After a
        // failure it goes when this function returns, by which time handleOpenWave has deleted its
        // handle.
        if (r == MORVANTE_ERR_NONE) (*phFile)->host = std::move(host);
        return r;
    } catch (...) {
        return MORVANTE_ERR_NOMEM;
    }
}

MORVANTE_API int32_t MorvanteWaveGetInfo(const MorvanteWaveFile *hFile, MorvanteWaveInfo *pInfo) {
    if (!hFile || !hFile->file) return MORVANTE_ERR_BADPARAM;
    MorvanteWaveInfo r;
    handleWaveInfo(hFile->file->lpwio, &r);
    r.nInfoItems = uint32_t(hFile->items.size());
    // pInfo is first looked at here: a null one or one too small is refused by handlePutRecord and
    // left as it was.
    return handlePutRecord(pInfo, r) ? MORVANTE_ERR_NONE : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API int32_t MorvanteWaveGetInfoItem(const MorvanteWaveFile *hFile, uint32_t iItem,
                                             MorvanteInfoItem *pItem) {
    // The record of the version before cbCutFrom is filled as far as it goes.
    constexpr uint32_t cbOlder = offsetof(MorvanteInfoItem, cbCutFrom);
    if (!hFile || !pItem || pItem->cbStruct < cbOlder) return MORVANTE_ERR_BADPARAM;
    // This number also ends a host's loop: it can count up from 0 until it gets it, and an empty
    // list gives it at once.
    if (iItem >= hFile->items.size()) return MORVANTE_ERR_NOITEM;
    // The copy overwrites cbStruct with the library's own size, so the caller's is saved and put
    // back. A longer record keeps its tail untouched.
    const uint32_t cb = pItem->cbStruct;
    std::memcpy(pItem, &hFile->items[iItem], std::min<size_t>(cb, sizeof(MorvanteInfoItem)));
    pItem->cbStruct = cb;
    return MORVANTE_ERR_NONE;
}

MORVANTE_API int32_t MorvanteWaveGetChunk(const MorvanteWaveFile *hFile, uint32_t iChunk,
                                          MorvanteChunkInfo *pChunk) {
    // Unlike an INFO item, a chunk record has no shorter form that is accepted.
    if (!hFile || !pChunk || pChunk->cbStruct < sizeof(MorvanteChunkInfo))
        return MORVANTE_ERR_BADPARAM;
    if (iChunk >= hFile->chunks.size()) return MORVANTE_ERR_NOITEM;
    return handlePutRecord(pChunk, hFile->chunks[iChunk]) ? MORVANTE_ERR_NONE
                                                          : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API int32_t MorvanteWaveGetRepair(const MorvanteWaveFile *hFile, uint32_t iRepair,
                                           const char **ppszText) {
    if (!hFile || !hFile->file || !ppszText) return MORVANTE_ERR_BADPARAM;
    *ppszText = nullptr;
    // The text handed out belongs to this list, so the host must neither free it nor use it once
    // the file is gone.
    const std::vector<std::string> &r = hFile->file->repairs;
    if (iRepair >= r.size()) return MORVANTE_ERR_NOITEM;
    *ppszText = r[iRepair].c_str();
    return MORVANTE_ERR_NONE;
}

MORVANTE_API int32_t MorvanteWaveCheck(const MorvanteWaveFile *hFile, MorvanteDataCheck *pCheck,
                                       MorvanteDamage *pDamage) {
    // Both sizes are tested before the check runs, which is why the results of handlePutRecord
    // further down can be ignored.
    if (!hFile || !hFile->file || !pCheck || pCheck->cbStruct < sizeof(MorvanteDataCheck) ||
        (pDamage && pDamage->cbStruct < sizeof(MorvanteDamage)))
        return MORVANTE_ERR_BADPARAM;
    // Read once, before the check begins, so that what is handed in stands for the moment of the
    // call.
    const uint32_t dwStopGen = WaveConvStopGeneration();
    tWAVECHECK c;
    int r;
    try {
        r = WaveCheckData(hFile->file.get(), dwStopGen, &c);
    } catch (...) {
        r = WCHECK_READERROR; // nothing may escape to the caller
    }
    // After a failed check neither record of the caller's has been written.
    if (r != WCHECK_OK) return publicError(ErrorSource::Check, r);
    MorvanteDataCheck d{};
    d.cbStruct = sizeof d;
    d.dwDataClaimed = c.dwDataClaimed;
    d.dwDataHeld = c.dwDataHeld;
    d.dwFrames = c.dwFrames;
    d.dwFactFrames = c.dwFactFrames;
    d.cbPartial = c.cbPartial;
    d.dwBlocks = c.dwBlocks;
    handlePutRecord(pCheck, d);
    if (pDamage) handlePutRecord(pDamage, handleDamage(c.damage));
    return MORVANTE_ERR_NONE;
}

// Null is allowed, as delete ignores it. Item and repair texts got from the handle must not be
// used after this.
MORVANTE_API void MorvanteWaveClose(MorvanteWaveFile *hFile) {
    delete hFile;
}

} // extern "C"
