/*
 * Reads the INFO list of a RIFF file into memory, finds and changes its texts, and frees it all
 * again. riffInitINFO comes first and links an entry for each table row; riffReadINFO then copies
 * the items it keeps into lpChunk, and riffParseINFO stores in the matching entries where their
 * texts lie there. An entry can thus have two texts: the file's, reached through dwINFOOffset, and
 * a changed one, owned through lpText. The lookups read the first; riffModifyINFO decides whether
 * the second is stored.
 */
#include "riff/riffsup.h"

#include "platform/le.h"
#include "platform/memory.h"
#include "platform/msgbox.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

// A row's position is its identity: tINFODATA::index and the iINFOField of the lookups are row
// numbers, so moving a row changes what they select. The null row stops riffInitINFO, while the id
// searches count up to INFO_FIELD_COUNT.
const tINFO aINFO[] = {
    {"IARL", "Archival Location",
     "Where the subject of the file is archived. Written as the name of the archive or "
     "collection."},
    {"IART", "Artist",
     "The artist of the original subject of the file. For example, \"Michaelangelo\"."},
    {"ICMS", "Commissioned",
     "The name of the person or organization that commissioned the subject of the file."},
    {"ICMT", "Comments",
     "General comments about the file or its subject. Sentences end with a period and "
     "should not hold line breaks."},
    {"ICOP", "Copyright",
     "The copyright information for the file. Several notices are separated by a semicolon "
     "followed by a space."},
    {"ICRD", "Creation date",
     "The date the subject of the file was created, written year first: \"1553-05-03\"."},
    {"ICRP", "Cropped",
     "Whether and how the file has been cropped. For example, \"lower right corner\"."},
    {"IDIM", "Dimensions",
     "The size of the original subject of the file. For example, \"8.5 in h, 11 in w\"."},
    {"IDPI", "Dots Per Inch", "The resolution in dots per inch at which the file was digitized."},
    {"IENG", "Engineer",
     "The name of the engineer who worked on the file. Several names are separated by a "
     "semicolon and a space."},
    {"IGNR", "Genre", "The genre of the subject, such as \"landscape\" or \"jazz\"."},
    {"IKEY", "Keywords",
     "Keywords that refer to the file or its subject, separated by a semicolon and a "
     "space."},
    {"ILGT", "Lightness", "Changes in lightness settings on the digitizer needed for the file."},
    {"IMED", "Medium",
     "The medium of the original subject of the file, such as \"computer image\" or "
     "\"drawing\"."},
    {"INAM", "Name", "The title of the subject of the file, such as \"Seattle From Above\"."},
    {"IPLT", "Palette Setting", "The number of colors requested when digitizing the file."},
    {"IPRD", "Product",
     "The name of the product the file was originally intended for, such as \"Encyclopedia "
     "of Pacific Northwest Geography\"."},
    {"ISBJ", "Subject",
     "What the contents of the file describe, such as \"Aerial view of Seattle\"."},
    {"ISFT", "Software", "The name of the software package used to create the file."},
    {"ISHP", "Sharpness", "Changes in sharpness settings on the digitizer needed for the file."},
    {"ISRC", "Source",
     "The name of the person or organization that supplied the original subject of the "
     "file."},
    {"ISRF", "Source Form",
     "The original form of the digitized material, such as \"slide\" or \"paper\". It need "
     "not be the same as the medium."},
    {"ITCH", "Technician", "The technician who digitized the subject of the file."},
    {nullptr, nullptr, nullptr},
};

namespace {

// The message buffer for the unknown-item question, one per thread: threads
// may parse files at the same time.
thread_local char szBuf[256];

// Takes lengths because a text in the file need not end in a zero byte.
bool sameText(const char *a, size_t na, const char *b, size_t nb) {
    return na == nb && (na == 0 || std::memcmp(a, b, na) == 0);
}

} // namespace

// The entries are linked in table order, each with its row as index and offset 0, which stands for
// "not in the file". The caller owns the result and gives it back through riffFreeINFO.
int32_t riffInitINFO(tINFOCHUNK **lplpInfo) {
    if (!lplpInfo) return RIFFERR_BADPARAM;
    auto *lpInfo = static_cast<tINFOCHUNK *>(GlobalAllocPtr(sizeof(tINFOCHUNK), true));
    if (!lpInfo) return RIFFERR_NOMEM;
    *lplpInfo = lpInfo;
    for (uint16_t row = 0; aINFO[row].pFOURCC; ++row) {
        // An entry that cannot be had is left out: that field then behaves as
        // if the table did not hold it.
        if (tINFODATA *p = riffCreateINFO(row, 0, 0, nullptr)) riffInsertINFO(lpInfo, p);
    }
    return RIFFERR_NONE;
}

// The text is not copied: the entry takes the pointer over, and riffFreeINFO later releases it
// with GlobalFreePtr, so it must come from GlobalAllocPtr. The entry itself is local memory.
tINFODATA *riffCreateINFO(uint16_t id, uint16_t wFlags, uint32_t dwInfoOffset, char *lpText) {
    auto *p = static_cast<tINFODATA *>(LocalAllocPtr(sizeof(tINFODATA)));
    if (!p) return nullptr;
    p->index = id;
    p->wFlags = wFlags;
    p->dwINFOOffset = dwInfoOffset;
    p->lpText = lpText;
    p->pnext = nullptr;
    return p;
}

// Appends at the tail. The searches return the first match, so a second entry with the same index
// would stay hidden behind the first.
void riffInsertINFO(tINFOCHUNK *lpInfo, tINFODATA *pInfo) {
    if (!lpInfo || !pInfo) return;
    if (!lpInfo->pHead) {
        lpInfo->pHead = pInfo;
        return;
    }
    tINFODATA *p = lpInfo->pHead;
    while (p->pnext)
        p = p->pnext;
    p->pnext = pInfo;
}

bool riffHoldsBytes(HMMIO hmmio, uint64_t cb) {
    const int64_t size = mmioFileSize(hmmio);
    // A seek by 0 only asks for the position. Checking pos <= size before subtracting keeps the
    // unsigned difference from wrapping: at 60 of 100 bytes, 40 are held and 41 are not.
    const int64_t pos = mmioSeek(hmmio, 0, MMIO_SEEK_CUR);
    return size >= 0 && pos >= 0 && pos <= size && uint64_t(size - pos) >= cb;
}

// Serves headers from a window of the list kept in r->ab and reads the file again only when the 8
// bytes at off are not all inside it. off must not exceed r->cb, or the subtraction below wraps.
bool riffINFOReadHeader(tINFOREADER *r, uint32_t off, FOURCC *pfcc, uint32_t *pcksize) {
    // The first test guards the subtraction in the second. With a window of 64 bytes at 0, a
    // header at 56 still fits (56 + 8 = 64), while one at 58 causes a refill that starts at 58. A
    // new reader has cbWindow 0, so its first call reads.
    if (off < r->dwWindow || off - r->dwWindow + sizeof(tCHUNK) > r->cbWindow) {
        const auto n = int32_t(std::min<uint32_t>(r->cb - off, sizeof r->ab));
        if (n < int32_t(sizeof(tCHUNK)) ||
            mmioSeek(r->hmmio, r->start + off, MMIO_SEEK_SET) != r->start + off ||
            mmioRead(r->hmmio, r->ab, n) != n)
            return false;
        r->dwWindow = off;
        r->cbWindow = uint32_t(n);
    }
    const uint8_t *hdr = r->ab + (off - r->dwWindow);
    *pfcc = le32(hdr);
    *pcksize = le32(hdr + 4);
    return true;
}

namespace {

// One item of a list in the file: where its header lies in the list, its id
// and size.
struct ItemAt {
    uint32_t off;
    FOURCC fcc;
    // As the header claims it; it may run past the list's end and is clipped before it is used to
    // copy.
    uint32_t size;
};

} // namespace

// Works in two passes: the first walks the headers and chooses items, the second copies the chosen
// ones into a new, compact list in lpChunk, which riffParseINFO then indexes. Offsets in lpChunk
// therefore differ from those in the file; dwFileOffset, cbFile and the cut records keep the link
// back. The file position must be just behind the list type.
int32_t riffReadINFO(HMMIO hmmio, const MMCKINFO *lpck, tINFOCHUNK *lpInfo) {
    if (!lpck || !lpInfo) return RIFFERR_BADPARAM;

    // A second INFO list replaces the first: its offsets must never point
    // into the bytes of another list.
    if (lpInfo->lpChunk) {
        GlobalFreePtr(lpInfo->lpChunk);
        lpInfo->lpChunk = nullptr;
        lpInfo->cksize = 0;
        for (tINFODATA *p = lpInfo->pHead; p; p = p->pnext)
            p->dwINFOOffset = 0;
    }
    // The cut records hold offsets into lpChunk, so they cannot outlive it.
    GlobalFreePtr(lpInfo->pCut);
    lpInfo->pCut = nullptr;
    lpInfo->nCut = 0;
    lpInfo->nUnknownNotHeld = 0;
    lpInfo->dwFileOffset = 0;
    lpInfo->cbFile = 0;

    // The list type is already behind the file position. A list too short
    // for its own type is damaged: it cannot be read, which is no matter of
    // memory.
    if (lpck->cksize < 4) return RIFFERR_FILEERROR;
    const uint32_t cb = lpck->cksize - 4;
    if (cb == 0) return RIFFERR_NONE; // a list of no items

    // A list that claims more than the file holds cannot be read in full.
    if (!riffHoldsBytes(hmmio, cb)) return RIFFERR_FILEERROR;
    const int64_t start = mmioSeek(hmmio, 0, MMIO_SEEK_CUR);
    // dwFileOffset has 32 bits, so a list starting beyond that range is refused rather than
    // recorded at a wrong place.
    if (start < 0 || start > int64_t(UINT32_MAX)) return RIFFERR_FILEERROR;
    lpInfo->dwFileOffset = uint32_t(start);
    lpInfo->cbFile = cb;

    // The items are walked header by header, as the parse walks a list in
    // memory: only the last item of each field and the first
    // INFO_UNKNOWN_MAX items of other ids are kept, each text up to
    // INFO_TEXT_MAX, so that what the list claims never decides the memory
    // it takes. The unknown-item question is asked here, once an item.
    ItemAt known[INFO_FIELD_COUNT];
    // known is left uninitialized; a row of it may be read only where its flag here is set.
    bool haveKnown[INFO_FIELD_COUNT] = {};
    ItemAt unknown[INFO_UNKNOWN_MAX];
    uint32_t nUnknown = 0;
    auto *reader = static_cast<tINFOREADER *>(GlobalAllocPtr(sizeof(tINFOREADER), true));
    if (!reader) return RIFFERR_NOMEM;
    *reader = {hmmio, start, cb, 0, 0, {}};
    // off never passes cb, because the loop is left before that, so cb - off cannot wrap. Fewer
    // than 8 bytes at the end hold no header and are ignored.
    for (uint32_t off = 0; cb - off >= sizeof(tCHUNK);) {
        ItemAt item{off, 0, 0};
        if (!riffINFOReadHeader(reader, off, &item.fcc, &item.size)) {
            GlobalFreePtr(reader);
            return RIFFERR_FILEERROR;
        }
        off += sizeof(tCHUNK);
        const uint16_t row = riffFindaINFO(item.fcc);
        // The table may know an id for which lpInfo has no entry, as when riffInitINFO ran out of
        // memory; such an item counts as unknown. A repeated field overwrites its earlier item,
        // just as riffParseINFO would overwrite the offset.
        if (row < INFO_FIELD_COUNT && riffFindPIINFO(lpInfo, item.fcc)) {
            known[row] = item;
            haveKnown[row] = true;
        } else if (lpInfo->fKeepUnknown) {
            if (nUnknown < INFO_UNKNOWN_MAX)
                unknown[nUnknown++] = item;
            else
                ++lpInfo->nUnknownNotHeld;
        } else {
            // Puts the id back into its byte order in the file. The four bytes have no terminator,
            // and the precision in %4.4s stops the print after them.
            uint8_t id[4];
            putLe32(id, item.fcc);
            std::snprintf(szBuf, sizeof szBuf,
                          "This wave file contains an unknown item in the INFO chunk: '%4.4s'.  "
                          "Open anyway?",
                          reinterpret_cast<const char *>(id));
            // An accepted item is not added to unknown, so the parse at the end does not meet it
            // and cannot ask a second time.
            if (MessageBox(0, szBuf, "riffParseINFO",
                           MB_YESNO | MB_ICONEXCLAMATION | MB_TASKMODAL) == IDNO) {
                GlobalFreePtr(reader);
                return RIFFERR_USERCANCEL;
            }
        }
        // Items are padded to an even length: a text of 5 bytes at 8 is followed by a header at
        // 14. The sum needs 64 bits, since a size of 0xFFFFFFFF at 8 would wrap to 8 and send the
        // walk into the item's own text.
        const uint64_t next = uint64_t(off) + item.size + (item.size & 1);
        if (next > cb) break;
        off = uint32_t(next);
    }
    GlobalFreePtr(reader);

    // What is kept, in the file's order, each item with the size it keeps.
    ItemAt kept[INFO_FIELD_COUNT + INFO_UNKNOWN_MAX];
    uint32_t nKept = 0;
    for (uint16_t row = 0; row < INFO_FIELD_COUNT; ++row)
        if (haveKnown[row]) kept[nKept++] = known[row];
    for (uint32_t i = 0; i < nUnknown; ++i)
        kept[nKept++] = unknown[i];
    // The known items were gathered by row and the unknown ones after them; sorting by header
    // offset restores the order of the file.
    std::sort(kept, kept + nKept, [](const ItemAt &a, const ItemAt &b) { return a.off < b.off; });
    uint32_t cbKept = 0, nCut = 0;
    for (uint32_t i = 0; i < nKept; ++i) {
        // Clips a size that overruns the list: with cb 30, a header at 10 and a claimed size of
        // 100, the text holds 30 - 10 - 8 = 12 bytes. The copy loop below must compute held and
        // keep the same way, or cbKept and nCut no longer fit what it writes.
        const uint32_t held = std::min(kept[i].size, cb - kept[i].off - uint32_t(sizeof(tCHUNK)));
        const uint32_t keep = std::min(held, INFO_TEXT_MAX);
        if (keep < held) ++nCut;
        cbKept += uint32_t(sizeof(tCHUNK)) + keep + (keep & 1);
    }
    // Each kept item adds at least its 8 header bytes, so 0 means that none was kept. lpChunk is
    // still null here and the parse returns at once.
    if (cbKept == 0) return riffParseINFO(lpInfo);
    auto *raw = static_cast<uint8_t *>(GlobalAllocPtr(cbKept, true));
    if (!raw) return RIFFERR_NOMEM;
    // Attached before it is filled, so that a failed return further down leaves the memory with
    // lpInfo, where the next read or riffFreeINFO releases it.
    lpInfo->lpChunk = raw;
    lpInfo->cksize = cbKept;
    if (nCut) {
        lpInfo->pCut = static_cast<tINFOCUT *>(GlobalAllocPtr(nCut * sizeof(tINFOCUT), true));
        if (!lpInfo->pCut) return RIFFERR_NOMEM;
    }
    uint32_t at = 0;
    for (uint32_t i = 0; i < nKept; ++i) {
        const ItemAt &item = kept[i];
        const uint32_t text = item.off + uint32_t(sizeof(tCHUNK));
        const uint32_t held = std::min(item.size, cb - text);
        const uint32_t keep = std::min(held, INFO_TEXT_MAX);
        putLe32(raw + at, item.fcc);
        // An item whose header ends the list keeps its size: its text is
        // the empty one, as in the file.
        putLe32(raw + at + 4, held == 0 ? item.size : keep);
        at += uint32_t(sizeof(tCHUNK));
        // Here at is already past the header, so the record carries the same offset that the parse
        // will store as dwINFOOffset. riffINFOCutSize finds it by that value.
        if (keep < held) lpInfo->pCut[lpInfo->nCut++] = {at, uint32_t(start) + text, held};
        if (keep && (mmioSeek(hmmio, start + text, MMIO_SEEK_SET) != start + text ||
                     mmioRead(hmmio, raw + at, int32_t(keep)) != int32_t(keep)))
            return RIFFERR_FILEERROR;
        at += keep + (keep & 1);
    }
    return riffParseINFO(lpInfo);
}

// Tells how long a shortened text is in the file and where it starts there. 0 means that the text
// was not cut; a recorded cut cannot give 0, because its held length is greater than the kept one.
uint32_t riffINFOCutSize(const tINFOCHUNK *lpInfo, uint32_t dwTextOffset, uint32_t *pdwFileOffset) {
    if (!lpInfo) return 0;
    for (uint32_t i = 0; i < lpInfo->nCut; ++i) {
        if (lpInfo->pCut[i].dwOffset != dwTextOffset) continue;
        if (pdwFileOffset) *pdwFileOffset = lpInfo->pCut[i].dwFileOffset;
        return lpInfo->pCut[i].cbHeld;
    }
    return 0;
}

// Having no chunk is a success with nothing to do. Of several items with the same id the last one
// wins, since each match overwrites the entry's offset.
int32_t riffParseINFO(tINFOCHUNK *lpInfo) {
    if (!lpInfo || !lpInfo->lpChunk) return RIFFERR_NONE;
    const uint32_t cb = lpInfo->cksize;
    uint32_t off = 0;
    while (off < cb) {
        // A header needs 8 bytes; trailing bytes too few for one end the walk.
        if (cb - off < sizeof(tCHUNK)) break;
        const uint8_t *hdr = lpInfo->lpChunk + off;
        const FOURCC fcc = le32(hdr);
        const uint32_t size = le32(hdr + 4);
        off += sizeof(tCHUNK);

        if (tINFODATA *p = riffFindPIINFO(lpInfo, fcc)) {
            // With no flags and a null text this moves only the offset (and clears wFlags); a
            // changed text already in lpText stays.
            riffModifyINFO(lpInfo, p, 0, off, nullptr);
        } else if (!lpInfo->fKeepUnknown) {
            std::snprintf(szBuf, sizeof szBuf,
                          "This wave file contains an unknown item in the INFO chunk: '%4.4s'.  "
                          "Open anyway?",
                          reinterpret_cast<const char *>(hdr));
            if (MessageBox(0, szBuf, "riffParseINFO",
                           MB_YESNO | MB_ICONEXCLAMATION | MB_TASKMODAL) == IDNO)
                return RIFFERR_USERCANCEL;
        }

        // A size that runs past the list's end ends the walk; the item's text
        // is then read only up to the list's end.
        const uint64_t next = uint64_t(off) + size + (size & 1);
        if (next > cb) break;
        off = uint32_t(next);
    }
    return RIFFERR_NONE;
}

namespace {
// The table's ids packed once: a list may hold millions of items to match.
const FOURCC *packedIds() {
    // A static local is initialized once even when several threads arrive together, so parallel
    // parses can share the array.
    static const auto ids = [] {
        std::array<FOURCC, INFO_FIELD_COUNT> a{};
        for (uint16_t row = 0; row < INFO_FIELD_COUNT; ++row)
            a[row] = mmioStringToFOURCC(aINFO[row].pFOURCC, 0);
        return a;
    }();
    return ids.data();
}
} // namespace

// An entry holds its row rather than its id, so the id is looked up through the row. The index
// test keeps that lookup inside the array.
tINFODATA *riffFindPIINFO(const tINFOCHUNK *lpInfo, FOURCC fcc) {
    if (!lpInfo) return nullptr;
    const FOURCC *ids = packedIds();
    for (tINFODATA *p = lpInfo->pHead; p; p = p->pnext)
        if (p->index < INFO_FIELD_COUNT && ids[p->index] == fcc) return p;
    return nullptr;
}

// Searches the table alone, whether or not a tINFOCHUNK has an entry for the row. 0xFFFF means
// that no row has this id.
uint16_t riffFindaINFO(FOURCC fcc) {
    const FOURCC *ids = packedIds();
    for (uint16_t row = 0; row < INFO_FIELD_COUNT; ++row)
        if (ids[row] == fcc) return row;
    return 0xFFFF;
}

// Null means that the file holds no text for the entry, "" that its text is empty. The result
// points into lpChunk and need not be terminated, so callers must go by *pcch. An offset of 0 can
// stand for "none" because a text lies at least 8 bytes in, behind its header.
const char *riffINFOFileText(const tINFOCHUNK *lpInfo, const tINFODATA *pI, size_t *pcch) {
    *pcch = 0;
    if (!lpInfo || !pI || !pI->dwINFOOffset || !lpInfo->lpChunk) return nullptr;
    // The item's own size, in the header just before its text, bounds the
    // text. A size of 0 holds no text at all: the bytes there are the next
    // item's header.
    uint64_t cbItem = UINT64_MAX;
    // The size is the second half of the header: for a text at 8 it lies at 4. An offset equal to
    // cksize is let in, as that header still lies inside the chunk.
    if (pI->dwINFOOffset >= sizeof(tCHUNK) && pI->dwINFOOffset <= lpInfo->cksize)
        cbItem = le32(lpInfo->lpChunk + pI->dwINFOOffset - 4);
    if (cbItem == 0) return nullptr;
    if (pI->dwINFOOffset >= lpInfo->cksize)
        return ""; // the item's header ends the list: its text is empty
    const char *text = reinterpret_cast<const char *>(lpInfo->lpChunk + pI->dwINFOOffset);
    // The text ends at whichever comes first: the item's size, the end of the list or, below, a
    // zero byte. With cksize 30, an offset of 20 and a size of 100, room is 10.
    const size_t room = size_t(std::min<uint64_t>(lpInfo->cksize - pI->dwINFOOffset, cbItem));
    const void *nul = std::memchr(text, 0, room);
    *pcch = nul ? size_t(static_cast<const char *>(nul) - text) : room;
    return text;
}

// pText needs no terminator, since cch bytes are copied and one is added. A length of 0 changes
// nothing and still succeeds; an id without an entry is refused.
int32_t riffSetINFOText(tINFOCHUNK *lpInfo, FOURCC fcc, const char *pText, size_t cch) {
    tINFODATA *entry = riffFindaINFO(fcc) == 0xFFFF ? nullptr : riffFindPIINFO(lpInfo, fcc);
    if (!entry) return RIFFERR_BADPARAM;
    if (cch == 0) return RIFFERR_NONE;
    auto *text = static_cast<char *>(GlobalAllocPtr(cch + 1, false));
    if (!text) return RIFFERR_NOMEM;
    std::memcpy(text, pText, cch);
    text[cch] = '\0';
    // Offset 0 detaches the entry from its text in the file, so the new text is compared with an
    // earlier lpText only. The copy now belongs to riffModifyINFO.
    riffModifyINFO(lpInfo, entry, 0, 0, text);
    return RIFFERR_NONE;
}

// Given an entry, takes lpText over: it is either stored or freed, so the caller must not use it
// afterwards, and it must come from GlobalAllocPtr.
void riffModifyINFO(tINFOCHUNK *lpInfo, tINFODATA *pI, uint16_t wFlags, uint32_t dw, char *lpText) {
    if (!pI) return;
    pI->wFlags = wFlags;
    // Has to come before the comparison with the file's text below, which reads the offset set
    // here.
    if (!(wFlags & INFOCHUNK_KEEPOFFSET)) pI->dwINFOOffset = dw;

    if (pI->lpText) {
        if (lpText) {
            if (std::strcmp(lpText, pI->lpText) == 0) {
                GlobalFreePtr(lpText);
            } else {
                GlobalFreePtr(pI->lpText);
                pI->lpText = lpText;
            }
        } else if (wFlags & INFOCHUNK_DROPTEXT) {
            // Without INFOCHUNK_DROPTEXT a null lpText leaves the earlier text alone, which lets a
            // caller update just the flags and the offset.
            GlobalFreePtr(pI->lpText);
            pI->lpText = nullptr;
        }
        return;
    }

    if (!lpText) return;
    // Reached only when the entry had no changed text. An empty string that replaces an earlier
    // one is stored above instead.
    if (lpText[0] == '\0') {
        GlobalFreePtr(lpText);
        return;
    }
    // Without a chunk there is no text of the file to compare with.
    if (!lpInfo || !lpInfo->lpChunk) {
        pI->lpText = lpText;
        return;
    }
    size_t cch;
    const char *fileText = riffINFOFileText(lpInfo, pI, &cch);
    if (fileText && sameText(lpText, std::strlen(lpText), fileText, cch)) {
        GlobalFreePtr(lpText); // the file already says the same
        return;
    }
    pI->lpText = lpText;
}

const tINFODATA *riffEntryINFO(const tINFOCHUNK *lpInfo, uint16_t iINFOField) {
    if (!lpInfo) return nullptr;
    for (const tINFODATA *p = lpInfo->pHead; p; p = p->pnext)
        if (p->index == iINFOField) return p;
    return nullptr;
}

namespace {
// The text a lookup yields, with its length.
const char *lookUpText(const tINFOCHUNK *lpInfo, uint16_t iINFOField, size_t *pcch) {
    const tINFODATA *p = riffEntryINFO(lpInfo, iINFOField);
    // A field without an entry yields the not-found text, while an entry without text yields an
    // empty one. In the latter case riffINFOFileText has already set the length to 0.
    if (!p) {
        *pcch = std::strlen(gszINFONotFound);
        return gszINFONotFound;
    }
    const char *text = riffINFOFileText(lpInfo, p, pcch);
    return text ? text : "";
}
} // namespace

// No buffer size is taken, so INFOText must have room for the whole text and its terminator;
// riffLookUpINFON is the bounded form. The result is RIFFERR_IGNORED either way.
int32_t riffLookUpINFO(const tINFOCHUNK *lpInfo, char *INFOText, uint16_t iINFOField) {
    if (!INFOText) return RIFFERR_IGNORED;
    size_t cch;
    const char *text = lookUpText(lpInfo, iINFOField, &cch);
    std::memcpy(INFOText, text, cch);
    INFOText[cch] = '\0';
    return RIFFERR_IGNORED;
}

// Returns the full length even when the copy is shortened: 10 characters into a buffer of 4 store
// 3 and a zero byte, and 10 comes back. A null buffer or a size of 0 only measures.
size_t riffLookUpINFON(const tINFOCHUNK *lpInfo, char *INFOText, size_t cbText,
                       uint16_t iINFOField) {
    size_t cch;
    const char *text = lookUpText(lpInfo, iINFOField, &cch);
    if (INFOText && cbText) {
        const size_t n = cch < cbText - 1 ? cch : cbText - 1;
        std::memcpy(INFOText, text, n);
        INFOText[n] = '\0';
    }
    return cch;
}

// *pdwOffset carries the walk between calls: start it at 0 and pass it back unchanged until false
// is returned. The text points into lpChunk, is not terminated and lasts only as long as the
// chunk.
bool riffNextUnknownINFO(const tINFOCHUNK *lpInfo, uint32_t *pdwOffset, FOURCC *pfcc,
                         const char **ppText, size_t *pcch) {
    if (!lpInfo || !lpInfo->lpChunk || !pdwOffset) return false;
    const uint32_t cb = lpInfo->cksize;
    uint32_t off = *pdwOffset;
    // The end marker cb + 1 fails the first test, which also keeps cb - off from wrapping.
    while (off <= cb && cb - off >= sizeof(tCHUNK)) {
        const uint8_t *hdr = lpInfo->lpChunk + off;
        const FOURCC fcc = le32(hdr);
        const uint32_t size = le32(hdr + 4);
        off += sizeof(tCHUNK);
        const uint32_t held = std::min(size, cb - off);
        const uint64_t next = uint64_t(off) + size + (size & 1);
        // Past the list's end: the walk ends after this item.
        *pdwOffset = next > cb ? cb + 1 : uint32_t(next);
        // Empty items and ids from the table are passed over, and the walk goes on with the next
        // header.
        if (size != 0 && riffFindaINFO(fcc) == 0xFFFF) {
            const char *text = reinterpret_cast<const char *>(hdr + sizeof(tCHUNK));
            const void *nul = std::memchr(text, 0, held);
            *pfcc = fcc;
            *ppText = text;
            *pcch = nul ? size_t(static_cast<const char *>(nul) - text) : held;
            return true;
        }
        off = *pdwOffset;
    }
    *pdwOffset = cb + 1;
    return false;
}

// Frees the chunk, the cut records and each entry with its changed text. The caller's pointer is
// cleared, so a second call returns RIFFERR_BADPARAM instead of freeing twice.
int32_t riffFreeINFO(tINFOCHUNK **lplpInfo) {
    if (!lplpInfo || !*lplpInfo) return RIFFERR_BADPARAM;
    tINFOCHUNK *lpInfo = *lplpInfo;
    if (lpInfo->lpChunk) GlobalFreePtr(lpInfo->lpChunk);
    GlobalFreePtr(lpInfo->pCut);
    tINFODATA *p = lpInfo->pHead;
    while (p) {
        // Read before the entry is freed, since the link lies inside it.
        tINFODATA *next = p->pnext;
        if (p->lpText) GlobalFreePtr(p->lpText);
        LocalFreePtr(p);
        p = next;
    }
    GlobalFreePtr(lpInfo);
    *lplpInfo = nullptr;
    return RIFFERR_NONE;
}
