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

namespace {

// Copies cb bytes from the source's position to the destination's, a piece
// at a time; with fToNul it stops before the first zero byte. The bytes
// copied, or -1 when a read or write failed.
int64_t copyBytes(HMMIO hmmioSrc, HMMIO hmmioDst, uint32_t cb, bool fToNul) {
    uint8_t piece[4096];
    uint32_t done = 0;
    while (done < cb) {
        const auto n = int32_t(std::min<uint32_t>(cb - done, sizeof piece));
        if (mmioRead(hmmioSrc, piece, n) != n) return -1;
        int32_t m = n;
        if (fToNul)
            if (const void *z = std::memchr(piece, 0, size_t(n)))
                m = int32_t(static_cast<const uint8_t *>(z) - piece);
        if (m && mmioWrite(hmmioDst, piece, m) != m) return -1;
        done += uint32_t(m);
        if (m < n) break;
    }
    return done;
}

// Writes an item of a list read from a file, whose text was held cut, whole
// from the source: the text up to its terminator, and a terminator.
bool writeWholeText(HMMIO hmmioSrc, HMMIO hmmioDst, FOURCC fcc, uint32_t dwFileOffset,
                    uint32_t cbHeld) {
    MMCKINFO ck{};
    ck.ckid = fcc;
    const uint8_t zero = 0;
    return mmioSeek(hmmioSrc, dwFileOffset, MMIO_SEEK_SET) == dwFileOffset &&
           mmioCreateChunk(hmmioDst, &ck, 0) == 0 &&
           copyBytes(hmmioSrc, hmmioDst, cbHeld, true) >= 0 && mmioWrite(hmmioDst, &zero, 1) == 1 &&
           mmioAscend(hmmioDst, &ck, 0) == 0;
}

// Writes the list's items whose ids the table lacks from the source file,
// walked as the parse walks a list: a header too short or a size past the
// list's end ends the walk, and such a last item keeps the bytes the list
// holds. Each is copied in pieces, however long.
bool writeUnknownFromFile(HMMIO hmmioSrc, HMMIO hmmioDst, const tINFOCHUNK *lpInfo,
                          MMCKINFO &ckList, bool &created) {
    const int64_t start = lpInfo->dwFileOffset;
    const uint32_t cb = lpInfo->cbFile;
    Block b(sizeof(tINFOREADER));
    if (!b.p) return false;
    auto *reader = reinterpret_cast<tINFOREADER *>(b.p);
    *reader = {hmmioSrc, start, cb, 0, 0, {}};
    for (uint32_t off = 0; cb - off >= sizeof(tCHUNK);) {
        FOURCC fcc;
        uint32_t size;
        if (!riffINFOReadHeader(reader, off, &fcc, &size)) return false;
        off += sizeof(tCHUNK);
        const uint32_t held = std::min(size, cb - off);
        if (riffFindaINFO(fcc) == 0xFFFF) {
            // The window keeps the headers; the item's bytes come from the file.
            if (mmioSeek(hmmioSrc, start + off, MMIO_SEEK_SET) != start + off) return false;
            if (!created) {
                if (mmioCreateChunk(hmmioDst, &ckList, MMIO_CREATELIST) != 0) return false;
                created = true;
            }
            MMCKINFO ck{};
            ck.ckid = fcc;
            ck.cksize = held;
            if (mmioCreateChunk(hmmioDst, &ck, 0) != 0 ||
                copyBytes(hmmioSrc, hmmioDst, held, false) != held ||
                mmioAscend(hmmioDst, &ck, 0) != 0)
                return false;
        }
        const uint64_t next = uint64_t(off) + size + (size & 1);
        if (next > cb) break;
        off = uint32_t(next);
    }
    return true;
}

} // namespace

int32_t riffWriteINFO(HMMIO hmmioDst, const tINFOCHUNK *lpInfo, bool fUnknown, HMMIO hmmioSrc) {
    if (hmmioDst == 0 || !lpInfo) return RIFFERR_BADPARAM;
    MMCKINFO ckList{};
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
        // A text held cut is written whole, from the file that holds it.
        uint32_t dwFileOffset = 0;
        const uint32_t cbHeld =
            p->lpText || !hmmioSrc ? 0 : riffINFOCutSize(lpInfo, p->dwINFOOffset, &dwFileOffset);
        if (cbHeld) {
            if (!writeWholeText(hmmioSrc, hmmioDst, mmioStringToFOURCC(aINFO[p->index].pFOURCC, 0),
                                dwFileOffset, cbHeld))
                return RIFFERR_FILEERROR;
            continue;
        }
        MMCKINFO ck{};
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
    if (fUnknown && hmmioSrc && lpInfo->cbFile) {
        if (!writeUnknownFromFile(hmmioSrc, hmmioDst, lpInfo, ckList, created))
            return RIFFERR_FILEERROR;
        fUnknown = false;
    }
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
            MMCKINFO ck{};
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
uint16_t copyInto(HMMIO hmmioSrc, HMMIO hmmioDst, MMCKINFO &ck, uint32_t cbData, uint16_t wFlags) {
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

uint16_t riffCopyChunk(HMMIO hmmioSrc, HMMIO hmmioDst, const MMCKINFO *lpck) {
    if (!lpck) return 0;
    MMCKINFO ck{};
    ck.ckid = lpck->ckid;
    ck.cksize = lpck->cksize;
    return copyInto(hmmioSrc, hmmioDst, ck, lpck->cksize, 0);
}

uint16_t riffCopyList(HMMIO hmmioSrc, HMMIO hmmioDst, const MMCKINFO *lpck) {
    // The list's size counts its type, which the source has already read.
    if (!lpck || lpck->cksize < 4) return 0;
    MMCKINFO ck{};
    ck.cksize = lpck->cksize;
    ck.fccType = lpck->fccType;
    return copyInto(hmmioSrc, hmmioDst, ck, lpck->cksize - 4, MMIO_CREATELIST);
}
