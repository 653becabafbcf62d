// The library's per-thread state, and only that: the current source file of
// the INFO text and playback exports (which open it, use it and close it
// again), and the outcome of the last call (its error number and text, and
// what the last conversion found). Each calling thread has its own, as it
// has its own errno, so that exports called from several threads at once
// never see each other's files. A conversion itself keeps nothing here: it
// is a job built from its inputs, and only its outcome is stored.
#pragma once

#include "convert/waveconv.h"
#include "morvante.h"
#include "platform/types.h"
#include "platform/waveformat.h"
#include "waveio/wavefile.h"
#include "waveio/waveio.h"

#include <cstdint>

// Room for any path the operating system accepts (its limit, terminator
// included); a longer path is refused before anything is copied.
constexpr size_t MORVANTE_PATH_MAX = 4096;

extern thread_local tWAVEIOCB *glpwio;
// The current file as parsed, its source kept open while it is current, so
// that playing it reads the same bytes; glpwio is its block. Null when none.
// A plain pointer: a thread-local with a destructor would keep the library
// from being unloaded.
extern thread_local WaveFileRef *gpCurrentFile;
extern thread_local waveformat_extended_tag *glpwfx;
extern thread_local char gszWaveFilePath[MORVANTE_PATH_MAX];
extern thread_local char gszWaveFormat[32];
extern thread_local int16_t giErrorNum;
extern thread_local char gszErrorText[80];

// What the last conversion of this thread found besides its error: the
// short source and the chunks not carried (after a success), the damaged
// blocks met, the threads it ran on. Cleared when a conversion export starts.
struct tLASTJOB {
    tSHORTSOURCE shortSource;
    tLEFTOUT leftOut;
    tADPCMDAMAGE damage;
    unsigned nThreads;
};
extern thread_local tLASTJOB gLastJob;

extern const char gszNone[];
extern const char gszUnknown[];

// The error numbers the exports return: the public header's.
constexpr int16_t MVERR_NONE = MORVANTE_ERR_NONE;
constexpr int16_t MVERR_OPENFAILED = MORVANTE_ERR_OPENFAILED;
constexpr int16_t MVERR_BADSOURCE = MORVANTE_ERR_BADSOURCE;
constexpr int16_t MVERR_NOHEADERMEM = MORVANTE_ERR_NOHEADERMEM;
constexpr int16_t MVERR_BADHEADER = MORVANTE_ERR_BADHEADER;
constexpr int16_t MVERR_DESTCORRUPT = MORVANTE_ERR_DESTCORRUPT;
constexpr int16_t MVERR_NOTADPCM = MORVANTE_ERR_NOTADPCM;
constexpr int16_t MVERR_NOTPCM = MORVANTE_ERR_NOTPCM;
constexpr int16_t MVERR_DEVICEINUSE = MORVANTE_ERR_DEVICEINUSE;
constexpr int16_t MVERR_FORMATNOTPLAYABLE = MORVANTE_ERR_NOTPLAYABLE;
constexpr int16_t MVERR_PLAYFAILED = MORVANTE_ERR_PLAYFAILED;

// Stores an error number and, when given, its text.
void SetError(int16_t iErrorNum, const char *pszText);

void WaveConvFileClose();
// dwFlags as for wioFileOpen.
bool WaveConvFileOpen(const char *lpszFilePath, uint32_t dwFlags = 0);

// Clears the last job's outcome and reason, as every conversion export does
// first.
void ClearLastJob();

// Converts source into lpszOut when its format tag is wTag (otherwise the
// error wrongTag), as in describes the job (its source and destination are
// set here; a null progress hook takes the process-wide one), and stores the
// outcome as this thread's. With fWideInput, an encoding (wTag PCM) takes
// every source and converts what the wider encoder path takes (any rate, the
// extensible header, 24/32-bit and float samples, G.711, IMA ADPCM and block
// ADPCM decoded first), refusing the rest with a reason. Returns the error
// number.
int32_t ConvertSource(const WaveFile &source, const char *lpszOut, uint16_t wTag, int16_t wrongTag,
                      const tWAVECONVIN &in, bool fWideInput);
// The same for a source by its path, opened with dwOpenFlags (WIO_*); a
// source that cannot be opened is error 1, "wioFileOpen failed".
int32_t ConvertPath(const char *lpszIn, const char *lpszOut, uint16_t wTag, int16_t wrongTag,
                    uint32_t dwOpenFlags, const tWAVECONVIN &in, bool fWideInput);
// Runs the job in describes and stores its outcome as this thread's.
bool WaveConvSaveFileAs(const tWAVECONVIN &in, bool fWideInput);

// The progress hook every conversion of the process is given when it
// starts. Null turns it off.
void WaveConvSetProgress(WaveConvProgressProc pfn, void *pUser);

// Copies src into a field of cbDst bytes; false (and the field emptied) when
// it does not fit.
bool CopyField(char *dst, size_t cbDst, const char *src);

// Load-time work; returns 1.
int16_t LibMain(uint16_t hInstance, uint16_t wDataSeg, uint16_t wHeapSize, const char *lpszCmdLine);
