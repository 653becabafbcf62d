// Playback handles: a file played on the output device while the host runs
// its own loop, and the calls that loop needs.
#include "morvante.h"

#include "interface/handles.h"
#include "platform/msgqueue.h"
#include "platform/reason.h"
#include "platform/waveout.h"
#include "waveio/playback.h"
#include "waveio/waveio.h"

#include <string>

struct MorvantePlayback {
    tWAVEIOCB *wio = nullptr;
    std::string path; // the file is opened again for the sound data
};

extern "C" {

MORVANTE_API int32_t MorvantePlaybackOpen(const char *pszPath, MorvantePlayback **phPlay) {
    if (!phPlay) return MORVANTE_ERR_BADPARAM;
    *phPlay = nullptr;
    MorvantePlayback *p = nullptr;
    try {
        p = new MorvantePlayback;
        const int32_t r = handleOpen(pszPath, &p->wio);
        if (r != MORVANTE_ERR_NONE) {
            delete p;
            return r;
        }
        p->path = pszPath;
        *phPlay = p;
        return MORVANTE_ERR_NONE;
    } catch (...) {
        if (p && p->wio) wioFileClose(&p->wio, 0);
        delete p;
        return MORVANTE_ERR_NOMEM;
    }
}

MORVANTE_API int32_t MorvantePlaybackGetInfo(const MorvantePlayback *hPlay,
                                             MorvanteWaveInfo *pInfo) {
    if (!hPlay || !hPlay->wio) return MORVANTE_ERR_BADPARAM;
    MorvanteWaveInfo r;
    handleWaveInfo(hPlay->wio, &r);
    size_t n = 0;
    for (const tINFODATA *d = hPlay->wio->pInfo->pHead; d; d = d->pnext) {
        size_t cch;
        if (riffINFOFileText(hPlay->wio->pInfo, d, &cch)) ++n;
    }
    r.nInfoItems = uint32_t(n);
    return handlePutRecord(pInfo, r) ? MORVANTE_ERR_NONE : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API int32_t MorvantePlaybackStart(MorvantePlayback *hPlay) {
    if (!hPlay || !hPlay->wio || wioIsPlaying(hPlay->wio)) return MORVANTE_ERR_BADPARAM;
    reasonClear();
    try {
        switch (wioPlayWave(0, hPlay->wio, hPlay->path.c_str(), 0)) {
        case WIOERR_NOERROR:
            return MORVANTE_ERR_NONE;
        case WIOERR_ALLOCATED:
            return MORVANTE_ERR_DEVICEINUSE;
        case WIOERR_BADFORMAT:
            return MORVANTE_ERR_NOTPLAYABLE;
        case WIOERR_FILEERROR:
            return MORVANTE_ERR_PLAYREAD;
        default:
            return MORVANTE_ERR_PLAYFAILED;
        }
    } catch (...) {
        // Out of memory inside the platform layer: nothing may be left playing.
        try {
            wioStopWave(hPlay->wio);
        } catch (...) {
        }
        return MORVANTE_ERR_PLAYFAILED;
    }
}

MORVANTE_API int32_t MorvantePlaybackIsPlaying(const MorvantePlayback *hPlay) {
    return hPlay && wioIsPlaying(hPlay->wio) ? 1 : 0;
}

MORVANTE_API int32_t MorvantePlaybackGetPosition(const MorvantePlayback *hPlay,
                                                 MorvantePlayPosition *pPos) {
    if (!hPlay || !hPlay->wio || !pPos || pPos->cbStruct < sizeof(MorvantePlayPosition))
        return MORVANTE_ERR_BADPARAM;
    const tWAVEIOCB *w = hPlay->wio;
    uint32_t frames = 0;
    if (!w->hwo || waveOutGetPosition(w->hwo, &frames) != MMSYSERR_NOERROR)
        return MORVANTE_ERR_NOTPLAYING;
    MorvantePlayPosition r{};
    r.cbStruct = sizeof r;
    r.dwFrames = frames;
    const uint32_t rate = w->wfx.nSamplesPerSec;
    r.dwMs = rate ? uint32_t(uint64_t(frames) * 1000 / rate) : 0;
    return handlePutRecord(pPos, r) ? MORVANTE_ERR_NONE : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API int32_t MorvantePlaybackStop(MorvantePlayback *hPlay) {
    if (!hPlay || !hPlay->wio) return MORVANTE_ERR_BADPARAM;
    try {
        wioStopWave(hPlay->wio);
    } catch (...) {
    }
    return MORVANTE_ERR_NONE;
}

MORVANTE_API void MorvantePlaybackClose(MorvantePlayback *hPlay) {
    if (!hPlay) return;
    try {
        if (hPlay->wio) wioFileClose(&hPlay->wio, 0);
    } catch (...) {
    }
    delete hPlay;
}

MORVANTE_API int32_t MorvanteWaitMessages(uint32_t msTimeout, int32_t *pnExitCode) {
    try {
        MSG msg;
        switch (MsgWaitMessage(&msg, msTimeout)) {
        case 0:
            if (pnExitCode) *pnExitCode = int32_t(msg.wParam);
            return MORVANTE_QUIT;
        case 1: {
            TranslateMessage(&msg);
            DispatchMessage(&msg);
            const int32_t more = MorvanteDispatchMessages(pnExitCode);
            return more == MORVANTE_QUIT ? MORVANTE_QUIT : more + 1;
        }
        default:
            return 0;
        }
    } catch (...) {
        return 0;
    }
}

MORVANTE_API void MorvanteShowDeviceErrors(int32_t fShow) {
    waveOutQuietDeviceErrors(fShow == 0);
}

} // extern "C"
