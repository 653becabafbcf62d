// The library's state: the current source file that every working export
// opens and closes again, and the last error number with its text. Each
// calling thread has its own, as it has its own errno, so that exports
// called from several threads at once never see each other's files.
#pragma once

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

// A source that held less sample data than its data chunk claimed, as the
// last successful conversion of this thread found it; both 0 when it held
// all. Cleared when a conversion export starts.
struct tSHORTSOURCE {
    uint32_t dwClaimed; // bytes the data chunk claimed
    uint32_t dwHeld;    // bytes the file held, all of them converted
};
extern thread_local tSHORTSOURCE tShortSource;

extern const char gszNone[];
extern const char gszUnknown[];

// The error numbers the exports return.
constexpr int16_t MVERR_NONE = 0;
constexpr int16_t MVERR_OPENFAILED = 1;
constexpr int16_t MVERR_BADSOURCE = 2;
constexpr int16_t MVERR_NOHEADERMEM = 3;
constexpr int16_t MVERR_BADHEADER = 4;
constexpr int16_t MVERR_DESTCORRUPT = 5;
constexpr int16_t MVERR_NOTADPCM = 9;
constexpr int16_t MVERR_NOTPCM = 10;
constexpr int16_t MVERR_DEVICEINUSE = 20;
constexpr int16_t MVERR_FORMATNOTPLAYABLE = 21;
constexpr int16_t MVERR_PLAYFAILED = 22;

// Stores an error number and, when given, its text.
void SetError(int16_t iErrorNum, const char *pszText);

void WaveConvFileClose();
bool WaveConvFileOpen(const char *lpszFilePath);

// Copies src into a field of cbDst bytes; false (and the field emptied) when
// it does not fit.
bool CopyField(char *dst, size_t cbDst, const char *src);

// Load-time work; returns 1.
int16_t LibMain(uint16_t hInstance, uint16_t wDataSeg, uint16_t wHeapSize, const char *lpszCmdLine);
