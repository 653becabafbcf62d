// Sample readers: a parsed file's handle (its INFO items and chunks) and the
// reader of its samples, over a path, memory or the host's own I/O.
#include "morvante.h"

#include "interface/handles.h"
#include "interface/wavehandle.h"
#include "platform/reason.h"
#include "platform/source.h"
#include "waveio/samplereader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The host's callbacks, as a source calls them: a read of any size goes to
// the host in pieces its 32-bit count can say.
} // namespace

// Opens a WAVE file from a path, a block of memory or the host's callbacks, and hands out its
// samples as 16-bit or float frames. Each open export makes a byte source and passes it to
// openReader, which parses it into a wave handle and then sets a sample reader over that handle's
// file. The read, seek and tell exports work on the one position the sample reader holds, while
// item and chunk queries go to the wave handle. No call here takes a lock, so callers sharing a
// reader must take turns. Closing deletes the whole chain.
struct MorvanteReader {
    // Declared first, so that it outlives the source that calls it.
    std::unique_ptr<HostIO> host;
    MorvanteWaveFile *wave = nullptr;
    std::unique_ptr<SampleReader> samples;

    MorvanteReader() = default;
    MorvanteReader(const MorvanteReader &) = delete;
    MorvanteReader &operator=(const MorvanteReader &) = delete;
    // The sample reader was made over the wave handle's file, so it goes before that handle is
    // closed. The host record is a member and is destroyed only after this body, so its callbacks
    // stay callable through both steps.
    ~MorvanteReader() {
        samples.reset();
        MorvanteWaveClose(wave);
    }
};

namespace {

// Parses the source into a new reader. host, when not null, is what the
// source calls.
int32_t openReader(ByteSourceRef source, const char *pszPath, std::unique_ptr<HostIO> host,
                   MorvanteReader **phReader) {
    // Owns the half-built reader: an early return or an exception below destroys it, and the
    // caller's pointer keeps the null the export put there.
    auto r = std::make_unique<MorvanteReader>();
    // Stored before parsing starts, since parsing already reads through the source. Only the
    // owning pointer moves, so the record stays at the address the source was given.
    r->host = std::move(host);
    if (int32_t e =
            handleOpenWave(std::move(source), pszPath, MORVANTE_OPEN_KEEPUNKNOWNINFO, &r->wave))
        return e;
    // The file has parsed by now; a failure other than lack of memory means its samples cannot be
    // read, and is told apart from a parse error as a bad source.
    switch (SampleReader::create(r->wave->file, &r->samples)) {
    case SREAD_OK:
        break;
    case SREAD_NOMEM:
        return MORVANTE_ERR_NOMEM;
    default:
        return MORVANTE_ERR_BADSOURCE;
    }
    *phReader = r.release();
    return MORVANTE_ERR_NONE;
}

// One body for both sample types. The result carries either a frame count or a negated error
// number, so callers test the sign first and then trust the count returned, not the count they
// asked for.
template <class T> int64_t readFrames(MorvanteReader *hReader, T *pFrames, uint32_t nFrames) {
    if (!hReader || !hReader->samples || (!pFrames && nFrames)) return -MORVANTE_ERR_BADPARAM;
    // Asking for nothing succeeds even with a null buffer, and leaves the earlier reason text as
    // it was.
    if (nFrames == 0) return 0;
    reasonClear();
    try {
        int err = SREAD_OK;
        const int64_t n = hReader->samples->read(pFrames, nFrames, &err);
        if (n >= 0) return n;
        // A reason set deeper down is more exact, so the general one fills in only when there is
        // none.
        if (!reasonText()[0]) reasonSet("the source could not be read");
        (void)err;
        return -MORVANTE_ERR_PLAYREAD;
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        return -MORVANTE_ERR_NOMEM;
    } catch (...) {
        // Nothing may be thrown through the C exports that call this.
        return -MORVANTE_ERR_PLAYREAD;
    }
}

} // namespace

extern "C" {

MORVANTE_API int32_t MorvanteReaderOpen(const char *pszPath, MorvanteReader **phReader) {
    reasonClear();
    if (!phReader) return MORVANTE_ERR_BADPARAM;
    *phReader = nullptr;
    // Checked after the caller's handle is nulled, so a refused path still leaves a null there.
    if (!pszPath) return MORVANTE_ERR_BADPARAM;
    try {
        ByteSourceRef source = byteSourceOpenFile(pszPath);
        if (!source) return MORVANTE_ERR_NOTWAVE;
        return openReader(std::move(source), pszPath, nullptr, phReader);
    } catch (...) {
        reasonSet(kReasonNoMemory);
        return MORVANTE_ERR_NOMEM;
    }
}

// The bytes are used where they lie, not copied, so the caller must keep them in place and
// unchanged until the reader is closed.
MORVANTE_API int32_t MorvanteReaderOpenMemory(const void *pBytes, uint64_t cbBytes,
                                              MorvanteReader **phReader) {
    reasonClear();
    if (!phReader) return MORVANTE_ERR_BADPARAM;
    *phReader = nullptr;
    try {
        // A null pointer of no bytes is an empty source, refused as such.
        ByteSourceRef source;
        if (const int32_t r = handleMemorySource(pBytes, cbBytes, &source)) return r;
        return openReader(std::move(source), nullptr, nullptr, phReader);
    } catch (...) {
        reasonSet(kReasonNoMemory);
        return MORVANTE_ERR_NOMEM;
    }
}

MORVANTE_API int32_t MorvanteReaderOpenIO(const MorvanteIO *pIO, void *pUser,
                                          MorvanteReader **phReader) {
    reasonClear();
    if (!phReader) return MORVANTE_ERR_BADPARAM;
    *phReader = nullptr;
    try {
        std::unique_ptr<HostIO> host;
        ByteSourceRef source = HostIO::source(pIO, pUser, &host);
        // With no source, the host pointer tells why: set, the record was accepted but memory ran
        // out; null, the record itself was refused.
        if (!source) return host ? MORVANTE_ERR_NOMEM : MORVANTE_ERR_BADPARAM;
        return openReader(std::move(source), nullptr, std::move(host), phReader);
    } catch (...) {
        reasonSet(kReasonNoMemory);
        return MORVANTE_ERR_NOMEM;
    }
}

MORVANTE_API int32_t MorvanteReaderGetInfo(const MorvanteReader *hReader,
                                           MorvanteReaderInfo *pInfo) {
    if (!hReader || !hReader->samples || !pInfo) return MORVANTE_ERR_BADPARAM;
    const SampleReader &s = *hReader->samples;
    MorvanteWaveInfo wave;
    // The format tag, rate, block size and name come from the file's header; channels, bits and
    // frame count come from the sample reader, which describes what the reads deliver.
    handleWaveInfo(s.file().lpwio, &wave);
    MorvanteReaderInfo r{};
    r.cbStruct = sizeof r;
    r.wFormatTag = wave.wFormatTag;
    r.wSubFormat = s.subFormat();
    r.nChannels = uint16_t(s.channels());
    r.wBitsPerSample = uint16_t(s.bits());
    r.nSamplesPerSec = wave.nSamplesPerSec;
    r.qwFrames = s.frames();
    r.wSamplesPerBlock = wave.wSamplesPerBlock;
    r.fStream = s.stream() ? 1 : 0;
    r.nInfoItems = uint32_t(hReader->wave->items.size());
    r.nChunks = uint32_t(hReader->wave->chunks.size());
    // The name is copied as a whole field, so the two sizes must agree or the copy would run past
    // one of them.
    static_assert(sizeof r.szFormatName == sizeof wave.szFormatName);
    std::memcpy(r.szFormatName, wave.szFormatName, sizeof r.szFormatName);
    return handlePutRecord(pInfo, r) ? MORVANTE_ERR_NONE : MORVANTE_ERR_BADPARAM;
}

// The index and the record are left to the wave handle's export to check. Item texts point into
// the parsed file's INFO list, so they must not be used after the reader is closed.
MORVANTE_API int32_t MorvanteReaderGetInfoItem(const MorvanteReader *hReader, uint32_t iItem,
                                               MorvanteInfoItem *pItem) {
    if (!hReader) return MORVANTE_ERR_BADPARAM;
    return MorvanteWaveGetInfoItem(hReader->wave, iItem, pItem);
}

MORVANTE_API int32_t MorvanteReaderGetChunk(const MorvanteReader *hReader, uint32_t iChunk,
                                            MorvanteChunkInfo *pChunk) {
    if (!hReader) return MORVANTE_ERR_BADPARAM;
    return MorvanteWaveGetChunk(hReader->wave, iChunk, pChunk);
}

MORVANTE_API int64_t MorvanteReaderRead(MorvanteReader *hReader, int16_t *pFrames,
                                        uint32_t nFrames) {
    return readFrames(hReader, pFrames, nFrames);
}

MORVANTE_API int64_t MorvanteReaderReadFloat(MorvanteReader *hReader, float *pFrames,
                                             uint32_t nFrames) {
    return readFrames(hReader, pFrames, nFrames);
}

MORVANTE_API int32_t MorvanteReaderSeek(MorvanteReader *hReader, uint64_t qwFrame) {
    if (!hReader || !hReader->samples) return MORVANTE_ERR_BADPARAM;
    reasonClear();
    // Whatever the sample reader's objection, the caller sees a bad parameter.
    return hReader->samples->seek(qwFrame) == SREAD_OK ? MORVANTE_ERR_NONE : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API int32_t MorvanteReaderTell(const MorvanteReader *hReader, uint64_t *pqwFrame) {
    if (!hReader || !hReader->samples || !pqwFrame) return MORVANTE_ERR_BADPARAM;
    *pqwFrame = hReader->samples->position();
    return MORVANTE_ERR_NONE;
}

MORVANTE_API int32_t MorvanteReaderGetDamage(const MorvanteReader *hReader,
                                             MorvanteDamage *pDamage) {
    if (!hReader || !hReader->samples) return MORVANTE_ERR_BADPARAM;
    // A null record is not tested above; a record that cannot be filled comes back as a bad
    // parameter.
    return handlePutRecord(pDamage, handleDamage(hReader->samples->damage()))
               ? MORVANTE_ERR_NONE
               : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API void MorvanteReaderClose(MorvanteReader *hReader) {
    delete hReader;
}

} // extern "C"
