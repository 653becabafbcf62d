// The conversions with options: the exports' conversion, given a record of
// what to do differently. Every zero of a record is the exports' behaviour.
#include "morvante.h"

#include "codec/adpcm.h"
#include "convert/waveconv.h"
#include "interface/state.h"
#include "platform/reason.h"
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

// What both calls share once the record is read: the checks that need no
// source, then the exports' conversion with the options.
int32_t convertWith(const char *src, const char *dst, bool fNoReplace, uint16_t wTag,
                    int16_t wrongTag, const tWAVECONVOPT &opt, WaveConvProgressProc pfn,
                    void *pUser) {
    if (!src || !dst) return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "a null path");
    if (fNoReplace && destinationExists(dst))
        return refuse(MORVANTE_ERR_DESTEXISTS, kTextExists,
                      "the destination exists and replacing it was not allowed");
    const uint32_t flags = opt.fKeepUnknownInfo ? WIO_KEEPUNKNOWNINFO : 0;
    // The richer way in takes every input the encoder can be given.
    return ConvertCurrentFile(0, src, dst, wTag, wrongTag, flags, opt, pfn, pUser, true);
}

} // namespace

extern "C" {

MORVANTE_API int32_t MorvanteEncodeFile(const char *src, const char *dst,
                                        const MorvanteEncodeOptions *pOpt) {
    reasonClear();
    tShortSource = {};
    tLeftOut = {};
    tDamage = {};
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
    tWAVECONVOPT opt{};
    opt.wFramesPerBlock = uint16_t(o.dwFramesPerBlock);
    opt.fFullLastBlock = o.fFullLastBlock != 0;
    opt.fCarryChunks = o.fCarryChunks != 0;
    opt.fKeepUnknownInfo = o.fKeepUnknownInfo != 0;
    opt.pStop = o.pStop;
    opt.fNoReplace = o.fNoReplace != 0;
    opt.iQuality = uint8_t(o.iQuality);
    return convertWith(src, dst, o.fNoReplace != 0, WAVE_FORMAT_PCM, MORVANTE_ERR_NOTPCM, opt,
                       o.pfnProgress, o.pProgressUser);
}

MORVANTE_API int32_t MorvanteDecodeFile(const char *src, const char *dst,
                                        const MorvanteDecodeOptions *pOpt) {
    reasonClear();
    tShortSource = {};
    tLeftOut = {};
    tDamage = {};
    MorvanteDecodeOptions o;
    if (!readRecord(pOpt, &o))
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "the options record is too small");
    if (o.dwOutputBits != 0 && o.dwOutputBits != 8 && o.dwOutputBits != 16)
        return refuse(MORVANTE_ERR_BADPARAM, kTextBadParam, "output bits must be 8 or 16");
    tWAVECONVOPT opt{};
    opt.fCutAtFact = o.fCutAtFact != 0;
    opt.fCarryChunks = o.fCarryChunks != 0;
    opt.fKeepUnknownInfo = o.fKeepUnknownInfo != 0;
    opt.pStop = o.pStop;
    opt.fNoReplace = o.fNoReplace != 0;
    opt.fStopAtDamage = o.fStopAtDamage != 0;
    giDecodeBits = o.dwOutputBits == 8 ? 8 : 16;
    return convertWith(src, dst, o.fNoReplace != 0, WAVE_FORMAT_ADPCM, MORVANTE_ERR_NOTADPCM, opt,
                       o.pfnProgress, o.pProgressUser);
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
