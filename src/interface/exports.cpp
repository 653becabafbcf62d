// The exported entries of the library.
#include "morvante.h"

#include "convert/waveconv.h"
#include "interface/errors.h"
#include "interface/handles.h"
#include "interface/state.h"
#include "platform/debugout.h"
#include "platform/hook.h"
#include "platform/msgbox.h"
#include "platform/reason.h"

#include "riff/riffsup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// The lower layers keep their own names for what the public header also
// names; they must be the same values and types, since the exports pass them
// through untouched.
static_assert(MB_OK == MORVANTE_MB_OK && MB_YESNO == MORVANTE_MB_YESNO &&
              MB_ICONEXCLAMATION == MORVANTE_MB_ICONEXCLAMATION &&
              MB_TASKMODAL == MORVANTE_MB_TASKMODAL);
static_assert(IDOK == MORVANTE_IDOK && IDYES == MORVANTE_IDYES && IDNO == MORVANTE_IDNO);
static_assert(std::is_same_v<HWND, MORVANTE_HWND>);
static_assert(std::is_same_v<MessageBoxProc, MORVANTE_MESSAGEBOXPROC>);
static_assert(std::is_same_v<DebugSinkProc, MORVANTE_DEBUGSINKPROC>);
static_assert(std::is_same_v<WaveConvProgressProc, MORVANTE_PROGRESSPROC>);

namespace {

// The process-wide progress callback, a fallback for jobs that bring none of their own.
Hook<WaveConvProgressProc> gProgress;

} // namespace

void WaveConvSetProgress(WaveConvProgressProc pfn, void *pUser) {
    gProgress.set(pfn, pUser);
}

// Runs one job on a copy of the caller's record, then leaves its outcome where the getters look:
// the error number and text through SetError, the details in gLastJob.
bool WaveConvSaveFileAs(const tWAVECONVIN &in, bool fWideInput) {
    tWAVECONVIN job = in;
    // A job's own callback wins. The hook replaces function and user pointer together, so neither
    // callback is ever handed the other's pointer.
    if (!job.pfnProgress) {
        auto [progress, user] = gProgress.get();
        job.pfnProgress = progress;
        job.pProgressUser = user;
    }
    job.fWideInput = fWideInput;
    tWAVECONVRESULT r{};
    const bool ok = WaveConvFile(&job, &r);
    SetError(int16_t(publicError(ErrorSource::Conversion, r.iError)), r.pszText);
    // Recorded only for a job that succeeded, and only with a nonzero claim, because
    // MorvanteGetShortSource takes a zero dwClaimed to mean there was no short source.
    if (ok && r.tShort.dwClaimed) gLastJob.shortSource = r.tShort;
    if (ok) gLastJob.leftOut = r.leftOut;
    // Unlike the two results above, damage and thread count are kept for a failed job too, so a
    // host can still ask where the damage was.
    gLastJob.damage = r.tDamage;
    gLastJob.nThreads = r.nThreads;
    return ok;
}

// Converts a source that is already open. The result is the number left in giErrorNum, which is
// why the bool from WaveConvSaveFileAs is not looked at.
int32_t ConvertSource(const WaveFile &source, const char *lpszOut, uint16_t wTag, int16_t wrongTag,
                      const tWAVECONVIN &in, bool fWideInput) {
    const uint16_t tag = source.format().wFormatTag;
    // With wTag PCM, an ADPCM source is refused with wrongTag on the narrow way and accepted on
    // the wide one. Decoding has no wide way: its source must carry exactly wTag.
    const bool fWideEncode = fWideInput && wTag == WAVE_FORMAT_PCM;
    // The wider encoding takes every tag, block ADPCM too (decoded first).
    if (tag != wTag && !fWideEncode) {
        SetError(wrongTag, nullptr);
        return giErrorNum;
    }
    tWAVECONVIN job = in;
    // The job only borrows the source, which must therefore stay open until the conversion
    // returns.
    job.lpSource = &source;
    // A destination path too long for any system call names nothing.
    job.lpszFilePathDst = lpszOut && std::strlen(lpszOut) < MORVANTE_PATH_MAX ? lpszOut : "";
    WaveConvSaveFileAs(job, fWideEncode);
    return giErrorNum;
}

// Opens the source by path and passes it to ConvertSource. The local reference keeps the file open
// for the whole conversion and drops it on return.
int32_t ConvertPath(const char *lpszIn, const char *lpszOut, uint16_t wTag, int16_t wrongTag,
                    uint32_t dwOpenFlags, const tWAVECONVIN &in, bool fWideInput) {
    // The current file of the other exports goes first, as with every
    // export that opens one.
    WaveConvFileClose();
    const bool fWideEncode = fWideInput && wTag == WAVE_FORMAT_PCM;
    WaveFileRef source;
    // A path too long for the system could not be opened by it either.
    const bool fits = lpszIn && std::strlen(lpszIn) < MORVANTE_PATH_MAX;
    // The length test comes first, so a null or overlong path never reaches waveFileOpen. Only a
    // wide encode adds the extra open flag.
    if (!fits || waveFileOpen(lpszIn, dwOpenFlags | (fWideEncode ? WIO_OPEN_PLAIN_NOFACT : 0),
                              &source) != WIOERR_NOERROR) {
        // Whatever code the open gave, the caller gets this one number.
        SetError(MVERR_OPENFAILED, "wioFileOpen failed");
        return giErrorNum;
    }
    return ConvertSource(*source, lpszOut, wTag, wrongTag, in, fWideInput);
}

// Conversion entries call this before they check or open anything, so that a refused call does not
// leave the previous job's details for the getters to report. The error number itself is not reset
// here.
void ClearLastJob() {
    reasonClear();
    gLastJob = {};
}

extern "C" {

MORVANTE_API int16_t WEP(int16_t) {
    return 1;
}

MORVANTE_API int16_t ___EXPORTEDSTUB(void) {
    return 0;
}

// Returns 0 whether or not the file could be opened; GETINFOTEXTN is the call whose result tells.
MORVANTE_API int32_t GETINFOTEXT(const char *lpszFilePath, char *lpsINFOText, uint16_t iField2Get) {
    reasonClear();
    WaveConvFileClose();
    if (WaveConvFileOpen(lpszFilePath)) riffLookUpINFO(glpwio->pInfo, lpsINFOText, iField2Get);
    WaveConvFileClose();
    return 0;
}

// Gives -1 when the file cannot be opened, otherwise the count from the lookup.
MORVANTE_API int32_t GETINFOTEXTN(const char *lpszFilePath, char *lpsINFOText, uint32_t cbINFOText,
                                  uint16_t iField2Get) {
    reasonClear();
    WaveConvFileClose();
    int32_t result = -1;
    if (WaveConvFileOpen(lpszFilePath)) {
        const size_t cch = riffLookUpINFON(glpwio->pInfo, lpsINFOText, cbINFOText, iField2Get);
        // Without the cap a count such as 3000000000 would turn negative and look like a failure.
        result = cch > size_t(INT32_MAX) ? INT32_MAX : int32_t(cch);
    }
    // The lookup reads through glpwio, so the file may be closed only after it.
    WaveConvFileClose();
    return result;
}

// The window a host passes is recorded by nothing: a conversion shows none.
MORVANTE_API int32_t CONVERT2PCM(MORVANTE_HWND, const char *lpszInFilePath,
                                 const char *lpszOutFilePath, int16_t iDecodeBits) {
    ClearLastJob();
    tWAVECONVIN in{};
    in.iDecodeBits = iDecodeBits;
    // Read before the source is opened, so the job carries the stop generation as it stood when
    // the call began.
    in.dwStopGen = WaveConvStopGeneration();
    return ConvertPath(lpszInFilePath, lpszOutFilePath, WAVE_FORMAT_ADPCM, MVERR_NOTADPCM, 0, in,
                       false);
}

// Takes PCM sources only, since it passes false for fWideInput: an ADPCM source ends in
// MVERR_NOTPCM here, while MorvanteEncodeFile would decode it first.
MORVANTE_API int32_t CONVERT2ADPCM(MORVANTE_HWND, const char *lpszInFilePath,
                                   const char *lpszOutFilePath) {
    ClearLastJob();
    tWAVECONVIN in{};
    in.dwStopGen = WaveConvStopGeneration();
    return ConvertPath(lpszInFilePath, lpszOutFilePath, WAVE_FORMAT_PCM, MVERR_NOTPCM, 0, in,
                       false);
}

MORVANTE_API void MorvanteSetMessageBoxHook(MORVANTE_MESSAGEBOXPROC pfn, void *pUser) {
    msgboxSetHandler(pfn, pUser);
}

MORVANTE_API void MorvanteSetDebugSink(MORVANTE_DEBUGSINKPROC pfn, void *pUser) {
    debugSetSink(pfn, pUser);
}

MORVANTE_API int32_t MorvanteGetLastError(void) {
    return giErrorNum;
}

MORVANTE_API const char *MorvanteGetErrorText(void) {
    return gszErrorText;
}

MORVANTE_API const char *MorvanteGetErrorReason(void) {
    return reasonText();
}

MORVANTE_API void MorvanteRequestStop(void) {
    WaveConvRequestStop();
}

MORVANTE_API const char *MorvanteGetVersion(void) {
    return MORVANTE_PROJECT_VERSION;
}

// Returns 1 when the last job recorded a short source, else 0 with both counts zero. Either
// pointer may be null.
MORVANTE_API int32_t MorvanteGetShortSource(uint32_t *pcbClaimed, uint32_t *pcbHeld) {
    const tSHORTSOURCE s = gLastJob.shortSource;
    if (pcbClaimed) *pcbClaimed = s.dwClaimed;
    if (pcbHeld) *pcbHeld = s.dwHeld;
    return s.dwClaimed != 0 ? 1 : 0;
}

// MorvanteGetLeftOutChunk hands the reason out by a plain cast, so the values must agree.
static_assert(int(LeftOutWhy::BadId) == MORVANTE_LEFTOUT_BADID &&
              int(LeftOutWhy::Damaged) == MORVANTE_LEFTOUT_DAMAGED &&
              int(LeftOutWhy::CutShort) == MORVANTE_LEFTOUT_CUTSHORT);

// May be larger than the number of chunks that can be fetched, since details are kept for
// WAVECONV_LEFTOUT_KEPT of them at most.
MORVANTE_API uint32_t MorvanteGetLeftOutCount(void) {
    return gLastJob.leftOut.n;
}

MORVANTE_API int32_t MorvanteGetLeftOutChunk(uint32_t iChunk, MorvanteChunkInfo *pChunk,
                                             int32_t *piWhy) {
    if (!pChunk || pChunk->cbStruct < sizeof(MorvanteChunkInfo)) return MORVANTE_ERR_BADPARAM;
    const tLEFTOUT &l = gLastJob.leftOut;
    if (iChunk >= std::min(l.n, WAVECONV_LEFTOUT_KEPT)) return MORVANTE_ERR_NOITEM;
    const tLEFTOUTCHUNK &c = l.a[iChunk];
    // The caller's size is saved across the clearing, so a host with a larger record finds its own
    // cbStruct unchanged.
    const uint32_t cb = pChunk->cbStruct;
    *pChunk = MorvanteChunkInfo{};
    pChunk->cbStruct = cb;
    pChunk->fccId = c.ckid;
    pChunk->fccType = c.fccType;
    // The first character sits in the lowest byte: 0x20746D66 is written out as 'f', 'm', 't', '
    // '.
    for (int i = 0; i < 4; ++i) {
        pChunk->szId[i] = char(c.ckid >> (8 * i));
        if (c.fccType) pChunk->szType[i] = char(c.fccType >> (8 * i));
    }
    pChunk->dwOffset = c.dwOffset;
    pChunk->dwSize = c.cksize;
    if (piWhy) *piWhy = int32_t(c.why);
    return MORVANTE_ERR_NONE;
}

MORVANTE_API int32_t MorvanteGetDamage(MorvanteDamage *pDamage) {
    return handlePutRecord(pDamage, handleDamage(gLastJob.damage)) ? MORVANTE_ERR_NONE
                                                                   : MORVANTE_ERR_BADPARAM;
}

// Takes effect for jobs started afterwards; a running one keeps the callback it copied at its
// start.
MORVANTE_API void MorvanteSetProgressHook(MORVANTE_PROGRESSPROC pfn, void *pUser) {
    WaveConvSetProgress(pfn, pUser);
}

} // extern "C"

// The block must come from the C allocator; null does nothing.
extern "C" MORVANTE_API void MorvanteFree(void *p) {
    std::free(p);
}
