// The library's state: the current source file that every working export
// opens and closes again, and the last error number with its text. Each
// calling thread has its own, as it has its own errno, so that exports
// called from several threads at once never see each other's files.
#pragma once

#include "convert/waveconv.h"
#include "morvante.h"
#include "platform/types.h"
#include "platform/waveformat.h"
#include "waveio/waveio.h"

#include <cstdint>

// Room for any path the operating system accepts (its limit, terminator
// included); a longer path is refused before anything is copied.
constexpr size_t MORVANTE_PATH_MAX = 4096;

extern thread_local tWAVEIOCB *glpwio;
extern thread_local waveformat_extended_tag *glpwfx;
extern thread_local char gszWaveFilePath[MORVANTE_PATH_MAX];
extern thread_local char gszWaveFormat[32];
extern thread_local char gszSaveFilePath[MORVANTE_PATH_MAX];
extern thread_local int16_t giDecodeBits;
extern thread_local HWND ghwnd;
extern thread_local int16_t giErrorNum;
extern thread_local char gszErrorText[80];

// The short source (tSHORTSOURCE) as the last successful conversion of this
// thread found it. Cleared when a conversion export starts.
extern thread_local tSHORTSOURCE tShortSource;
// The chunks the last successful conversion of this thread did not carry.
// Cleared when a conversion export starts.
extern thread_local tLEFTOUT tLeftOut;
// The damaged blocks the last conversion of this thread met. Cleared when a
// conversion export starts.
extern thread_local tADPCMDAMAGE tDamage;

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

// What both conversion exports do, with options: make lpszIn the current
// file (opened with dwOpenFlags), convert it into lpszOut when its format
// tag is wTag (otherwise the error wrongTag), close it, and return the
// error number. A null pfnProgress takes the process-wide hook. With
// fWideInput, an encoding (wTag PCM) takes every source that is not ADPCM and
// converts what the wider encoder path takes (any rate, the extensible
// header, 24/32-bit and float samples), refusing the rest with a reason.
int32_t ConvertCurrentFile(HWND hwnd, const char *lpszIn, const char *lpszOut, uint16_t wTag,
                           int16_t wrongTag, uint32_t dwOpenFlags, const tWAVECONVOPT &opt,
                           WaveConvProgressProc pfnProgress, void *pProgressUser,
                           bool fWideInput = false);

// Converts the current source file into gszSaveFilePath with giDecodeBits,
// and stores the outcome as this thread's error and short source. dwStopGen
// is the stop generation when the conversion began: a later stop request
// ends it.
bool WaveConvSaveFileAs(uint32_t dwStopGen = WaveConvStopGeneration(), const tWAVECONVOPT &opt = {},
                        WaveConvProgressProc pfnProgress = nullptr, void *pProgressUser = nullptr,
                        bool fWideInput = false);

// The progress hook every conversion of the process is given when it
// starts. Null turns it off.
void WaveConvSetProgress(WaveConvProgressProc pfn, void *pUser);

// Copies src into a field of cbDst bytes; false (and the field emptied) when
// it does not fit.
bool CopyField(char *dst, size_t cbDst, const char *src);

// Load-time work; returns 1.
int16_t LibMain(uint16_t hInstance, uint16_t wDataSeg, uint16_t wHeapSize, const char *lpszCmdLine);
