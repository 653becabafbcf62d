// Streaming playback: a block's file is reopened and its data streamed to
// the output device through ten buffers. The device hands each buffer back
// with a notification in the calling thread's message queue; dispatching
// that notification refills the buffer from the file, and the last buffer
// to come back closes the device.
#include "waveio/playback.h"

#include "codec/adpcm.h"

#include "platform/debugout.h"
#include "platform/memory.h"
#include "platform/mmio.h"
#include "platform/msgqueue.h"
#include "platform/waveout.h"
#include "waveio/wavesup.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <vector>

// What playback keeps is the calling thread's: a device posts its
// notifications to the thread that opened it, and they are dispatched there,
// so a playback never meets the state of another thread's.
thread_local int16_t fStopping = 0;
thread_local int16_t fSyncDriver = 0;

namespace {

// Blocks with an open device, of every thread, each with its hwo as it was
// when the device opened: a notification names the device, and reaches the
// block whose hwo it is. Device handles are unique across threads and only
// a block's own thread adds or removes it, so the lock guards the list and
// never a block. (Process-wide rather than per thread, so that no thread's
// exit has a list to destroy.)
struct Playing {
    HWAVEOUT hwo;
    tWAVEIOCB *lpwio;
};
std::mutex gPlayingMutex;
std::vector<Playing> gPlaying;
// Blocks whose stop is waiting for the device to close. Waits nest only when
// a dispatched message stops another block, so a few places are plenty.
thread_local std::array<tWAVEIOCB *, 16> gWaiting{};
thread_local size_t gWaitingCount = 0;
// The block wioPlayWave opened itself: nobody else can stop or release it.
thread_local tWAVEIOCB *gOwned = nullptr;

bool isWaiting(const tWAVEIOCB *lpwio) {
    return std::find(gWaiting.begin(), gWaiting.begin() + ptrdiff_t(gWaitingCount), lpwio) !=
           gWaiting.begin() + ptrdiff_t(gWaitingCount);
}

void closeDevice(tWAVEIOCB *lpwio, bool fClearAnyway = false) {
    const bool closed = waveOutClose(lpwio->hwo) == MMSYSERR_NOERROR;
    if (closed || fClearAnyway) {
        lpwio->hwo = 0;
        std::lock_guard lock(gPlayingMutex);
        std::erase_if(gPlaying, [&](const Playing &p) { return p.lpwio == lpwio; });
    }
}

int bufferIndex(const tWAVEIOCB *lpwio, const wavehdr_tag *pWaveHdr) {
    for (int w = 0; w < WIO_BUFFERS; ++w)
        if (pWaveHdr && lpwio->apWaveHdr[w] == pWaveHdr) return w;
    return -1;
}

bool anyInUse(const tWAVEIOCB *lpwio) {
    for (int w = 0; w < WIO_BUFFERS; ++w)
        if (lpwio->apWHUsed[w]) return true;
    return false;
}

// The bytes one buffer holds: dwMs of sound in whole units (a PCM frame, an
// ADPCM block), at least one. The size comes from what the device is fed
// (the rate, the frame or block size and, for ADPCM, the frames a block
// decodes to), never from the header's byte rate, which nothing checks: a
// file that claims 4 GB a second must not have each buffer take gigabytes.
// What one buffer feeds the device is bounded as well, so that a rate no
// device plays cannot ask for more.
uint32_t capacityFor(const tWAVEIOCB *lpwio, uint32_t dwMs) {
    const waveformat_extended_tag &f = lpwio->wfx;
    const uint64_t frames = uint64_t(f.nSamplesPerSec) * dwMs / 1000;
    const uint32_t cbUnit = f.nBlockAlign;
    uint64_t framesPerUnit = 1;
    uint64_t cbFedPerUnit = cbUnit;
    if (f.wFormatTag == WAVE_FORMAT_ADPCM) {
        framesPerUnit = std::max<uint32_t>(
            1, reinterpret_cast<const adpcmwaveformat_tag *>(&f)->wSamplesPerBlock);
        cbFedPerUnit = framesPerUnit * f.nChannels * 2; // decoded to 16 bits
    }
    if (cbUnit == 0 || cbFedPerUnit == 0) return 0;
    const uint64_t most = std::max<uint64_t>(1, WIO_MOST_FED_BYTES / cbFedPerUnit);
    const uint64_t units = std::clamp<uint64_t>(frames / framesPerUnit, 1, most);
    return uint32_t(units * cbUnit);
}

// Lays out one buffer: the header, then the data area.
wavehdr_tag *newBuffer(uint32_t cbData) {
    void *p = GlobalAllocPtr(size_t(cbData) + WIO_ALLOC_EXTRA, false);
    if (!p) return nullptr;
    auto *hdr = static_cast<wavehdr_tag *>(p);
    hdr->lpData = static_cast<char *>(p) + WIO_HEADER_BYTES;
    hdr->dwBufferLength = cbData;
    hdr->dwFlags = 0;
    hdr->dwLoops = 0;
    return hdr;
}

// The data bytes there are to play: what the data chunk claims, or less when
// the file ends first (a cut-off recording plays what it holds).
uint32_t playableBytes(const tWAVEIOCB *lpwio) {
    const int64_t rest = mmioFileSize(lpwio->hmmio) - int64_t(lpwio->dwDataOffset);
    return rest <= 0 ? 0 : uint32_t(std::min<int64_t>(rest, lpwio->dwDataBytes));
}

// Counts the blocks that cannot be decoded in L bytes just read from
// dwOffset bytes into the data (a whole number of blocks from its start),
// each block once however often it is read. The device plays them as
// silence; the host may want to say so.
void noteDamage(tWAVEIOCB *lpwio, const char *p, uint32_t dwOffset, uint32_t L) {
    const uint32_t unit = lpwio->wfx.nBlockAlign;
    if (lpwio->wfx.wFormatTag != WAVE_FORMAT_ADPCM || !unit || !wioFormatRecordComplete(lpwio) ||
        !adpcmIsValidFormat(&lpwio->wfx))
        return;
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(&lpwio->wfx);
    const auto *pb = reinterpret_cast<const uint8_t *>(p);
    for (uint32_t at = 0; at < L; at += unit) {
        if (dwOffset + at < lpwio->dwDamageScanned) continue;
        const uint32_t n = std::min(unit, L - at);
        const int32_t iPair = adpcmBlockBadPair(lpwf, pb + at, n);
        if (iPair >= 0)
            adpcmNoteDamage(&lpwio->damage, lpwf, (dwOffset + at) / unit, adpcmUnitFrames(lpwf, n),
                            iPair);
    }
    lpwio->dwDamageScanned = std::max(lpwio->dwDamageScanned, dwOffset + L);
}

// Fills a buffer with the next L bytes; false when the file gave fewer.
bool fill(tWAVEIOCB *lpwio, wavehdr_tag *hdr) {
    const uint32_t L = std::min(lpwio->dwBytesPerBuffer, lpwio->dwBytesLeft);
    hdr->dwBufferLength = L;
    hdr->dwFlags = 0;
    hdr->dwLoops = 0;
    if (L > uint32_t(INT32_MAX) || mmioRead(lpwio->hmmio, hdr->lpData, int32_t(L)) != int32_t(L))
        return false;
    noteDamage(lpwio, hdr->lpData, playableBytes(lpwio) - lpwio->dwBytesLeft, L);
    lpwio->dwBytesLeft -= L;
    return true;
}

// Prepares and writes a filled buffer; on a failed write it is unprepared
// again, so that no header stays prepared with nothing queued.
bool queue(tWAVEIOCB *lpwio, wavehdr_tag *hdr) {
    if (waveOutPrepareHeader(lpwio->hwo, hdr, sizeof *hdr) != MMSYSERR_NOERROR) return false;
    if (waveOutWrite(lpwio->hwo, hdr, sizeof *hdr) != MMSYSERR_NOERROR) {
        waveOutUnprepareHeader(lpwio->hwo, hdr, sizeof *hdr);
        return false;
    }
    return true;
}

void freeHeaders(tWAVEIOCB *lpwio) {
    dprintf("FreeWaveHeaders!\n");
    for (int w = 0; w < WIO_BUFFERS; ++w) {
        if (lpwio->apWaveHdr[w]) {
            GlobalFreePtr(lpwio->apWaveHdr[w]);
            lpwio->apWaveHdr[w] = nullptr;
        }
        lpwio->apWHUsed[w] = 0;
    }
}

// The device error path: stop, unprepare what is still marked, close.
int32_t deviceError(tWAVEIOCB *lpwio, int32_t result) {
    wioStopWave(lpwio);
    for (int w = 0; w < WIO_BUFFERS; ++w) {
        if (lpwio->apWHUsed[w]) {
            if (lpwio->hwo)
                waveOutUnprepareHeader(lpwio->hwo, lpwio->apWaveHdr[w], WIO_HEADER_BYTES);
            lpwio->apWHUsed[w] = 0;
        }
    }
    if (lpwio->hwo) closeDevice(lpwio);
    return result;
}

int32_t playSync(tWAVEIOCB *lpwio, uint32_t dwOffset) {
    const uint32_t N = capacityFor(lpwio, WIO_SYNC_BUFFER_MS);
    wavehdr_tag *hdr = newBuffer(N);
    if (!hdr) {
        closeDevice(lpwio, true);
        return WIOERR_ERROR;
    }
    int32_t result = WIOERR_NOERROR;
    bool prepared = false;
    const uint32_t L = std::min(N, playableBytes(lpwio) - std::min(dwOffset, playableBytes(lpwio)));
    hdr->dwBufferLength = L;
    if (L > uint32_t(INT32_MAX) || mmioRead(lpwio->hmmio, hdr->lpData, int32_t(L)) != int32_t(L)) {
        result = WIOERR_FILEERROR;
    } else {
        noteDamage(lpwio, hdr->lpData, std::min(dwOffset, playableBytes(lpwio)), L);
        if (waveOutPrepareHeader(lpwio->hwo, hdr, sizeof *hdr) != MMSYSERR_NOERROR) {
            result = WIOERR_ERROR;
        } else {
            prepared = true;
            if (waveOutWrite(lpwio->hwo, hdr, sizeof *hdr) != MMSYSERR_NOERROR)
                result = WIOERR_ERROR;
        }
    }
    if (prepared) waveOutUnprepareHeader(lpwio->hwo, hdr, sizeof *hdr);
    GlobalFreePtr(hdr);
    closeDevice(lpwio, true);
    return result;
}

int32_t playStreaming(tWAVEIOCB *lpwio, uint32_t dwOffset, bool fPaused) {
    if (!AllocWaveHeaders(lpwio)) return deviceError(lpwio, WIOERR_ERROR);
    // With no room in a buffer the data would never get used up: every
    // buffer would come back empty and be queued empty again, for ever.
    if (lpwio->dwBytesPerBuffer == 0 && lpwio->dwDataBytes != 0)
        return deviceError(lpwio, WIOERR_ERROR);
    lpwio->dwBytesLeft = playableBytes(lpwio) - std::min(dwOffset, playableBytes(lpwio));
    waveOutPause(lpwio->hwo);
    for (int w = 0; w < WIO_BUFFERS; ++w) {
        wavehdr_tag *hdr = lpwio->apWaveHdr[w];
        if (!fill(lpwio, hdr)) return deviceError(lpwio, WIOERR_FILEERROR);
        if (!queue(lpwio, hdr)) return deviceError(lpwio, WIOERR_ERROR);
        lpwio->apWHUsed[w] = 1;
        if (lpwio->dwBytesLeft == 0) break;
    }
    if (!fPaused) waveOutRestart(lpwio->hwo);
    fStopping = 0;
    return WIOERR_NOERROR;
}

int32_t startPlayback(HWND hwnd, tWAVEIOCB *lpwio, const char *lpszFilePath, uint32_t dwOffset = 0,
                      bool fPaused = false) {
    if (lpwio->hwo) return WIOERR_ALREADYPLAYING;
    wioStopWave(lpwio);

    // The device reads the whole record; one cut short cannot be handed over.
    if (!wioFormatRecordComplete(lpwio)) return WIOERR_BADFORMAT;
    switch (wioWaveOpen(hwnd, &lpwio->hwo, &lpwio->wfx, 0)) {
    case MMSYSERR_NOERROR:
        try {
            std::lock_guard lock(gPlayingMutex);
            gPlaying.push_back({lpwio->hwo, lpwio});
        } catch (const std::bad_alloc &) {
            // Unrouted notifications would leave the device open for ever.
            closeDevice(lpwio, true);
            return WIOERR_ERROR;
        }
        break;
    case MMSYSERR_ALLOCATED:
        return WIOERR_ALLOCATED;
    case MMSYSERR_NOTSUPPORTED:
    case WAVERR_BADFORMAT:
        return WIOERR_BADFORMAT;
    default:
        return WIOERR_ERROR;
    }

    if (!lpwio->hmmio) {
        lpwio->hmmio =
            lpszFilePath ? mmioOpen(lpszFilePath, nullptr, MMIO_READ | MMIO_ALLOCBUF) : 0;
        if (!lpwio->hmmio) return deviceError(lpwio, WIOERR_FILEERROR);
    }
    // Back to the data chunk's header, and read it again.
    const int64_t pos = int64_t(lpwio->dwDataOffset) - 8;
    if (mmioSeek(lpwio->hmmio, pos, MMIO_SEEK_SET) != pos)
        return deviceError(lpwio, WIOERR_FILEERROR);
    _MMCKINFO ck{};
    if (mmioDescend(lpwio->hmmio, &ck, nullptr, 0) != 0)
        return deviceError(lpwio, WIOERR_FILEERROR);
    if (dwOffset != 0) {
        const int64_t at = int64_t(lpwio->dwDataOffset) + std::min(dwOffset, playableBytes(lpwio));
        if (mmioSeek(lpwio->hmmio, at, MMIO_SEEK_SET) != at)
            return deviceError(lpwio, WIOERR_FILEERROR);
    }

    return fSyncDriver ? playSync(lpwio, dwOffset) : playStreaming(lpwio, dwOffset, fPaused);
}

// Routes a buffer-done notification to the block that plays on its device.
intptr_t onWaveOutDone(const MSG *lpMsg) {
    const auto hwo = HWAVEOUT(lpMsg->wParam);
    auto *hdr = reinterpret_cast<wavehdr_tag *>(lpMsg->lParam);
    tWAVEIOCB *found = nullptr;
    {
        std::lock_guard lock(gPlayingMutex);
        for (const Playing &p : gPlaying) {
            if (p.hwo == hwo) {
                found = p.lpwio;
                break;
            }
        }
    }
    if (!found) return 0;
    // Outside the lock: the handler may close the device and leave the list.
    wioWaveOutDone(found, hdr);
    return 1;
}

const bool gRouted = (msgSetHandler(MM_WOM_DONE, onWaveOutDone), true);

} // namespace

int32_t wioPlayWave(HWND hwnd, tWAVEIOCB *lpwio, const char *lpszFilePath, uint32_t dwFlags) {
    static_cast<void>(gRouted);
    dprintf("wioPlayWave called\n");
    bool owned = false;
    if (!lpwio) {
        // Only one block is ever the library's own.
        wioReleaseOwnedBlock();
        const int32_t result = wioFileOpen(&lpwio, lpszFilePath, dwFlags);
        if (!lpwio) return result;
        owned = true;
        gOwned = lpwio;
    }
    const int32_t result = startPlayback(hwnd, lpwio, lpszFilePath);
    if (owned && !lpwio->hwo) wioReleaseOwnedBlock();
    return result;
}

int32_t wioPlayWaveFrom(HWND hwnd, tWAVEIOCB *lpwio, const char *lpszFilePath, uint32_t dwOffset,
                        bool fPaused) {
    static_cast<void>(gRouted);
    if (!lpwio) return WIOERR_ERROR;
    return startPlayback(hwnd, lpwio, lpszFilePath, dwOffset, fPaused);
}

uint32_t wioPlayableBytes(const tWAVEIOCB *lpwio) {
    return playableBytes(lpwio);
}

void wioWaveOutDone(tWAVEIOCB *lpwio, wavehdr_tag *pWaveHdr) {
    const int w = bufferIndex(lpwio, pWaveHdr);
    if (w < 0) return;
    if (lpwio->hwo) {
        waveOutUnprepareHeader(lpwio->hwo, pWaveHdr, WIO_HEADER_BYTES);
        lpwio->apWHUsed[w] = 0;
    }
    if (lpwio->dwBytesLeft != 0 && !fStopping) {
        if (fill(lpwio, pWaveHdr) && queue(lpwio, pWaveHdr)) {
            lpwio->apWHUsed[w] = 1;
            return;
        }
        // The rest is not played: refilling the other buffers would leave a
        // gap where this one's data was, or go on from the middle of a short
        // read.
        lpwio->dwBytesLeft = 0;
    }
    if (anyInUse(lpwio)) return;
    if (lpwio->hwo) closeDevice(lpwio);
    // The library's own block is done with once its device is closed, unless
    // a stop is waiting on it (its caller releases it then).
    if (lpwio == gOwned && !lpwio->hwo && !isWaiting(lpwio)) wioReleaseOwnedBlock();
}

void wioStopWave(tWAVEIOCB *lpwio) {
    if (!lpwio) return;
    if (lpwio->hwo) {
        waveOutReset(lpwio->hwo);
        fStopping = 1;
    }
    if (lpwio->hwo && !anyInUse(lpwio)) closeDevice(lpwio);
    const bool tracked = gWaitingCount < gWaiting.size();
    if (tracked) gWaiting[gWaitingCount++] = lpwio;
    MSG msg;
    while (lpwio->hwo) {
        if (!GetMessage(&msg)) {
            // The caller's own loop must still see the quit message.
            PostQuitMessage(int32_t(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    if (tracked) --gWaitingCount;
}

uint16_t wioIsPlaying(const tWAVEIOCB *lpwio) {
    return lpwio && lpwio->hwo ? 1 : 0;
}

uint16_t wioWaveOpen(HWND hwnd, HWAVEOUT *lphwave, const waveformat_extended_tag *lpwfx,
                     uint16_t fInput) {
    if (!lphwave || !lpwfx) return MMSYSERR_ERROR;
    *lphwave = 0;
    fSyncDriver = 0;
    auto open = [&](uint32_t dwFlags) {
        return fInput ? waveInOpen(lphwave, WAVE_MAPPER, lpwfx, hwnd, 0, dwFlags)
                      : waveOutOpen(lphwave, WAVE_MAPPER, lpwfx, hwnd, 0, dwFlags);
    };
    uint16_t result = open(CALLBACK_WINDOW);
    if (result == WAVERR_SYNC) {
        result = open(CALLBACK_WINDOW | WAVE_ALLOWSYNC);
        if (result == MMSYSERR_NOERROR) fSyncDriver = 1;
    }
    return result;
}

uint16_t AllocWaveHeaders(tWAVEIOCB *lpwio) {
    if (lpwio->apWaveHdr[0]) {
        std::fill(std::begin(lpwio->apWHUsed), std::end(lpwio->apWHUsed), 0);
        return 1;
    }
    dprintf("AllocWaveHeaders: allocating %u buffers\n", unsigned(WIO_BUFFERS));
    const uint32_t N = capacityFor(lpwio, WIO_BUFFER_MS);
    lpwio->dwBytesPerBuffer = N;
    for (int w = 0; w < WIO_BUFFERS; ++w) {
        wavehdr_tag *hdr = newBuffer(N);
        if (!hdr) {
            freeHeaders(lpwio);
            return 0;
        }
        lpwio->apWaveHdr[w] = hdr;
        lpwio->apWHUsed[w] = 0;
    }
    return 1;
}

uint16_t FreeWaveHeaders(tWAVEIOCB *lpwio) {
    if (!lpwio) {
        dprintf("FreeWaveHeaders!\n");
        return 1;
    }
    // Still open only after a stop whose wait the quit message ended: the
    // buffers came back or are about to, and the device must let go of them
    // before they are released.
    if (lpwio->hwo) {
        waveOutReset(lpwio->hwo);
        for (int w = 0; w < WIO_BUFFERS; ++w) {
            if (lpwio->apWaveHdr[w])
                waveOutUnprepareHeader(lpwio->hwo, lpwio->apWaveHdr[w], WIO_HEADER_BYTES);
            lpwio->apWHUsed[w] = 0;
        }
        closeDevice(lpwio, true);
    }
    freeHeaders(lpwio);
    return 1;
}

void wioReleaseOwnedBlock() {
    if (!gOwned || isWaiting(gOwned)) return;
    tWAVEIOCB *lpwio = gOwned;
    gOwned = nullptr;
    wioFileClose(&lpwio, 0);
}
