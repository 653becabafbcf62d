// The wave file control block: what one WAVE file holds (format, where the
// sound data lies, how long it is, its INFO list), read in one pass. Playing
// it is another record's business (waveio/playback.h), which refers to this
// one; nothing here knows of it.
#pragma once

#include "codec/adpcm.h"
#include "platform/types.h"
#include "platform/waveformat.h"
#include "riff/riffsup.h"

#include <cstddef>
#include <cstdint>

struct tWAVEIOCB {
    uint32_t dwSize;        // bytes of this block as allocated
    uint32_t dwFlags;       // no flag is defined
    uint32_t dwDataOffset;  // file offset of the "data" contents; 0 when none
    uint32_t dwDataBytes;   // size of the "data" contents
    uint32_t dwDataSamples; // sample frames
    tDISP *pDisp;
    tINFOCHUNK *pInfo; // never null in an open block
    bool fNoFact;      // the file has no "fact" chunk: its frames were not given
    // Aligned so that its 32-bit fields lie on their natural boundaries.
    alignas(8) waveformat_extended_tag wfx; // the first 18 bytes of the "fmt " contents
    uint8_t ab[];                           // the rest of the "fmt " contents
};

// Bytes of the block up to its format header.
constexpr size_t WIO_FIXED_SIZE = offsetof(tWAVEIOCB, wfx);

// Result codes of the wave file functions.
constexpr int32_t WIOERR_NOERROR = 0;
constexpr int32_t WIOERR_ALREADYPLAYING = 1; // the block's device is already open
constexpr int32_t WIOERR_ERROR = 101;        // no "fmt " chunk; device or buffer failure
constexpr int32_t WIOERR_BADPARAM = 104;     // no block
constexpr int32_t WIOERR_FILEERROR = 106;    // cannot open or read the file, or not a WAVE file
constexpr int32_t WIOERR_NOMEM = 107;        // no memory for the block
constexpr int32_t WIOERR_BADFILE = 108;      // no "fact" chunk and the user refused
constexpr int32_t WIOERR_BADINFO = 109;      // the INFO list cannot be read
constexpr int32_t WIOERR_USERCANCEL = 110;   // an unknown INFO item, and the user refused
constexpr int32_t WIOERR_ALLOCATED = 111;    // the output device is in use
constexpr int32_t WIOERR_BADFORMAT = 112;    // the output device cannot play the format

// Open flags. WIO_OPEN_PLAIN_NOFACT: float, G.711 (A-law, mu-law) and
// extensible PCM, float or G.711 files need no "fact" chunk either (a frame
// is a whole number of bytes), so none is asked for;
// their frames come from the data size, and the question that remains (for
// a compressed file) is captioned for a person. Without it only tag-1 PCM is
// spared the question, as the conversion exports have always done.
constexpr uint32_t WIO_OPEN_PLAIN_NOFACT = 1;

// Whether a format's frames follow from its data size, so that it needs no
// "fact" chunk: PCM, float, G.711, and the extensible header holding one.
bool wioFormatIsPlain(const tWAVEIOCB *lpwio);

// Bytes of the stored format record.
inline size_t wioFormatRecordSize(const tWAVEIOCB *lpwio) {
    return lpwio->dwSize - WIO_FIXED_SIZE;
}

// Reads the WAVE file's header chunks into a new block, stored through
// lplpwio (null on any failure). The file is closed again before returning.
// With WIO_KEEPUNKNOWNINFO, INFO items of ids outside the table are kept
// without asking the user (see tINFOCHUNK::fKeepUnknown).
constexpr uint32_t WIO_KEEPUNKNOWNINFO = 0x0002;
// WIO_STOPATDATA: the walk ends at the first "data" chunk, for a source read
// once front to back, whose sample data would be gone once walked past.
// Whatever follows the data (a "fact" or INFO list placed there) is not seen.
constexpr uint32_t WIO_STOPATDATA = 0x0004;
// WIO_REPAIR (read by waveFileParse): the source is read as the other tools
// read it where its header lies or is laid out otherwise (see wavenorm.h), a
// PCM or float file's frames come from its data whatever "fact" says, and a
// file without a "data" chunk is refused. Without it a file is read as the
// conversion exports have always read it.
constexpr uint32_t WIO_REPAIR = 0x0008;
int32_t wioFileOpen(tWAVEIOCB **lplpwio, const char *lpszFilePath, uint32_t dwFlags);

// One chunk of the form, as the open walks it: its id, its list type (for a
// LIST chunk, else 0), the file offset of its header and its size field.
struct tWIOCHUNK {
    FOURCC ckid;
    FOURCC fccType;
    uint32_t dwOffset;
    uint32_t cksize;
};
using WioChunkProc = void (*)(void *pUser, const tWIOCHUNK *lpck);
// wioFileOpen that also tells pfn (when not null) of every chunk of the form
// in file order, up to where the walk ends; the chunks are told of while the
// file is read, so a failed open may have told of some.
int32_t wioFileOpenWalk(tWAVEIOCB **lplpwio, const char *lpszFilePath, uint32_t dwFlags,
                        WioChunkProc pfn, void *pUser);
// wioFileOpenWalk over a source already open: the handle is left open, where
// the walk ended.
int32_t wioReadHeader(tWAVEIOCB **lplpwio, HMMIO hmmio, uint32_t dwFlags, WioChunkProc pfn,
                      void *pUser);
// Releases the block with all it holds. The caller's pointer is left as it
// was.
int32_t wioFileClose(tWAVEIOCB **lplpwio, uint32_t dwFlags);

// Whether the stored format record holds all that its header says: for a
// format other than PCM, 18 bytes and cbSize more. A "fmt " chunk can stop
// short of that, and whatever reads the record must not read past it.
bool wioFormatRecordComplete(const tWAVEIOCB *lpwio);
