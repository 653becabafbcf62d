// One conversion job: the current source file converted into a new WAVE file
// one ADPCM block at a time.
#pragma once

#include "codec/convert.h"
#include "interface/state.h"
#include "platform/mmio.h"
#include "platform/waveformat.h"
#include "riff/riffsup.h"

#include <cstdint>

struct tWAVECONVCB {
    HMMIO hmmioSrc;  // the source, opened again for the data
    HMMIO hmmioDst;  // the destination being written
    _MMCKINFO ckDst; // "fmt ", then "fact", then "data", open until the end
    _MMCKINFO ckDstRIFF;
    uint32_t dwSrcSamples;  // sample frames of the source, for "fact"
    uint32_t dwSrcReadSize; // source bytes per step
    uint32_t dwDstBufSize;  // room for the output of one step
    const char *lpszFilePathSrc;
    const waveformat_extended_tag *lpwfxSrc;
    uint8_t *hpSrc;
    uint32_t dwSrcBytes;      // sample-data bytes of the source
    uint32_t dwSrcDataOffset; // where they start: the data chunk the open took
    const char *lpszFilePathDst;
    const waveformat_extended_tag *lpwfxDst;
    uint8_t *hpDst;
    CONVERTPROC fpConvert;
    const tINFOCHUNK *pInfo; // the source's INFO list, carried over
    // The destination is written under this name beside it and moved over
    // it only when the job succeeds, so that a failed job never leaves a
    // broken file where the user had one.
    char szTempPath[MORVANTE_PATH_MAX + 32];
};

// The job of the calling thread: jobs on different threads never share one.
extern thread_local tWAVECONVCB gwc;

bool WaveConvSaveFileAs();
bool DoConvert(tWAVECONVCB *lpwc);
bool WaveConvBegin(tWAVECONVCB *lpwc);
bool WaveConvConvert(tWAVECONVCB *lpwc);
bool WaveConvEnd(tWAVECONVCB *lpwc);

// Told after every step how many source bytes of how many are done, so that
// a caller can show progress. Null turns it off.
using WaveConvProgressProc = void (*)(void *pUser, uint32_t dwDone, uint32_t dwTotal);
void WaveConvSetProgress(WaveConvProgressProc pfn, void *pUser);

// How many helper threads a long job may use besides the caller's: 0 keeps
// every job on the caller's thread; -1 (the default) follows the machine.
void WaveConvSetWorkers(int nWorkers);
