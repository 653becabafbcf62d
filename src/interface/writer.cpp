// The sample writer of the public interface: a WAVE file made from a host's
// samples, into a file (through the destination rules), memory, or the
// host's own I/O.
#include "morvante.h"

#include "codec/adpcm.h"
#include "codec/pcm.h"
#include "convert/samplewriter.h"
#include "platform/reason.h"

#include <cstring>
#include <new>
#include <sys/stat.h>
#include <vector>

// Makes a WAVE file from a host's 16-bit or float frames, into a file, memory or the host's write
// callback. Each open export gives openWriter a small function that sets up the destination;
// openWriter checks the format first and begins the writer afterwards. INFO items must be set
// before the first samples, then come the writes, then the close, which finishes, commits and
// frees the handle. Aborting frees it without a commit. A failed write marks the handle for good:
// later sample writes are refused and closing reports a failure.
struct MorvanteWriter {
    SampleWriter writer;
    // Null for file and host writers, which is how closing knows a memory writer. The destination
    // shares the same sink, so the bytes can still be taken after the commit.
    std::shared_ptr<MemorySink> memory; // a memory writer's bytes
    bool fNoReplace = false;
    bool fFailed = false;
    std::vector<uint8_t> floats; // a float write's samples, reduced in place
};

namespace {

// Lets a check set its reason and return in one statement.
int32_t badParam(const char *why) {
    reasonSet(why);
    return MORVANTE_ERR_BADPARAM;
}

// The caller's format as the writer takes it; false (reason set) for a
// record or a value it cannot take.
bool readFormat(const MorvanteWriteFormat *p, SampleFormat *f, bool *pfNoReplace) {
    // The size is tested before any other field is read, as a shorter record may end before them.
    // A larger one is accepted and its extra bytes ignored.
    if (!p || p->cbStruct < sizeof(MorvanteWriteFormat)) {
        reasonSet("the format record is missing or too small");
        return false;
    }
    if (p->nChannels < 1 || p->nChannels > 2) {
        reasonSet("the format must give 1 or 2 channels");
        return false;
    }
    // The limit holds for the PCM encodings as well as for ADPCM.
    if (p->nSamplesPerSec == 0 || p->nSamplesPerSec > ADPCM_MAX_RATE) {
        reasonSet("the format must give a rate of 1 to 384000 Hz");
        return false;
    }
    f->nRate = p->nSamplesPerSec;
    f->nChannels = uint16_t(p->nChannels);
    switch (p->iEncoding) {
    case MORVANTE_ENCODING_PCM8:
        f->encoding = SampleEncoding::Pcm8;
        break;
    case MORVANTE_ENCODING_PCM16:
        f->encoding = SampleEncoding::Pcm16;
        break;
    case MORVANTE_ENCODING_ADPCM:
        f->encoding = SampleEncoding::Adpcm;
        break;
    default:
        reasonSet("unknown encoding");
        return false;
    }
    // The sign is tested before the cast, which would turn -1 into 4294967295. The mode must be a
    // known one even when the encoding is PCM.
    if (p->iQuality < 0 || !adpcmEncoderFor(uint32_t(p->iQuality))) {
        reasonSet("unknown quality mode");
        return false;
    }
    // Zero passes and is handed on as zero. The upper bound keeps the 16-bit cast below exact:
    // 65536 would otherwise become 0.
    if (p->dwFramesPerBlock == 1 || p->dwFramesPerBlock > UINT16_MAX) {
        reasonSet("frames per block must be 2 to 65535 (a block's header holds 2)");
        return false;
    }
    f->iQuality = uint8_t(p->iQuality);
    f->wFramesPerBlock = uint16_t(p->dwFramesPerBlock);
    f->fFullLastBlock = p->fFullLastBlock != 0;
    *pfNoReplace = p->fNoReplace != 0;
    return true;
}

// Opens a writer whose destination open does: MORVANTE_ERR_* .
template <class Open>
int32_t openWriter(const MorvanteWriteFormat *pFormat, MorvanteWriter **phWriter, Open open) {
    reasonClear();
    if (!phWriter) return badParam("no place for the writer");
    *phWriter = nullptr;
    SampleFormat f{};
    bool fNoReplace = false;
    // Checked before the destination is opened, so a refused format touches no file and calls no
    // host.
    if (!readFormat(pFormat, &f, &fNoReplace)) return MORVANTE_ERR_BADPARAM;
    // Declared outside the try so that the handler can delete it; it is still null if the
    // allocation itself threw, and deleting null does nothing.
    MorvanteWriter *w = nullptr;
    try {
        w = new MorvanteWriter;
        w->fNoReplace = fNoReplace;
        const int32_t r = open(w);
        if (r != MORVANTE_ERR_NONE) {
            delete w;
            return r;
        }
        if (!w->writer.begin(f)) {
            delete w;
            return MORVANTE_ERR_BADPARAM;
        }
    } catch (const std::bad_alloc &) {
        delete w;
        reasonSet(kReasonNoMemory);
        return MORVANTE_ERR_NOMEM;
    }
    *phWriter = w;
    return MORVANTE_ERR_NONE;
}

// Takes all the frames or fails: the result is nFrames or a negated error number, not a partial
// count.
int64_t writeFrames(MorvanteWriter *w, const int16_t *pFrames, uint32_t nFrames) {
    if (!w || w->fFailed || (nFrames && !pFrames)) return -MORVANTE_ERR_BADPARAM;
    if (!w->writer.write(pFrames, nFrames)) {
        // Part of the samples may be missing from the output now, so no later write may carry on
        // as if it were whole.
        w->fFailed = true;
        return -MORVANTE_ERR_DESTCORRUPT;
    }
    return int64_t(nFrames);
}

} // namespace

extern "C" {

// Gives defaults for encoding, quality and the last block only. The caller must still set the
// channel count and the rate, which readFormat checks.
MORVANTE_API int32_t MorvanteWriteFormatInit(MorvanteWriteFormat *pFormat) {
    if (!pFormat) return MORVANTE_ERR_BADPARAM;
    *pFormat = MorvanteWriteFormat{};
    pFormat->cbStruct = sizeof *pFormat;
    pFormat->iEncoding = MORVANTE_ENCODING_ADPCM;
    pFormat->iQuality = MORVANTE_QUALITY_GOOD;
    pFormat->fFullLastBlock = 1;
    return MORVANTE_ERR_NONE;
}

MORVANTE_API int32_t MorvanteWriterOpen(const char *pszPath, const MorvanteWriteFormat *pFormat,
                                        MorvanteWriter **phWriter) {
    if (!pszPath) {
        // This return comes before openWriter, which would otherwise have nulled the handle.
        if (phWriter) *phWriter = nullptr;
        return badParam("a null path");
    }
    return openWriter(pFormat, phWriter, [&](MorvanteWriter *w) {
        struct stat st;
        // lstat does not follow links, so even a link to nothing counts as an existing file. The
        // test stops early; the same flag also goes to the opening below and to the commit at
        // closing.
        if (w->fNoReplace && ::lstat(pszPath, &st) == 0) {
            reasonSet(kReasonDestExists);
            return MORVANTE_ERR_DESTEXISTS;
        }
        WaveDest &d = w->writer.dest();
        if (waveDestOpenFile(&d, pszPath, w->fNoReplace)) return MORVANTE_ERR_NONE;
        return d.fExists ? MORVANTE_ERR_DESTEXISTS : MORVANTE_ERR_DESTCORRUPT;
    });
}

MORVANTE_API int32_t MorvanteWriterOpenMemory(const MorvanteWriteFormat *pFormat,
                                              MorvanteWriter **phWriter) {
    return openWriter(pFormat, phWriter, [&](MorvanteWriter *w) {
        w->memory = std::make_shared<MemorySink>();
        return waveDestOpenSink(&w->writer.dest(), w->memory) ? MORVANTE_ERR_NONE
                                                              : MORVANTE_ERR_NOMEM;
    });
}

MORVANTE_API int32_t MorvanteWriterOpenIO(const MorvanteIO *pIO, void *pUser,
                                          const MorvanteWriteFormat *pFormat,
                                          MorvanteWriter **phWriter) {
    // The tests run left to right, so the callback field is read only once the record is known to
    // be large enough to hold it.
    if (!pIO || pIO->cbStruct < sizeof(MorvanteIO) || !pIO->pfnWriteAt) {
        if (phWriter) *phWriter = nullptr;
        return badParam("the I/O record is missing, too small, or has no write callback");
    }
    return openWriter(pFormat, phWriter, [&](MorvanteWriter *w) {
        // The host's callback takes at most 4 GiB at a time; the writer's
        // writes are far smaller.
        struct HostSink final : ByteSink {
            int64_t (*pfn)(void *, uint64_t, const void *, uint32_t);
            void *user;
            HostSink(decltype(pfn) f, void *u) : pfn(f), user(u) {}
            bool writeAt(uint64_t offset, const void *p, size_t n) override {
                // The size test comes first so the cast cannot cut the count: 4294967304 bytes
                // would be passed as 8. A short write counts as a failure and is not tried again.
                if (n > UINT32_MAX || pfn(user, offset, p, uint32_t(n)) != int64_t(n)) {
                    reasonSet("the caller's write failed");
                    return false;
                }
                return true;
            }
        };
        // The callback and user pointer are copied into the sink, so the caller's record may go
        // after this call, but what the user pointer refers to must last until the writer is
        // closed or aborted.
        auto sink = std::make_shared<HostSink>(pIO->pfnWriteAt, pUser);
        return waveDestOpenSink(&w->writer.dest(), sink) ? MORVANTE_ERR_NONE
                                                         : MORVANTE_ERR_DESTCORRUPT;
    });
}

MORVANTE_API int32_t MorvanteWriterSetInfo(MorvanteWriter *hWriter, const char *pszId,
                                           const char *pszText) {
    reasonClear();
    if (!hWriter || !pszId || std::strlen(pszId) != 4) return badParam("an id of four characters");
    // A null text is treated as an empty one.
    const char *text = pszText ? pszText : "";
    try {
        if (!hWriter->writer.setInfo(mmioFOURCC(pszId[0], pszId[1], pszId[2], pszId[3]), text,
                                     std::strlen(text)))
            return badParam("an id the INFO table lacks, or samples already written");
    } catch (const std::bad_alloc &) {
        return MORVANTE_ERR_NOMEM;
    }
    return MORVANTE_ERR_NONE;
}

MORVANTE_API int64_t MorvanteWriterWrite(MorvanteWriter *hWriter, const int16_t *pFrames,
                                         uint32_t nFrames) {
    reasonClear();
    try {
        return writeFrames(hWriter, pFrames, nFrames);
    } catch (...) {
        // An exception may have left a write half done, so it marks the writer as a plain failure
        // does.
        if (hWriter) hWriter->fFailed = true;
        return -MORVANTE_ERR_DESTCORRUPT;
    }
}

MORVANTE_API int64_t MorvanteWriterWriteFloat(MorvanteWriter *hWriter, const float *pFrames,
                                              uint32_t nFrames) {
    reasonClear();
    if (!hWriter || (nFrames && !pFrames)) return -MORVANTE_ERR_BADPARAM;
    try {
        // A piece at a time, reduced where it lies, as a conversion reduces
        // a float file's samples.
        constexpr uint32_t kPiece = 16384;
        const uint32_t nChannels = hWriter->writer.channels();
        // For example, 40000 frames go as pieces of 16384, 16384 and 7232.
        for (uint32_t done = 0; done < nFrames;) {
            const uint32_t n = std::min(kPiece, nFrames - done);
            const size_t cb = size_t(n) * nChannels * sizeof(float);
            // At most 16384 frames of 2 channels at 4 bytes, 131072 bytes; the buffer stays with
            // the writer and is reused by later pieces.
            hWriter->floats.resize(cb);
            // The caller's samples are const and the reduction overwrites its input, so it works
            // on a copy. The offset is widened before multiplying, so large frame counts do not
            // wrap.
            std::memcpy(hWriter->floats.data(), pFrames + size_t(done) * nChannels, cb);
            // Leaves 16-bit samples packed at the front of the buffer, half the bytes of the
            // floats, which is why the same address is then read as int16_t.
            pcmReduceTo16(PcmWide::Float32, hWriter->floats.data(), uint32_t(cb));
            const int64_t r =
                writeFrames(hWriter, reinterpret_cast<const int16_t *>(hWriter->floats.data()), n);
            // Earlier pieces of this call may already be written; the caller learns only of the
            // error, not how many went in.
            if (r < 0) return r;
            done += n;
        }
        return int64_t(nFrames);
    } catch (...) {
        hWriter->fFailed = true;
        return -MORVANTE_ERR_DESTCORRUPT;
    }
}

// Frees the writer whatever the result, so the handle must not be used or aborted afterwards, even
// on an error. The caller's places are cleared first and hold null and 0 unless bytes are handed
// over.
MORVANTE_API int32_t MorvanteWriterClose(MorvanteWriter *hWriter, void **ppBytes,
                                         uint64_t *pcbBytes) {
    reasonClear();
    if (ppBytes) *ppBytes = nullptr;
    if (pcbBytes) *pcbBytes = 0;
    if (!hWriter) return MORVANTE_ERR_BADPARAM;
    int32_t r = MORVANTE_ERR_NONE;
    try {
        if (hWriter->memory && (!ppBytes || !pcbBytes)) {
            // Tested before finishing, since without both places the finished bytes would have
            // nowhere to go; the writer is still deleted below.
            r = badParam("a memory writer hands its bytes back: give places for them");
        } else if (hWriter->fFailed || !hWriter->writer.finish()) {
            // After a failed write finish is not even called, and the commit is reached only when
            // finish succeeds.
            r = MORVANTE_ERR_DESTCORRUPT;
        } else if (waveDestCommit(&hWriter->writer.dest(), hWriter->fNoReplace) != 0) {
            // The destination can turn out to exist only now, at the commit, when replacing was
            // ruled out.
            r = hWriter->writer.dest().fExists ? MORVANTE_ERR_DESTEXISTS : MORVANTE_ERR_DESTCORRUPT;
        } else if (hWriter->memory) {
            *ppBytes = hWriter->memory->take(pcbBytes);
        }
    } catch (...) {
        r = MORVANTE_ERR_DESTCORRUPT;
    }
    delete hWriter;
    return r;
}

// Neither finishes nor commits the output; a null handle is harmless.
MORVANTE_API void MorvanteWriterAbort(MorvanteWriter *hWriter) {
    delete hWriter;
}

} // extern "C"
