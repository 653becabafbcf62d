#include "riff/riffwrite.h"

#include "platform/le.h"
#include "platform/memory.h"

#include <algorithm>
#include <cstring>

namespace {

// A block of the global heap, released on every path.
struct Block {
    uint8_t *p;
    explicit Block(size_t cb) : p(static_cast<uint8_t *>(GlobalAllocPtr(cb, true))) {}
    ~Block() { GlobalFreePtr(p); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
};

} // namespace

int32_t riffWriteINFO(HMMIO hmmioDst, const tINFOCHUNK *lpInfo, bool fUnknown) {
    if (hmmioDst == 0 || !lpInfo) return RIFFERR_BADPARAM;
    _MMCKINFO ckList{};
    ckList.ckid = FOURCC_LIST;
    ckList.fccType = mmioFOURCC('I', 'N', 'F', 'O');
    bool created = false;

    for (const tINFODATA *p = lpInfo->pHead; p; p = p->pnext) {
        const char *text;
        size_t cch;
        if (p->lpText) {
            text = p->lpText;
            cch = std::strlen(text);
        } else {
            text = riffINFOFileText(lpInfo, p, &cch);
        }
        if (!text) continue;
        if (!created) {
            if (mmioCreateChunk(hmmioDst, &ckList, MMIO_CREATELIST) != 0) return RIFFERR_FILEERROR;
            created = true;
        }
        _MMCKINFO ck{};
        ck.ckid = mmioStringToFOURCC(aINFO[p->index].pFOURCC, 0);
        ck.cksize = uint32_t(cch + 1);
        // The size is the text's own, whatever the source's item said; the
        // terminator is written even for a text that lacked one.
        const uint8_t zero = 0;
        if (mmioCreateChunk(hmmioDst, &ck, 0) != 0 ||
            mmioWrite(hmmioDst, text, int32_t(cch)) != int32_t(cch) ||
            mmioWrite(hmmioDst, &zero, 1) != 1 || mmioAscend(hmmioDst, &ck, 0) != 0)
            return RIFFERR_FILEERROR;
    }
    // The items the table lacks, walked as the parse walks them: a header
    // too short or a size past the list's end ends the walk, and such a last
    // item keeps only the bytes the list holds.
    const uint32_t cb = fUnknown && lpInfo->lpChunk ? lpInfo->cksize : 0;
    uint32_t off = 0;
    while (cb - off >= sizeof(tCHUNK)) {
        const uint8_t *hdr = lpInfo->lpChunk + off;
        const FOURCC fcc = le32(hdr);
        const uint32_t size = le32(hdr + 4);
        off += sizeof(tCHUNK);
        const uint32_t held = std::min(size, cb - off);
        if (riffFindaINFO(fcc) == 0xFFFF) {
            if (!created) {
                if (mmioCreateChunk(hmmioDst, &ckList, MMIO_CREATELIST) != 0)
                    return RIFFERR_FILEERROR;
                created = true;
            }
            _MMCKINFO ck{};
            ck.ckid = fcc;
            ck.cksize = held;
            const auto n = int32_t(held);
            if (mmioCreateChunk(hmmioDst, &ck, 0) != 0 ||
                (n && mmioWrite(hmmioDst, hdr + sizeof(tCHUNK), n) != n) ||
                mmioAscend(hmmioDst, &ck, 0) != 0)
                return RIFFERR_FILEERROR;
        }
        const uint64_t next = uint64_t(off) + size + (size & 1);
        if (next > cb) break;
        off = uint32_t(next);
    }
    if (created && mmioAscend(hmmioDst, &ckList, 0) != 0) return RIFFERR_FILEERROR;
    return RIFFERR_NONE;
}

namespace {

// Copies the cbData bytes behind the source position into a new chunk ck
// (a list when wFlags says so) at the destination's position, a piece at a
// time through one buffer of fixed size: memory never decides whether a
// chunk can be carried, however large it is.
uint16_t copyInto(HMMIO hmmioSrc, HMMIO hmmioDst, _MMCKINFO &ck, uint32_t cbData, uint16_t wFlags) {
    // A chunk the source cannot hold in full is refused before anything is
    // written, so that the destination is left as it was.
    if (!riffHoldsBytes(hmmioSrc, cbData)) return 0;
    Block b(std::min(cbData, RIFF_COPY_PIECE));
    if (!b.p && cbData) return 0;
    if (mmioCreateChunk(hmmioDst, &ck, wFlags) != 0) return 0;
    for (uint32_t done = 0; done < cbData;) {
        const auto n = int32_t(std::min(cbData - done, RIFF_COPY_PIECE));
        if (mmioRead(hmmioSrc, b.p, n) != n || mmioWrite(hmmioDst, b.p, n) != n) return 0;
        done += uint32_t(n);
    }
    return mmioAscend(hmmioDst, &ck, 0) == 0 ? 1 : 0;
}

} // namespace

uint16_t riffCopyChunk(HMMIO hmmioSrc, HMMIO hmmioDst, const _MMCKINFO *lpck) {
    if (!lpck) return 0;
    _MMCKINFO ck{};
    ck.ckid = lpck->ckid;
    ck.cksize = lpck->cksize;
    return copyInto(hmmioSrc, hmmioDst, ck, lpck->cksize, 0);
}

uint16_t riffCopyList(HMMIO hmmioSrc, HMMIO hmmioDst, const _MMCKINFO *lpck) {
    // The list's size counts its type, which the source has already read.
    if (!lpck || lpck->cksize < 4) return 0;
    _MMCKINFO ck{};
    ck.cksize = lpck->cksize;
    ck.fccType = lpck->fccType;
    return copyInto(hmmioSrc, hmmioDst, ck, lpck->cksize - 4, MMIO_CREATELIST);
}

bool riffHoldsBytes(HMMIO hmmio, uint64_t cb) {
    const int64_t size = mmioFileSize(hmmio);
    const int64_t pos = mmioSeek(hmmio, 0, MMIO_SEEK_CUR);
    return size >= 0 && pos >= 0 && pos <= size && uint64_t(size - pos) >= cb;
}

int32_t riffWriteDISP(HMMIO, tDISP **) {
    return RIFFERR_IGNORED;
}
