// The INFO list of a WAVE file, held in memory for one open file, and the
// display-chunk operations.
//
// The list keeps the file's own bytes of the list and one entry per known
// field that records where the field's text lies in those bytes; texts are
// never copied out.
#pragma once

#include "platform/mmio.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

// One row of the INFO field table.
struct tINFO {
    const char *pFOURCC; // the field's id as text
    const char *pShort;  // short display name
    const char *pLong;   // what the field holds
};

// The field table: 23 rows and a terminating row of nulls.
extern const tINFO aINFO[];
constexpr uint16_t INFO_FIELD_COUNT = 23;

// One subchunk header as it lies in the raw bytes.
struct tCHUNK {
    FOURCC fcc;
    uint32_t cksize;
};

struct tINFODATA {
    uint16_t index;        // row in aINFO
    uint16_t wFlags;       // the flags last given to riffModifyINFO; stored only
    uint32_t dwINFOOffset; // offset of the field's text in lpChunk; 0 = not in the file
    char *lpText;          // a text standing in for the file's text, owned by the entry
    tINFODATA *pnext;
};

// The most of one INFO text held in memory. A list is read a piece at a
// time, and a longer text is held up to here (lookups and listings give this
// much, and say that it was cut); a conversion copies the whole text from the
// file.
constexpr uint32_t INFO_TEXT_MAX = 16u << 10;
// The most items of ids outside the table held in memory; a conversion
// copies every one from the file.
constexpr uint32_t INFO_UNKNOWN_MAX = 256;

// An item whose text was cut at INFO_TEXT_MAX.
struct tINFOCUT {
    uint32_t dwOffset;     // of its text in lpChunk
    uint32_t dwFileOffset; // of its text in the file
    uint32_t cbHeld;       // bytes of it the file's list holds
};

struct tINFOCHUNK {
    uint8_t *lpChunk; // the list's subchunks as they lie in the file, or as
                      // riffReadINFO keeps them (below)
    uint32_t cksize;  // count of those bytes
    tINFODATA *pHead;
    // Items of ids outside the table are taken as they are, without asking
    // the user; the raw bytes keep them for a writer that carries them.
    bool fKeepUnknown;
    // Where the list read from a file lies in it (its items, behind the
    // type), 0 and 0 for a list not read from a file; its texts that were
    // cut; the items of unknown ids not held for want of room.
    uint32_t dwFileOffset;
    uint32_t cbFile;
    tINFOCUT *pCut;
    uint32_t nCut;
    uint32_t nUnknownNotHeld;
};

// riffModifyINFO flags.
constexpr uint16_t INFOCHUNK_KEEPOFFSET = 0x0001; // leave dwINFOOffset as it is
constexpr uint16_t INFOCHUNK_DROPTEXT = 0x0002;   // no text given: release the entry's

// Display chunk record; no operation creates one.
struct tDISP {
    uint32_t cfid;
    uint16_t h;
    tDISP *next;
};

// Result codes of the list operations.
constexpr int32_t RIFFERR_NONE = 0;
constexpr int32_t RIFFERR_IGNORED = 1; // lookups and DISP operations, always
constexpr int32_t RIFFERR_BADPARAM = 2;
constexpr int32_t RIFFERR_FILEERROR = 3;
constexpr int32_t RIFFERR_NOMEM = 4;
constexpr int32_t RIFFERR_USERCANCEL = 5; // the user chose not to open the file

constexpr const char *gszINFONotFound = "Can't FIND INFOField";

int32_t riffInitINFO(tINFOCHUNK **lplpInfo);
int32_t riffReadINFO(HMMIO hmmio, const MMCKINFO *lpck, tINFOCHUNK *lpInfo);
int32_t riffLookUpINFO(const tINFOCHUNK *lpInfo, char *INFOText, uint16_t iINFOField);
int32_t riffFreeINFO(tINFOCHUNK **lplpInfo);
// Stand-ins that do nothing (riff/unreached.cpp says why).
int32_t riffEditINFO(HWND hwnd, tINFOCHUNK *lpInfo, uint16_t hInst);
int32_t riffReadDISP(HMMIO hmmio, const MMCKINFO *lpck, tDISP **lpnpDisp);
int32_t riffFreeDISP(tDISP **lpnpDisp);

tINFODATA *riffCreateINFO(uint16_t id, uint16_t wFlags, uint32_t dwInfoOffset, char *lpText);
void riffInsertINFO(tINFOCHUNK *lpInfo, tINFODATA *pInfo);
int32_t riffParseINFO(tINFOCHUNK *lpInfo);
tINFODATA *riffFindPIINFO(const tINFOCHUNK *lpInfo, FOURCC fcc);
uint16_t riffFindaINFO(FOURCC fcc);
void riffModifyINFO(tINFOCHUNK *lpInfo, tINFODATA *pI, uint16_t wFlags, uint32_t dw, char *lpText);
// Gives the item of id fcc a copy of cch bytes of text (an empty text
// leaves the item out): RIFFERR_NONE, RIFFERR_BADPARAM for an id the table
// lacks, RIFFERR_NOMEM.
int32_t riffSetINFOText(tINFOCHUNK *lpInfo, FOURCC fcc, const char *pText, size_t cch);

// For the text at dwTextOffset of lpChunk: the bytes the file's item holds
// when the text was cut at INFO_TEXT_MAX, 0 when it is held whole; and, when
// pdwFileOffset is not null, where the text lies in the file.
uint32_t riffINFOCutSize(const tINFOCHUNK *lpInfo, uint32_t dwTextOffset,
                         uint32_t *pdwFileOffset = nullptr);

// Reads the item headers of a list in a file through a window of its own,
// so that a list of millions of items costs a read per window, not a seek
// and a read per item.
struct tINFOREADER {
    HMMIO hmmio;
    int64_t start;     // file offset of the list's items
    uint32_t cb;       // bytes of items
    uint32_t dwWindow; // list offset of the window's first byte
    uint32_t cbWindow; // bytes in the window
    uint8_t ab[16384];
};
// The header of the item at list offset off (which leaves 8 bytes or more in
// the list); false when the file cannot give it.
bool riffINFOReadHeader(tINFOREADER *r, uint32_t off, FOURCC *pfcc, uint32_t *pcksize);

// Whether the file holds cb more bytes from its position on.
bool riffHoldsBytes(HMMIO hmmio, uint64_t cb);

// The text of a field as the file holds it: a pointer into the raw bytes and
// its length. The text ends at its terminator, at the end of its item's size
// or at the list's end, whichever comes first, so the length never reaches
// past the raw bytes. Null with length 0 when the entry has no file text,
// and for an item of size 0.
const char *riffINFOFileText(const tINFOCHUNK *lpInfo, const tINFODATA *pI, size_t *pcch);
// The entry of field row iINFOField, or null.
const tINFODATA *riffEntryINFO(const tINFOCHUNK *lpInfo, uint16_t iINFOField);
// Copies the lookup's text into a buffer of cbText bytes, cut to fit and
// always terminated (nothing is written when cbText is 0). Returns the
// length of the whole text.
size_t riffLookUpINFON(const tINFOCHUNK *lpInfo, char *INFOText, size_t cbText,
                       uint16_t iINFOField);

// Walks the items of the list's raw bytes whose ids the table lacks, in file
// order, as the parse walks the list (a header too short or a size past the
// list's end ends the walk; such a last item keeps the bytes the list holds).
// *pdwOffset starts at 0 and is moved on by each call. Returns true with the
// next such item's id, its text (up to its terminator or the end of its size)
// and the text's length, false when no item is left. Items of size 0 are
// passed over, as they are for the table's fields.
bool riffNextUnknownINFO(const tINFOCHUNK *lpInfo, uint32_t *pdwOffset, FOURCC *pfcc,
                         const char **ppText, size_t *pcch);
