// The conversions with options: the exports' conversion, given a record of
// what to do differently. Every zero of a record is the exports' behaviour.
#include "morvante.h"

#include "codec/adpcm.h"
#include "convert/waveconv.h"
#include "interface/state.h"
#include "interface/wavehandle.h"
#include "platform/reason.h"
#include "platform/sink.h"
#include "platform/source.h"
#include "waveio/waveio.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

static_assert(offsetof(MorvanteEncodeOptions, cbStruct) == 0 &&
              offsetof(MorvanteDecodeOptions, cbStruct) == 0);

namespace {

constexpr const char kTextBadParam[] = "Conversion not started -- an option is out of range!";
constexpr const char kTextExists[] = "Conversion abandoned -- the destination exists!";

// The caller's record as far as it goes, the fields it lacks zero. False for
// a record too small to hold its own size.
template <class T> bool readRecord(const T *p, T *out) {
    *out = T{};
    if (!p) return true;
    if (p->cbStruct < sizeof(uint32_t)) return false;
    std::memcpy(out, p, p->cbStruct < sizeof(T) ? p->cbStruct : sizeof(T));
    return true;
}

// A refusal before any work: the error number, its text and the reason.
int32_t refuse(int16_t iError, const char *pszText, const char *pszReason) {
    SetError(iError, pszText);
    reasonSet(pszReason);
    return iError;
}

// Something at the path, a dangling symbolic link included.
bool destinationExists(const char *path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

// A source named by a path, given as a handle, or held in memory; and where
// the output goes: dst, or the memory handed back through ppOut.
struct Source {
    const char *path;
    const MorvanteWaveFile *handle;
    bool fByHandle;
    const void *pMemory = nullptr;
    uint64_t cbMemory = 0;
    void **ppOut = nullptr;
    uint64_t *pcbOut = nullptr;
};

// A memory conversion: the source parsed from the caller's bytes, the
// output gathered in memory and handed back.
int32_t convertMemory(const Source &src, uint16_t wTag, int16_t wrongTag, tWAVECONVIN in) {
    *src.ppOut = nullptr;
    *src.pcbOut = 0;
    WaveConvFileClose();
    WaveFileRef source;
    const uint32_t flags = (in.opt.fKeepUnknownInfo ? WIO_KEEPUNKNOWNINFO : 0) |
                           (wTag == WAVE_FORMAT_PCM ? WIO_OPEN_PLAIN_NOFACT : 0) | WIO_REPAIR;
    ByteSourceRef bytes = src.cbMemory > SIZE_MAX
                              ? nullptr
                              : byteSourceFromMemory(src.pMemory, size_t(src.cbMemory), false);
    if (!bytes || waveFileParse(std::move(bytes), nullptr, flags, &source) != WIOERR_NOERROR) {
        // The parser's reason, when it gave one, stays.
        SetError(MORVANTE_ERR_OPENFAILED, "wioFileOpen failed");
        return MORVANTE_ERR_OPENFAILED;
    }
    std::shared_ptr<MemorySink> sink;
    try {
        sink = std::make_shared<MemorySink>();
    } catch (const std::bad_alloc &) {
        return refuse(MORVANTE_ERR_DESTCORRUPT, nullptr, kReasonNoMemory);
    }
    in.sink = sink;
    // Nothing is at a memory destination to be kept.
    in.opt.fNoReplace = false;
    const int32_t r = ConvertSource(*source, nullptr, wTag, wrongTag, in, true);
    if (r == MORVANTE_ERR_NONE) *src.ppOut = sink->take(src.pcbOut);
    return r;
}

// What every conversion call shares once its record is read: the checks
// that need no source, then the conversion with the options.
int32_t convertWith(Source src, const char *dst, uint16_t wTag, int16_t wrongTag,
                    const tWAVECONVIN &in) {
    if (src.ppOut) {
        if (!src.pcbOut || (!src.pMemory && src.cbMemory))
            return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "a null pointer");
        return convertMemory(src, wTag, wrongTag, in);
    }
    if (src.fByHandle && (!src.handle || !src.handle->file))
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "no wave file handle");
    if ((!src.fByHandle && !src.path) || !dst)
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "a null path");
    if (in.opt.fNoReplace && destinationExists(dst))
        return refuse(MORVANTE_ERR_DESTEXISTS, kTextExists,
                      "the destination exists and replacing it was not allowed");
    // The richer way in takes every input the encoder can be given.
    if (src.fByHandle) return ConvertSource(*src.handle->file, dst, wTag, wrongTag, in, true);
    // The options calls read a lying or RF64/Wave64/RIFX header as the other
    // tools do; the exports keep reading the file as they always have.
    const uint32_t flags = (in.opt.fKeepUnknownInfo ? WIO_KEEPUNKNOWNINFO : 0) | WIO_REPAIR;
    return ConvertPath(src.path, dst, wTag, wrongTag, flags, in, true);
}

int32_t encode(Source src, const char *dst, const MorvanteEncodeOptions *pOpt) {
    ClearLastJob();
    MorvanteEncodeOptions o;
    if (!readRecord(pOpt, &o))
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "the options record is too small");
    if (o.dwFramesPerBlock > UINT16_MAX)
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam,
                      "frames per block must fit 16 bits (65535 at most)");
    if (o.dwFramesPerBlock == 1)
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam,
                      "frames per block must be 2 or more (a block's header holds 2)");
    if (o.iQuality < 0 || !adpcmEncoderFor(uint32_t(o.iQuality)))
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "unknown quality mode");
    if (o.dwChannels > 2)
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam,
                      "channels must be 1 or 2 (0: the source's)");
    tWAVECONVIN in{};
    in.dwStopGen = WaveConvStopGeneration();
    in.pfnProgress = o.pfnProgress;
    in.pProgressUser = o.pProgressUser;
    in.opt.wFramesPerBlock = uint16_t(o.dwFramesPerBlock);
    in.opt.fFullLastBlock = o.fFullLastBlock != 0;
    in.opt.fCarryChunks = o.fCarryChunks != 0;
    in.opt.fKeepUnknownInfo = o.fKeepUnknownInfo != 0;
    in.opt.pStop = o.pStop;
    in.opt.fNoReplace = o.fNoReplace != 0;
    in.opt.iQuality = uint8_t(o.iQuality);
    in.opt.nChannels = uint8_t(o.dwChannels);
    return convertWith(src, dst, WAVE_FORMAT_PCM, MORVANTE_ERR_NOTPCM, in);
}

int32_t decode(Source src, const char *dst, const MorvanteDecodeOptions *pOpt) {
    ClearLastJob();
    MorvanteDecodeOptions o;
    if (!readRecord(pOpt, &o))
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "the options record is too small");
    if (o.dwOutputBits != 0 && o.dwOutputBits != 8 && o.dwOutputBits != 16)
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "output bits must be 8 or 16");
    tWAVECONVIN in{};
    in.dwStopGen = WaveConvStopGeneration();
    in.pfnProgress = o.pfnProgress;
    in.pProgressUser = o.pProgressUser;
    in.iDecodeBits = o.dwOutputBits == 8 ? 8 : 16;
    in.opt.fCutAtFact = o.fCutAtFact != 0;
    in.opt.fCarryChunks = o.fCarryChunks != 0;
    in.opt.fKeepUnknownInfo = o.fKeepUnknownInfo != 0;
    in.opt.pStop = o.pStop;
    in.opt.fNoReplace = o.fNoReplace != 0;
    in.opt.fStopAtDamage = o.fStopAtDamage != 0;
    in.opt.fRf64 = o.fPlainWave == 0;
    return convertWith(src, dst, WAVE_FORMAT_ADPCM, MORVANTE_ERR_NOTADPCM, in);
}

} // namespace

extern "C" {

MORVANTE_API int32_t MorvanteEncodeFile(const char *src, const char *dst,
                                        const MorvanteEncodeOptions *pOpt) {
    return encode({src, nullptr, false}, dst, pOpt);
}

MORVANTE_API int32_t MorvanteDecodeFile(const char *src, const char *dst,
                                        const MorvanteDecodeOptions *pOpt) {
    return decode({src, nullptr, false}, dst, pOpt);
}

MORVANTE_API int32_t MorvanteEncodeWave(const MorvanteWaveFile *hFile, const char *dst,
                                        const MorvanteEncodeOptions *pOpt) {
    return encode({nullptr, hFile, true}, dst, pOpt);
}

MORVANTE_API int32_t MorvanteDecodeWave(const MorvanteWaveFile *hFile, const char *dst,
                                        const MorvanteDecodeOptions *pOpt) {
    return decode({nullptr, hFile, true}, dst, pOpt);
}

MORVANTE_API int32_t MorvanteEncodeMemory(const void *pSrc, uint64_t cbSrc,
                                          const MorvanteEncodeOptions *pOpt, void **ppDst,
                                          uint64_t *pcbDst) {
    if (!ppDst) return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "a null pointer");
    return encode({nullptr, nullptr, false, pSrc, cbSrc, ppDst, pcbDst}, "", pOpt);
}

MORVANTE_API int32_t MorvanteDecodeMemory(const void *pSrc, uint64_t cbSrc,
                                          const MorvanteDecodeOptions *pOpt, void **ppDst,
                                          uint64_t *pcbDst) {
    if (!ppDst) return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "a null pointer");
    return decode({nullptr, nullptr, false, pSrc, cbSrc, ppDst, pcbDst}, "", pOpt);
}

MORVANTE_API int32_t MorvanteEncodeOptionsInit(MorvanteEncodeOptions *pOpt) {
    if (!pOpt) return MORVANTE_ERR_BADPARAM;
    *pOpt = MorvanteEncodeOptions{};
    pOpt->cbStruct = sizeof *pOpt;
    pOpt->fFullLastBlock = 1;
    pOpt->fCarryChunks = 1;
    pOpt->fKeepUnknownInfo = 1;
    pOpt->iQuality = MORVANTE_QUALITY_GOOD;
    return MORVANTE_ERR_NONE;
}

MORVANTE_API int32_t MorvanteDecodeOptionsInit(MorvanteDecodeOptions *pOpt) {
    if (!pOpt) return MORVANTE_ERR_BADPARAM;
    *pOpt = MorvanteDecodeOptions{};
    pOpt->cbStruct = sizeof *pOpt;
    pOpt->dwOutputBits = 16;
    pOpt->fCutAtFact = 1;
    pOpt->fCarryChunks = 1;
    pOpt->fKeepUnknownInfo = 1;
    pOpt->fStopAtDamage = 1;
    return MORVANTE_ERR_NONE;
}

} // extern "C"
