#include "platform/mmio.h"

#include "platform/le.h"
#include "platform/memory.h"
#include "platform/reason.h"
#include "platform/sink.h"
#include "platform/source.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kBufferSize = 64 * 1024;
// Handles of every thread share one table. A conversion holds two at a time
// (source and destination) and a lookup or a playback one, so the table is
// sized for many more jobs than cores: as many as a process may commonly
// open files (the usual soft limit of 1024 descriptors), so that the system,
// not the table, says when there are too many.
constexpr size_t kMaxHandles = 1024;

struct MmioFile {
    // A handle to read reads its source; one to write writes its sink, or
    // else its descriptor.
    ByteSourceRef src;
    ByteSinkRef sink;
    int fd = -1;
    bool ownsFd = true; // false: the caller's descriptor, left open at the close
    bool canRead = false;
    bool canWrite = false;
    bool writeError = false;
    int64_t pos = 0;      // logical position
    int64_t fileSize = 0; // size on disk, pending writes excluded
    uint8_t *buf = nullptr;
    // Either a read window [bufStart, bufStart + bufLen) or pending writes
    // that belong at [bufStart, bufStart + bufLen).
    int64_t bufStart = 0;
    size_t bufLen = 0;
    bool bufDirty = false;
};

// A slot is taken and given back atomically, so threads may open, close and
// use their own handles at the same time. A handle belongs to whoever opened
// it: two threads must not use one handle at once.
std::atomic<MmioFile *> gHandles[kMaxHandles];

// Fault budgets count the bytes of every thread together.
std::atomic<int64_t> gReadBudget{-1}; // bytes that may still be read; -1: no fault
std::atomic<int64_t> gWriteBudget{-1};

// Takes n bytes from a fault budget; false when the fault strikes.
bool spend(std::atomic<int64_t> &budget, size_t n) {
    int64_t left = budget.load();
    for (;;) {
        if (left < 0) return true;
        const bool strikes = int64_t(n) > left;
        if (budget.compare_exchange_weak(left, strikes ? 0 : left - int64_t(n))) return !strikes;
    }
}

MmioFile *lookup(HMMIO h) {
    if (h == 0 || h > kMaxHandles) return nullptr;
    return gHandles[h - 1].load(std::memory_order_acquire);
}

// Puts an open file into a free slot; 0 when every slot is taken.
HMMIO publish(MmioFile *f) {
    for (size_t slot = 0; slot < kMaxHandles; ++slot) {
        MmioFile *none = nullptr;
        if (gHandles[slot].compare_exchange_strong(none, f, std::memory_order_acq_rel))
            return HMMIO(slot + 1);
    }
    return 0;
}

bool writeAll(MmioFile *f, const uint8_t *p, size_t n, int64_t at) {
    if (f->sink) {
        if (!f->sink->writeAt(uint64_t(at), p, n)) f->writeError = true;
        return !f->writeError;
    }
    while (n) {
        ssize_t w = ::pwrite(f->fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that takes nothing without saying why found no room.
            reasonSetErrno(w < 0 ? errno : ENOSPC);
            f->writeError = true;
            return false;
        }
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

// Reads up to n bytes at 'at'; the count read, or -1.
ssize_t readSome(MmioFile *f, uint8_t *p, size_t n, int64_t at) {
    if (f->src) return ssize_t(f->src->readAt(uint64_t(at), p, n));
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(f->fd, p + got, n - got, at + int64_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

bool flush(MmioFile *f) {
    if (!f->bufDirty) {
        return true;
    }
    bool ok = writeAll(f, f->buf, f->bufLen, f->bufStart);
    if (ok) f->fileSize = std::max(f->fileSize, f->bufStart + int64_t(f->bufLen));
    f->bufDirty = false;
    f->bufLen = 0;
    return ok;
}

void dropReadWindow(MmioFile *f) {
    if (!f->bufDirty) f->bufLen = 0;
}

int64_t logicalSize(const MmioFile *f) {
    // A stream whose end is not yet known holds as much as is asked of it,
    // until a read finds its end.
    if (f->src) {
        const int64_t n = f->src->size();
        return n < 0 ? INT64_MAX : n;
    }
    int64_t s = f->fileSize;
    if (f->bufDirty) s = std::max(s, f->bufStart + int64_t(f->bufLen));
    return s;
}

// A chunk walk reads many small headers: those that lie in the read window
// are taken from it directly.
bool readExact(HMMIO h, MmioFile *f, void *p, int32_t n) {
    if (f->canRead && !f->bufDirty && f->bufLen && f->pos >= f->bufStart &&
        f->pos + n <= f->bufStart + int64_t(f->bufLen)) {
        if (!spend(gReadBudget, size_t(n))) return false;
        std::memcpy(p, f->buf + (f->pos - f->bufStart), size_t(n));
        f->pos += n;
        return true;
    }
    return mmioRead(h, p, n) == n;
}

// The first byte at or after 'at' that is not zero, looked for no further
// than 'limit'; 'limit' when there is none before it or the file ends first,
// -1 on a read error. Reads through the handle's window, a buffer at a time.
int64_t firstNonZero(MmioFile *f, int64_t at, int64_t limit) {
    while (at < limit) {
        if (!(f->bufLen && at >= f->bufStart && at < f->bufStart + int64_t(f->bufLen))) {
            if (f->bufDirty && !flush(f)) return -1;
            const ssize_t r = readSome(f, f->buf, kBufferSize, at);
            if (r < 0) return -1;
            f->bufStart = at;
            f->bufLen = size_t(r);
            if (r == 0) return limit;
        }
        const size_t off = size_t(at - f->bufStart);
        const size_t end = size_t(std::min<int64_t>(int64_t(f->bufLen), limit - f->bufStart));
        if (!spend(gReadBudget, end - off)) return -1;
        const uint8_t *p = f->buf + off;
        const uint8_t *e = f->buf + end;
        // Eight bytes at a time while they are all zero.
        while (e - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w) break;
            p += 8;
        }
        while (p < e && *p == 0)
            ++p;
        if (p < e) return f->bufStart + (p - f->buf);
        at = f->bufStart + int64_t(end);
    }
    return limit;
}

// A new handle: its record and buffer allocated, filled by fill, and put
// in a free slot. 0 when memory or slots run out; onFail then undoes what
// the caller brought (a descriptor to close).
template <class Fill, class OnFail> HMMIO newHandle(Fill fill, OnFail onFail) {
    void *mem = GlobalAllocPtr(sizeof(MmioFile), true);
    void *buf = mem ? GlobalAllocPtr(kBufferSize, false) : nullptr;
    if (!buf) {
        GlobalFreePtr(mem);
        onFail();
        return 0;
    }
    auto *f = new (mem) MmioFile;
    f->buf = static_cast<uint8_t *>(buf);
    fill(*f);
    const HMMIO h = publish(f);
    if (!h) {
        onFail();
        f->~MmioFile();
        GlobalFreePtr(buf);
        GlobalFreePtr(mem);
    }
    return h;
}

// Makes an open descriptor a handle; on failure closes it when owned.
HMMIO adopt(int fd, bool owned, bool canRead, bool canWrite, int64_t size) {
    return newHandle(
        [&](MmioFile &f) {
            f.fd = fd;
            f.ownsFd = owned;
            f.canRead = canRead;
            f.canWrite = canWrite;
            f.fileSize = size;
        },
        [&] {
            if (owned) ::close(fd);
        });
}

} // namespace

HMMIO mmioOpen(const char *pszFileName, void *lpmmioinfo, uint32_t dwOpenFlags) {
    if (!pszFileName || lpmmioinfo) return 0;

    const uint32_t access = dwOpenFlags & 3;
    // A file opened only to be read is a source, with the checks a source
    // gets.
    if (access == MMIO_READ && !(dwOpenFlags & MMIO_CREATE))
        return mmioOpenSource(byteSourceOpenFile(pszFileName));
    int oflags = O_CLOEXEC | (access == MMIO_WRITE ? O_WRONLY : O_RDWR);
    if (dwOpenFlags & MMIO_CREATE) oflags |= O_CREAT | O_TRUNC;

    const int fd = ::open(pszFileName, oflags, 0666);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    return adopt(fd, true, access != MMIO_WRITE, true, st.st_size);
}

HMMIO mmioOpenSource(ByteSourceRef source) {
    if (!source) return 0;
    return newHandle(
        [&](MmioFile &f) {
            f.src = std::move(source);
            f.canRead = true;
        },
        [] {});
}

HMMIO mmioOpenSink(ByteSinkRef sink) {
    if (!sink) return 0;
    return newHandle(
        [&](MmioFile &f) {
            f.sink = std::move(sink);
            f.canWrite = true;
        },
        [] {});
}

HMMIO mmioOpenDescriptor(int fd, uint32_t dwOpenFlags) {
    const uint32_t access = dwOpenFlags & 3;
    if (fd < 0 || (dwOpenFlags & MMIO_CREATE) || access == MMIO_READ) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return adopt(fd, false, access == MMIO_READWRITE, true, st.st_size);
}

bool mmioFileIdentity(HMMIO hmmio, uint64_t *pdwDevice, uint64_t *pdwInode) {
    const MmioFile *f = lookup(hmmio);
    if (f && f->src) return f->src->identity(pdwDevice, pdwInode);
    struct stat st {};
    if (!f || ::fstat(f->fd, &st) != 0) return false;
    *pdwDevice = uint64_t(st.st_dev);
    *pdwInode = uint64_t(st.st_ino);
    return true;
}

uint16_t mmioClose(HMMIO hmmio, uint16_t) {
    // The slot is emptied first: of two closes of one handle, one wins.
    MmioFile *f = hmmio == 0 || hmmio > kMaxHandles
                      ? nullptr
                      : gHandles[hmmio - 1].exchange(nullptr, std::memory_order_acq_rel);
    if (!f) return MMIOERR_INVALIDHANDLE;
    bool ok = flush(f) && !f->writeError;
    if (f->fd >= 0 && f->ownsFd && ::close(f->fd) != 0 && f->canWrite) {
        reasonSetErrno(errno);
        ok = false;
    }
    GlobalFreePtr(f->buf);
    f->~MmioFile();
    GlobalFreePtr(f);
    return ok ? 0 : MMIOERR_CANNOTWRITE;
}

int32_t mmioRead(HMMIO hmmio, void *pch, int32_t cch) {
    MmioFile *f = lookup(hmmio);
    if (!f || !f->canRead || cch < 0 || (cch > 0 && !pch) || !spend(gReadBudget, size_t(cch)))
        return -1;
    if (f->bufDirty && !flush(f)) return -1;
    auto *out = static_cast<uint8_t *>(pch);
    size_t want = size_t(cch);
    size_t done = 0;
    while (done < want) {
        // Serve what the read window holds.
        if (f->bufLen && f->pos >= f->bufStart && f->pos < f->bufStart + int64_t(f->bufLen)) {
            size_t off = size_t(f->pos - f->bufStart);
            size_t n = std::min(want - done, f->bufLen - off);
            std::memcpy(out + done, f->buf + off, n);
            done += n;
            f->pos += int64_t(n);
            continue;
        }
        size_t rest = want - done;
        if (rest >= kBufferSize) {
            // Large reads go straight into the caller's memory.
            ssize_t r = readSome(f, out + done, rest, f->pos);
            if (r < 0) return -1;
            done += size_t(r);
            f->pos += r;
            break;
        }
        ssize_t r = readSome(f, f->buf, kBufferSize, f->pos);
        if (r < 0) return -1;
        f->bufStart = f->pos;
        f->bufLen = size_t(r);
        if (r == 0) break;
    }
    return int32_t(done);
}

int32_t mmioWrite(HMMIO hmmio, const void *pch, int32_t cch) {
    MmioFile *f = lookup(hmmio);
    if (!f || !f->canWrite || cch < 0 || (cch > 0 && !pch)) return -1;
    if (!spend(gWriteBudget, size_t(cch))) {
        f->writeError = true;
        return -1;
    }
    dropReadWindow(f);
    const auto *in = static_cast<const uint8_t *>(pch);
    size_t n = size_t(cch);
    // A write that does not continue the pending run starts a new one.
    if (f->bufDirty && f->pos != f->bufStart + int64_t(f->bufLen) && !flush(f)) return -1;
    if (n >= kBufferSize) {
        if (!flush(f) || !writeAll(f, in, n, f->pos)) return -1;
        f->pos += int64_t(n);
        f->fileSize = std::max(f->fileSize, f->pos);
        return cch;
    }
    if (f->bufDirty && f->bufLen + n > kBufferSize && !flush(f)) return -1;
    if (!f->bufDirty) {
        f->bufStart = f->pos;
        f->bufLen = 0;
        f->bufDirty = true;
    }
    std::memcpy(f->buf + f->bufLen, in, n);
    f->bufLen += n;
    f->pos += int64_t(n);
    return cch;
}

int64_t mmioSeek(HMMIO hmmio, int64_t lOffset, int iOrigin) {
    MmioFile *f = lookup(hmmio);
    if (!f) return -1;
    int64_t base;
    switch (iOrigin) {
    case MMIO_SEEK_SET:
        base = 0;
        break;
    case MMIO_SEEK_CUR:
        base = f->pos;
        break;
    case MMIO_SEEK_END:
        base = logicalSize(f);
        break;
    default:
        return -1;
    }
    if ((lOffset > 0 && base > INT64_MAX - lOffset) || base + lOffset < 0) return -1;
    f->pos = base + lOffset;
    return f->pos;
}

uint16_t mmioDescend(HMMIO hmmio, MMCKINFO *lpck, const MMCKINFO *lpckParent, uint16_t wFlags) {
    constexpr uint16_t kSearches = MMIO_FINDCHUNK | MMIO_FINDRIFF | MMIO_FINDLIST;
    MmioFile *f = lookup(hmmio);
    if (!f || !lpck) return MMIOERR_INVALIDHANDLE;
    const uint64_t parentEnd =
        lpckParent ? uint64_t(lpckParent->dwDataOffset) + lpckParent->cksize : UINT64_MAX;
    const FOURCC wantId = lpck->ckid;
    const FOURCC wantType = lpck->fccType;

    for (;;) {
        const int64_t at = f->pos;
        // The header must lie inside the parent and its data offset must be
        // expressible in the record's 32 bits.
        if (at < 0 || uint64_t(at) + 8 > parentEnd || uint64_t(at) + 8 > UINT32_MAX)
            return MMIOERR_CHUNKNOTFOUND;
        // A chunk header, little-endian:
        //   offset  size  field
        //   0       4     id
        //   4       4     data size (header and pad byte excluded)
        //   8       4     form or list type (RIFF and LIST only; counted in the size)
        uint8_t hdr[8];
        if (!readExact(hmmio, f, hdr, 8)) {
            mmioSeek(hmmio, at, MMIO_SEEK_SET);
            return MMIOERR_CHUNKNOTFOUND;
        }
        MMCKINFO ck{};
        ck.ckid = le32(hdr);
        ck.cksize = le32(hdr + 4);
        ck.dwDataOffset = uint32_t(at + 8);
        if (ck.ckid == FOURCC_RIFF || ck.ckid == FOURCC_LIST) {
            uint8_t type[4];
            if (!readExact(hmmio, f, type, 4)) {
                mmioSeek(hmmio, at, MMIO_SEEK_SET);
                return MMIOERR_CHUNKNOTFOUND;
            }
            ck.fccType = le32(type);
        }
        // A run of zero bytes reads as one empty chunk of id 0 after another,
        // eight bytes each. A search never wants id 0, and a walk may say it
        // has no use for such chunks: the run is then passed over at the
        // speed of reading it, not a header at a time.
        const bool search = (wFlags & kSearches) != 0;
        const bool zeroRun =
            ck.ckid == 0 && ck.cksize == 0 &&
            ((search && !((wFlags & kSearches) == MMIO_FINDCHUNK && wantId == 0)) ||
             (!search && (wFlags & MMIO_PASSZEROS)));
        bool match;
        switch (wFlags & kSearches) {
        case MMIO_FINDCHUNK:
            match = ck.ckid == wantId;
            break;
        case MMIO_FINDRIFF:
            match = ck.ckid == FOURCC_RIFF && ck.fccType == wantType;
            break;
        case MMIO_FINDLIST:
            match = ck.ckid == FOURCC_LIST && ck.fccType == wantType;
            break;
        default:
            match = true;
            break;
        }
        if (match && !zeroRun) {
            *lpck = ck;
            return 0;
        }
        uint64_t next = uint64_t(ck.dwDataOffset) + ck.cksize + (ck.cksize & 1);
        if (zeroRun) {
            const int64_t limit = int64_t(std::min<uint64_t>(parentEnd, UINT32_MAX));
            const int64_t nz = firstNonZero(f, int64_t(next), limit);
            if (nz < 0) return MMIOERR_CHUNKNOTFOUND;
            // The header that holds the first non-zero byte.
            next += uint64_t(nz - int64_t(next)) / 8 * 8;
        }
        if (mmioSeek(hmmio, int64_t(next), MMIO_SEEK_SET) != int64_t(next))
            return MMIOERR_CHUNKNOTFOUND;
    }
}

uint16_t mmioAscend(HMMIO hmmio, MMCKINFO *lpck, uint16_t) {
    MmioFile *f = lookup(hmmio);
    if (!f || !lpck) return MMIOERR_INVALIDHANDLE;
    if (lpck->dwFlags & MMIO_DIRTY) {
        const int64_t end = f->pos;
        const int64_t size = end - int64_t(lpck->dwDataOffset);
        if (size < 0 || size > int64_t(UINT32_MAX)) return MMIOERR_CANNOTWRITE;
        if (uint32_t(size) != lpck->cksize) {
            uint8_t le[4];
            putLe32(le, uint32_t(size));
            if (mmioSeek(hmmio, int64_t(lpck->dwDataOffset) - 4, MMIO_SEEK_SET) < 0 ||
                mmioWrite(hmmio, le, 4) != 4 || mmioSeek(hmmio, end, MMIO_SEEK_SET) != end)
                return MMIOERR_CANNOTWRITE;
            lpck->cksize = uint32_t(size);
        }
        if (size & 1) {
            const uint8_t pad = 0;
            if (mmioWrite(hmmio, &pad, 1) != 1) return MMIOERR_CANNOTWRITE;
        }
        lpck->dwFlags &= ~MMIO_DIRTY;
        return 0;
    }
    const uint64_t next = uint64_t(lpck->dwDataOffset) + lpck->cksize + (lpck->cksize & 1);
    if (mmioSeek(hmmio, int64_t(next), MMIO_SEEK_SET) != int64_t(next)) return MMIOERR_CANNOTSEEK;
    return 0;
}

uint16_t mmioCreateChunk(HMMIO hmmio, MMCKINFO *lpck, uint16_t wFlags) {
    MmioFile *f = lookup(hmmio);
    if (!f || !lpck) return MMIOERR_INVALIDHANDLE;
    const int64_t at = f->pos;
    if (at < 0 || uint64_t(at) + 8 > UINT32_MAX) return MMIOERR_CANNOTWRITE;
    if (wFlags & MMIO_CREATERIFF)
        lpck->ckid = FOURCC_RIFF;
    else if (wFlags & MMIO_CREATELIST)
        lpck->ckid = FOURCC_LIST;
    const bool hasType = (wFlags & (MMIO_CREATERIFF | MMIO_CREATELIST)) != 0;
    uint8_t hdr[12];
    putLe32(hdr, lpck->ckid);
    putLe32(hdr + 4, lpck->cksize);
    putLe32(hdr + 8, lpck->fccType);
    const int32_t n = hasType ? 12 : 8;
    if (mmioWrite(hmmio, hdr, n) != n) return MMIOERR_CANNOTWRITE;
    lpck->dwDataOffset = uint32_t(at + 8);
    lpck->dwFlags = MMIO_DIRTY;
    return 0;
}

FOURCC mmioStringToFOURCC(const char *sz, uint16_t wFlags) {
    char c[4] = {' ', ' ', ' ', ' '};
    if (sz) {
        for (int i = 0; i < 4 && sz[i]; ++i) {
            c[i] = sz[i];
            if ((wFlags & MMIO_TOUPPER) && c[i] >= 'a' && c[i] <= 'z')
                c[i] = char(c[i] - 'a' + 'A');
        }
    }
    return mmioFOURCC(c[0], c[1], c[2], c[3]);
}

void mmioFailReadsAfter(int64_t cb) {
    gReadBudget = cb < 0 ? -1 : cb;
}
void mmioFailWritesAfter(int64_t cb) {
    gWriteBudget = cb < 0 ? -1 : cb;
}

bool mmioHolds(HMMIO hmmio, uint32_t cb) {
    MmioFile *f = lookup(hmmio);
    if (!f || cb > uint32_t(INT32_MAX)) return false;
    const int64_t size = logicalSize(f);
    return f->pos <= size && uint64_t(size - f->pos) >= cb;
}

int64_t mmioFileSize(HMMIO hmmio) {
    MmioFile *f = lookup(hmmio);
    return f ? logicalSize(f) : -1;
}

bool mmioHadWriteError(HMMIO hmmio) {
    MmioFile *f = lookup(hmmio);
    return !f || f->writeError;
}
