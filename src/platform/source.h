// Where a source file's bytes come from: a file the library opened, a
// caller's descriptor, a caller's memory, or a caller's own callbacks. Every
// reader of a source (the parser, the conversions, playback, the sample
// reader) goes through this one small interface, so that none of them needs
// to know which kind it was given and none opens a file a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes from offset into p: the count read, fewer than n
    // only where the source ends; -1 on an error (the reason is set).
    virtual int64_t readAt(uint64_t offset, void *p, size_t n) = 0;
    // The bytes the source holds; -1 while that is not known (a stream whose
    // end has not been reached).
    virtual int64_t size() = 0;
    // Whether bytes behind the furthest one read can still be read. A stream
    // reads front to back once: a read behind what it kept fails.
    virtual bool seekable() const { return true; }
    // The device and inode of a file, so that a destination can be told
    // apart from its source; false for a source that is no file.
    virtual bool identity(uint64_t *, uint64_t *) const { return false; }
};

using ByteSourceRef = std::shared_ptr<ByteSource>;

// Opens a file to read as a source: a regular file or a block device (a
// FIFO, a socket or a character device would block or never end, and is
// refused with the reason "not a regular file"). Null on failure, with the
// reason set.
ByteSourceRef byteSourceOpenFile(const char *pszPath);

// A descriptor the caller holds open: with fOwned the source closes it at
// the end. A descriptor of a pipe is read as a stream. Null on failure.
ByteSourceRef byteSourceFromDescriptor(int fd, bool fOwned);

// cb bytes at p, which the caller keeps alive and unchanged as long as the
// source lives. With fCopy the bytes are copied first and the caller's may
// go at once. Null when a copy cannot be had.
ByteSourceRef byteSourceFromMemory(const void *p, size_t cb, bool fCopy);

// A caller's callbacks. pfnReadAt is given an offset for every read; with
// pfnSize null, or a size of -1, the source is read as a stream: offsets
// only ever grow, and pfnReadAt is called for the bytes in order (what was
// read is kept as far as a walk back over a chunk header needs, no more).
struct ByteSourceCallbacks {
    int64_t (*pfnReadAt)(void *pUser, uint64_t offset, void *p, size_t n); // count, or -1
    int64_t (*pfnSize)(void *pUser);                                       // may be null
    void *pUser;
};
ByteSourceRef byteSourceFromCallbacks(const ByteSourceCallbacks &cb);
