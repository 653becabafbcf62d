// The wave file handle of the public interface: a parsed source file, kept
// open, with its INFO items and chunks in the public records.
#pragma once

#include "morvante.h"
#include "platform/source.h"
#include "waveio/wavefile.h"

#include <cstdint>
#include <memory>
#include <vector>

// A host's own I/O as a byte source's callbacks: the host's record and its
// pointer, kept as long as the source that calls them.
struct HostIO {
    MorvanteIO io{};
    void *pUser = nullptr;

    // The host reads at most 1 GiB at a time; a count beyond what was asked
    // is a failure.
    static int64_t readAt(void *p, uint64_t offset, void *pBuffer, size_t n) {
        const auto *h = static_cast<const HostIO *>(p);
        const uint32_t cb = uint32_t(n < (1u << 30) ? n : (1u << 30));
        const int64_t r = h->io.pfnReadAt(h->pUser, offset, pBuffer, cb);
        return r > int64_t(cb) ? -1 : r;
    }
    static int64_t size(void *p) {
        const auto *h = static_cast<const HostIO *>(p);
        return h->io.pfnSize(h->pUser);
    }
    // The source over the host's record (read as far as pfnSize); null for
    // a record without a read callback or too small.
    static ByteSourceRef source(const MorvanteIO *pIO, void *pUser, std::unique_ptr<HostIO> *pHost);
};

struct MorvanteWaveFile {
    // Declared first, so that it outlives the source that calls it.
    std::unique_ptr<HostIO> host;
    WaveFileRef file;
    std::vector<MorvanteInfoItem> items; // texts point into the file's INFO list
    std::vector<MorvanteChunkInfo> chunks;
};

// Parses source into a new handle (dwFlags: MORVANTE_OPEN_*); pszPath names
// it and may be null. The public error number.
int32_t handleOpenWave(ByteSourceRef source, const char *pszPath, uint32_t dwFlags,
                       MorvanteWaveFile **phFile);
// The caller's cbBytes at pBytes as a source, not copied (null with no bytes
// is an empty source): MORVANTE_ERR_NONE, _BADPARAM (null with bytes, or
// more than memory can hold) or _NOMEM.
int32_t handleMemorySource(const void *pBytes, uint64_t cbBytes, ByteSourceRef *pSource);
// A parser's result (WIOERR_*) as the public error number.
int32_t handleOpenResult(int32_t iWioResult);
