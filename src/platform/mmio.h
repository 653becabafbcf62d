// Buffered RIFF chunk I/O.
//
// Files are read and written through small numbered handles with a buffer of
// their own, and walked chunk by chunk with descend and ascend. Sizes in chunk
// headers are unsigned 32-bit; every offset-plus-size is computed at 64 bits,
// so a hostile size can never wrap around.
#pragma once

#include "platform/sink.h"
#include "platform/source.h"
#include "platform/types.h"

#include <cstdint>

// The chunk information record.
struct MMCKINFO {
    FOURCC ckid;           // chunk id
    uint32_t cksize;       // data size, header and pad byte excluded
    FOURCC fccType;        // form or list type of a RIFF or LIST chunk
    uint32_t dwDataOffset; // file offset of the data (of the type, for RIFF and LIST)
    uint32_t dwFlags;      // kept by the service
};

// mmioOpen flags.
constexpr uint32_t MMIO_READ = 0x00000000;
constexpr uint32_t MMIO_WRITE = 0x00000001;
constexpr uint32_t MMIO_READWRITE = 0x00000002;
constexpr uint32_t MMIO_CREATE = 0x00001000;
// Taken and passed over: every handle has its buffer.
constexpr uint32_t MMIO_ALLOCBUF = 0x00010000;

// mmioDescend flags.
constexpr uint16_t MMIO_FINDCHUNK = 0x0010;
constexpr uint16_t MMIO_FINDRIFF = 0x0020;
constexpr uint16_t MMIO_FINDLIST = 0x0040;
// With flags 0 (the next chunk): pass over empty chunks of id 0, which is
// what a run of zero bytes reads as. A search always passes them over.
constexpr uint16_t MMIO_PASSZEROS = 0x0100;

// mmioCreateChunk flags.
constexpr uint16_t MMIO_CREATERIFF = 0x0020;
constexpr uint16_t MMIO_CREATELIST = 0x0040;

// mmioStringToFOURCC flag.
constexpr uint16_t MMIO_TOUPPER = 0x0010;

// Set in MMCKINFO::dwFlags by mmioCreateChunk: the size is fixed up at ascend.
constexpr uint32_t MMIO_DIRTY = 0x10000000;

// Result codes (0 is success).
constexpr uint16_t MMIOERR_BASE = 256;
constexpr uint16_t MMIOERR_FILENOTFOUND = MMIOERR_BASE + 1;
constexpr uint16_t MMIOERR_OUTOFMEMORY = MMIOERR_BASE + 2;
constexpr uint16_t MMIOERR_CANNOTOPEN = MMIOERR_BASE + 3;
constexpr uint16_t MMIOERR_CANNOTCLOSE = MMIOERR_BASE + 4;
constexpr uint16_t MMIOERR_CANNOTREAD = MMIOERR_BASE + 5;
constexpr uint16_t MMIOERR_CANNOTWRITE = MMIOERR_BASE + 6;
constexpr uint16_t MMIOERR_CANNOTSEEK = MMIOERR_BASE + 7;
constexpr uint16_t MMIOERR_CHUNKNOTFOUND = MMIOERR_BASE + 9;
constexpr uint16_t MMIOERR_INVALIDHANDLE = MMIOERR_BASE + 10;

constexpr int MMIO_SEEK_SET = 0;
constexpr int MMIO_SEEK_CUR = 1;
constexpr int MMIO_SEEK_END = 2;

constexpr FOURCC FOURCC_RIFF = mmioFOURCC('R', 'I', 'F', 'F');
constexpr FOURCC FOURCC_LIST = mmioFOURCC('L', 'I', 'S', 'T');

// Opens a file; the info record is not used and must be null. Returns 0 on
// failure (file missing or unreadable, no memory for the buffer, no free
// handle).
HMMIO mmioOpen(const char *pszFileName, void *lpmmioinfo, uint32_t dwOpenFlags);
// Opens a source to read (the handle shares it); 0 for a null source or
// when no handle is free.
HMMIO mmioOpenSource(ByteSourceRef source);
// Opens a sink to write (the handle shares it); writes only, no reads.
HMMIO mmioOpenSink(ByteSinkRef sink);
// Opens a file the caller holds open already, through the caller's own
// descriptor, which stays the caller's: the close flushes what is buffered
// but leaves the descriptor open. MMIO_WRITE or MMIO_READWRITE, never
// MMIO_CREATE: the file is used as it is. Returns 0 on failure.
HMMIO mmioOpenDescriptor(int fd, uint32_t dwOpenFlags);
// The device and inode of an open handle's file; false for a bad handle.
bool mmioFileIdentity(HMMIO hmmio, uint64_t *pdwDevice, uint64_t *pdwInode);
// Flushes and closes. Non-zero when buffered data could not be written.
uint16_t mmioClose(HMMIO hmmio, uint16_t wFlags);
// Move up to cch bytes; the count moved, 0 at the end of the file, -1 on error.
int32_t mmioRead(HMMIO hmmio, void *pch, int32_t cch);
int32_t mmioWrite(HMMIO hmmio, const void *pch, int32_t cch);
// The new position, or -1.
int64_t mmioSeek(HMMIO hmmio, int64_t lOffset, int iOrigin);
uint16_t mmioDescend(HMMIO hmmio, MMCKINFO *lpck, const MMCKINFO *lpckParent, uint16_t wFlags);
uint16_t mmioAscend(HMMIO hmmio, MMCKINFO *lpck, uint16_t wFlags);
uint16_t mmioCreateChunk(HMMIO hmmio, MMCKINFO *lpck, uint16_t wFlags);
FOURCC mmioStringToFOURCC(const char *sz, uint16_t wFlags);

// Fault injection, for tests: after the given number of further bytes have
// been read (or written) through any handle, every read (or write) fails
// with -1. A negative count turns the fault off.
void mmioFailReadsAfter(int64_t cb);
void mmioFailWritesAfter(int64_t cb);

// Whether cb bytes lie between the position and the end of the file, few
// enough for one read. Lets a caller refuse a size that a file only claims
// before it asks the heap for that much.
bool mmioHolds(HMMIO hmmio, uint32_t cb);

// Closes a handle on every path out of a scope.
struct MmioHandle {
    HMMIO h = 0;
    MmioHandle() = default;
    explicit MmioHandle(HMMIO v) : h(v) {}
    ~MmioHandle() {
        if (h) mmioClose(h, 0);
    }
    MmioHandle(const MmioHandle &) = delete;
    MmioHandle &operator=(const MmioHandle &) = delete;
    // Gives the handle up, to be closed by the caller.
    HMMIO release() {
        const HMMIO v = h;
        h = 0;
        return v;
    }
};

// Size of the file in bytes, buffered writes included; -1 for a bad handle.
int64_t mmioFileSize(HMMIO hmmio);
// Whether every write since the open reached the file; a failed flush is
// remembered here even when the caller ignored the count.
bool mmioHadWriteError(HMMIO hmmio);
