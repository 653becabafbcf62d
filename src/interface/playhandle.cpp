// Playback handles: a file played on the output device while the host runs
// its own loop, and the calls that loop needs.
#include "morvante.h"

#include "interface/errors.h"
#include "interface/handles.h"
#include "interface/wavehandle.h"
#include "platform/msgqueue.h"
#include "platform/reason.h"
#include "platform/waveout.h"
#include "waveio/playback.h"
#include "waveio/wavefile.h"

#include <algorithm>

// Plays parsed wave files while the host keeps its own loop, each handle owning one tWAVEPLAY from
// newPlayback until the close. Start and seek both set the device going, and pause, position and
// levels then work on its play->hwo. dwBaseFrames ties the positions together: a start sets it to
// 0, a seek sets it to the frame it resumes from, and the position call adds the device's own
// count. The message calls at the end wait for and run the messages of that loop.
struct MorvantePlayback {
    tWAVEPLAY *play = nullptr; // never null in an open handle
    // A seek starts the device afresh: its position counts from this frame.
    uint32_t dwBaseFrames = 0;
    // Follows the host's pause and resume calls and may stay true after the sound has ended, so
    // MorvantePlaybackIsPaused tests it together with playing().
    bool fPaused = false;

    const tWAVEIOCB *wio() const { return play->lpwio; }
};

namespace {

int32_t startResult(int32_t r) {
    return publicError(ErrorSource::PlayStart, r);
}

// Frames of one unit of the data (a frame of PCM, a block of ADPCM).
uint32_t framesPerUnit(const tWAVEIOCB *w) {
    if (w->wfx.wFormatTag != WAVE_FORMAT_ADPCM || w->dwSize < WIO_FIXED_SIZE + 20) return 1;
    // The two bytes are read low one first: 0xF4, 0x01 gives 500. A stored 0 becomes 1, because
    // the seek divides by this number.
    return std::max<uint32_t>(uint32_t(w->ab[0] | w->ab[1] << 8), 1);
}

// A null handle counts as not playing, and the two calls that return 1 or 0 rely on this to take
// one.
bool playing(const MorvantePlayback *p) {
    return p && p->play && wioIsPlaying(p->play);
}

// A new handle playing the parsed file; the public error number.
int32_t newPlayback(WaveFileRef file, MorvantePlayback **phPlay) {
    auto *p = new MorvantePlayback;
    p->play = wioPlaybackNew(std::move(file));
    if (!p->play) {
        delete p;
        return MORVANTE_ERR_NOMEM;
    }
    // A handle plays every format a conversion reads, reduced to 16 bits
    // where the device does not take it as it is.
    p->play->fReduce = true;
    *phPlay = p;
    return MORVANTE_ERR_NONE;
}

} // namespace

extern "C" {

MORVANTE_API int32_t MorvantePlaybackOpen(const char *pszPath, MorvantePlayback **phPlay) {
    if (!phPlay) return MORVANTE_ERR_BADPARAM;
    *phPlay = nullptr;
    reasonClear();
    if (!pszPath) return MORVANTE_ERR_BADPARAM;
    try {
        WaveFileRef file;
        const int32_t r = waveFileOpen(pszPath, WIO_OPEN_PLAIN_NOFACT | WIO_REPAIR, &file);
        if (r != WIOERR_NOERROR) return handleOpenResult(r);
        return newPlayback(std::move(file), phPlay);
    } catch (...) {
        return MORVANTE_ERR_NOMEM;
    }
}

MORVANTE_API int32_t MorvantePlaybackOpenWave(const MorvanteWaveFile *hFile,
                                              MorvantePlayback **phPlay) {
    if (!phPlay) return MORVANTE_ERR_BADPARAM;
    *phPlay = nullptr;
    if (!hFile || !hFile->file) return MORVANTE_ERR_BADPARAM;
    try {
        // Passes on a reference to the file already parsed, so nothing is opened or parsed a
        // second time.
        return newPlayback(hFile->file, phPlay);
    } catch (...) {
        return MORVANTE_ERR_NOMEM;
    }
}

MORVANTE_API int32_t MorvantePlaybackGetInfo(const MorvantePlayback *hPlay,
                                             MorvanteWaveInfo *pInfo) {
    if (!hPlay || !hPlay->play) return MORVANTE_ERR_BADPARAM;
    MorvanteWaveInfo r;
    handleWaveInfo(hPlay->wio(), &r);
    size_t n = 0;
    // A playback handle has no item list, so the entries are counted here by the test collectItems
    // uses. Items with ids the table lacks are not counted.
    for (const tINFODATA *d = hPlay->wio()->pInfo->pHead; d; d = d->pnext) {
        size_t cch;
        if (riffINFOFileText(hPlay->wio()->pInfo, d, &cch)) ++n;
    }
    r.nInfoItems = uint32_t(n);
    return handlePutRecord(pInfo, r) ? MORVANTE_ERR_NONE : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API int32_t MorvantePlaybackStart(MorvantePlayback *hPlay) {
    // A handle that is already playing is refused; the host has to stop it or seek.
    if (!hPlay || !hPlay->play || wioIsPlaying(hPlay->play)) return MORVANTE_ERR_BADPARAM;
    reasonClear();
    // The device counts from 0 after a start, so the base left by an earlier seek must go, and
    // with it an old pause.
    hPlay->dwBaseFrames = 0;
    hPlay->fPaused = false;
    try {
        // Neither a window nor a path is given, as the playback already holds its file.
        return startResult(wioPlayWave(0, hPlay->play, nullptr, 0));
    } catch (...) {
        // Out of memory inside the platform layer: nothing may be left playing.
        try {
            wioStopWave(hPlay->play);
        } catch (...) {
        }
        return MORVANTE_ERR_PLAYFAILED;
    }
}

MORVANTE_API int32_t MorvantePlaybackIsPlaying(const MorvantePlayback *hPlay) {
    return playing(hPlay) ? 1 : 0;
}

MORVANTE_API int32_t MorvantePlaybackGetPosition(const MorvantePlayback *hPlay,
                                                 MorvantePlayPosition *pPos) {
    if (!hPlay || !hPlay->play || !pPos || pPos->cbStruct < sizeof(MorvantePlayPosition))
        return MORVANTE_ERR_BADPARAM;
    const tWAVEPLAY *p = hPlay->play;
    uint32_t frames = 0;
    // Without an open device there is no position to ask for, so a handle not yet started answers
    // that it is not playing.
    if (!p->hwo || waveOutGetPosition(p->hwo, &frames) != MMSYSERR_NOERROR)
        return MORVANTE_ERR_NOTPLAYING;
    MorvantePlayPosition r{};
    r.cbStruct = sizeof r;
    // After a seek to frame 88200, a device count of 22050 gives frame 110250, which at 44100 a
    // second is 2500 ms.
    r.dwFrames = hPlay->dwBaseFrames + frames;
    frames = r.dwFrames;
    const uint32_t rate = p->lpwio->wfx.nSamplesPerSec;
    // The product needs 64 bits: in 32 it would wrap after 4294967 frames, about 97 seconds at
    // 44100. A rate of 0 gives 0 ms.
    r.dwMs = rate ? uint32_t(uint64_t(frames) * 1000 / rate) : 0;
    return handlePutRecord(pPos, r) ? MORVANTE_ERR_NONE : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API int32_t MorvantePlaybackPause(MorvantePlayback *hPlay) {
    if (!hPlay || !hPlay->play) return MORVANTE_ERR_BADPARAM;
    // Sound that has run to its end counts as not playing, so a host must expect this answer even
    // right after a successful start.
    if (!playing(hPlay)) return MORVANTE_ERR_NOTPLAYING;
    waveOutPause(hPlay->play->hwo);
    hPlay->fPaused = true;
    return MORVANTE_ERR_NONE;
}

MORVANTE_API int32_t MorvantePlaybackResume(MorvantePlayback *hPlay) {
    if (!hPlay || !hPlay->play) return MORVANTE_ERR_BADPARAM;
    if (!playing(hPlay)) return MORVANTE_ERR_NOTPLAYING;
    waveOutRestart(hPlay->play->hwo);
    hPlay->fPaused = false;
    return MORVANTE_ERR_NONE;
}

MORVANTE_API int32_t MorvantePlaybackIsPaused(const MorvantePlayback *hPlay) {
    return playing(hPlay) && hPlay->fPaused ? 1 : 0;
}

// Moves by stopping the device and starting it again at a whole unit of the data. nMs counts from
// the start of the file or, with MORVANTE_SEEK_CUR, from the frame now reached, and may be
// negative.
MORVANTE_API int32_t MorvantePlaybackSeek(MorvantePlayback *hPlay, int32_t nMs, int32_t iOrigin) {
    if (!hPlay || !hPlay->play) return MORVANTE_ERR_BADPARAM;
    if (iOrigin != MORVANTE_SEEK_SET && iOrigin != MORVANTE_SEEK_CUR) return MORVANTE_ERR_BADPARAM;
    if (!playing(hPlay)) return MORVANTE_ERR_NOTPLAYING;
    tWAVEPLAY *w = hPlay->play;
    const uint32_t rate = w->lpwio->wfx.nSamplesPerSec;
    // A reduced playback counts in the 16-bit frames it feeds.
    const bool reduced = wioPlayReduced(w);
    // The unit size must match what the device is fed: bytes of the reduced format if the playback
    // is reduced, otherwise those of the file. The units per frame below make the same choice.
    const uint32_t unitBytes = reduced ? w->wfxFed.nBlockAlign : w->lpwio->wfx.nBlockAlign;
    // The rate and the unit size are tested for 0 here because the steps below depend on them, the
    // unit size as a divisor.
    if (fSyncDriver || rate == 0 || unitBytes == 0) return MORVANTE_ERR_NOTPLAYABLE;
    reasonClear();
    try {
        // The device stands still while the frame it reached is read, so
        // that what it has played and where the sound goes on meet exactly.
        if (!hPlay->fPaused) waveOutPause(w->hwo);
        int64_t from = 0;
        if (iOrigin == MORVANTE_SEEK_CUR) {
            uint32_t frames = 0;
            waveOutGetPosition(w->hwo, &frames);
            from = int64_t(hPlay->dwBaseFrames) + frames;
        }
        // At 44100 a second, -500 ms is -22050 frames; from frame 10000 that would be -12050, so
        // the target becomes 0. The sum is signed and 64 bits wide to allow this.
        const int64_t target = std::max<int64_t>(0, from + int64_t(nMs) * rate / 1000);
        const uint32_t perUnit = reduced ? 1 : framesPerUnit(w->lpwio);
        const uint64_t units = wioPlayableBytes(w) / unitBytes;
        // Rounds down to a whole unit: with 500 frames a block, frame 44100 falls in block 88, and
        // play resumes at frame 44000. A target past the end is held at the number of whole units.
        const uint64_t unit = std::min<uint64_t>(uint64_t(target) / perUnit, units);
        wioStopWave(w);
        if (w->hwo) return MORVANTE_ERR_PLAYFAILED; // the quit message ended the wait
        // Set only once the device has stopped, so a seek that fails at the stop keeps the old
        // base.
        hPlay->dwBaseFrames = uint32_t(std::min<uint64_t>(unit * perUnit, UINT32_MAX));
        // A seek made during a pause hands the pause on to the new start. The pause made above for
        // reading the position is not noted in fPaused, so it does not carry over.
        return startResult(wioPlayWaveFrom(0, w, uint32_t(unit * unitBytes), hPlay->fPaused));
    } catch (...) {
        try {
            wioStopWave(w);
        } catch (...) {
        }
        return MORVANTE_ERR_PLAYFAILED;
    }
}

MORVANTE_API int32_t MorvantePlaybackGetDamage(const MorvantePlayback *hPlay,
                                               MorvanteDamage *pDamage) {
    if (!hPlay || !hPlay->play) return MORVANTE_ERR_BADPARAM;
    // handlePutRecord tests pDamage, so a null or too small record is refused there.
    return handlePutRecord(pDamage, handleDamage(hPlay->play->damage)) ? MORVANTE_ERR_NONE
                                                                       : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API int32_t MorvantePlaybackGetLevels(const MorvantePlayback *hPlay,
                                               MorvantePlayLevels *pLevels) {
    if (!hPlay || !hPlay->play || !pLevels || pLevels->cbStruct < sizeof(MorvantePlayLevels))
        return MORVANTE_ERR_BADPARAM;
    const tWAVEPLAY *w = hPlay->play;
    WaveOutLevels l{};
    // A twentieth of a second is measured, 2205 frames at 44100. Rates under 20 would give 0, so
    // at least one frame is asked for.
    const uint32_t window = std::max<uint32_t>(1, w->lpwio->wfx.nSamplesPerSec / 20);
    if (!w->hwo || waveOutGetLevels(w->hwo, window, &l) != MMSYSERR_NOERROR)
        return MORVANTE_ERR_NOTPLAYING;
    MorvantePlayLevels r{};
    r.cbStruct = sizeof r;
    r.nChannels = l.nChannels;
    r.nFrames = l.nMeasured;
    // Both slots are copied whatever the number of channels, so a host should go by nChannels in
    // reading them.
    for (int c = 0; c < 2; ++c) {
        r.awPeak[c] = l.awPeak[c];
        r.awRms[c] = l.awRms[c];
    }
    return handlePutRecord(pLevels, r) ? MORVANTE_ERR_NONE : MORVANTE_ERR_BADPARAM;
}

MORVANTE_API int32_t MorvantePlaybackStop(MorvantePlayback *hPlay) {
    if (!hPlay || !hPlay->play) return MORVANTE_ERR_BADPARAM;
    // Stopping a handle that is not playing is no error, and an exception from the stop is not
    // reported either.
    try {
        wioStopWave(hPlay->play);
    } catch (...) {
    }
    return MORVANTE_ERR_NONE;
}

MORVANTE_API void MorvantePlaybackClose(MorvantePlayback *hPlay) {
    if (!hPlay) return;
    try {
        wioPlaybackDelete(hPlay->play);
    } catch (...) {
    }
    // Stands outside the try, so the handle itself is freed even when releasing the playback
    // throws.
    delete hPlay;
}

MORVANTE_API int32_t MorvanteWaitMessages(uint32_t msTimeout, int32_t *pnExitCode) {
    try {
        MSG msg;
        // Case 0 is the quit message with its exit code in wParam, case 1 a message to run; any
        // other result means that none was run.
        switch (MsgWaitMessage(&msg, msTimeout)) {
        case 0:
            if (pnExitCode) *pnExitCode = int32_t(msg.wParam);
            return MORVANTE_QUIT;
        case 1: {
            TranslateMessage(&msg);
            DispatchMessage(&msg);
            const int32_t more = MorvanteDispatchMessages(pnExitCode);
            // The message run above is added to those run after it: three more give 4. The quit
            // value goes through unchanged, since adding 1 would make it another number.
            return more == MORVANTE_QUIT ? MORVANTE_QUIT : more + 1;
        }
        default:
            return 0;
        }
    } catch (...) {
        return 0;
    }
}

MORVANTE_API int32_t MorvanteGetMessageDescriptor(void) {
    try {
        return msgWaitDescriptor();
    } catch (...) {
        return -1;
    }
}

MORVANTE_API void MorvanteShowDeviceErrors(int32_t fShow) {
    // The sense is turned round: 0 asks for quiet, and any other number lets the errors show.
    waveOutQuietDeviceErrors(fShow == 0);
}

} // extern "C"
