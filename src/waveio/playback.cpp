// Streaming playback: a parsed file's data, read through the file's own
// source, streamed to the output device through ten buffers. The device
// hands each buffer back with a notification in the calling thread's message
// queue; dispatching that notification refills the buffer from the source,
// and the last buffer to come back closes the device.
#include "waveio/playback.h"

#include "codec/adpcm.h"

#include "platform/debugout.h"
#include "platform/memory.h"
#include "platform/mmio.h"
#include "platform/msgqueue.h"
#include "platform/reason.h"
#include "platform/waveout.h"
#include "waveio/wavesup.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

// What playback keeps is the calling thread's: a device posts its
// notifications to the thread that opened it, and they are dispatched there,
// so a playback never meets the state of another thread's.
thread_local int16_t fStopping = 0;
thread_local int16_t fSyncDriver = 0;

namespace {

// Playbacks with an open device, of every thread, each with its hwo as it
// was when the device opened: a notification names the device, and reaches
// the playback whose hwo it is. Device handles are unique across threads and
// only a playback's own thread adds or removes it, so the lock guards the
// list and never a playback. (Process-wide rather than per thread, so that
// no thread's exit has a list to destroy.)
struct Playing {
    HWAVEOUT hwo;
    tWAVEPLAY *lpwp;
};
std::mutex gPlayingMutex;
std::vector<Playing> gPlaying;
// Playbacks whose stop is waiting for the device to close. Waits nest only
// when a dispatched message stops another playback, so a few places are
// plenty.
thread_local std::array<tWAVEPLAY *, 16> gWaiting{};
thread_local size_t gWaitingCount = 0;
// The playback wioPlayWave opened itself: nobody else can stop or release it.
thread_local tWAVEPLAY *gOwned = nullptr;

bool isWaiting(const tWAVEPLAY *lpwp) {
    return std::find(gWaiting.begin(), gWaiting.begin() + ptrdiff_t(gWaitingCount), lpwp) !=
           gWaiting.begin() + ptrdiff_t(gWaitingCount);
}

void closeDevice(tWAVEPLAY *lpwp, bool fClearAnyway = false) {
    const bool closed = waveOutClose(lpwp->hwo) == MMSYSERR_NOERROR;
    if (closed || fClearAnyway) {
        lpwp->hwo = 0;
        std::lock_guard lock(gPlayingMutex);
        std::erase_if(gPlaying, [&](const Playing &p) { return p.lpwp == lpwp; });
    }
}

int bufferIndex(const tWAVEPLAY *lpwp, const wavehdr_tag *pWaveHdr) {
    for (int w = 0; w < WIO_BUFFERS; ++w)
        if (pWaveHdr && lpwp->apWaveHdr[w] == pWaveHdr) return w;
    return -1;
}

bool anyQueued(const tWAVEPLAY *lpwp) {
    return std::find(std::begin(lpwp->afQueued), std::end(lpwp->afQueued), true) !=
           std::end(lpwp->afQueued);
}

// The bytes one buffer holds: dwMs of sound in whole units (a PCM frame, an
// ADPCM block), at least one. The size comes from what the device is fed
// (the rate, the frame or block size and, for ADPCM, the frames a block
// decodes to), never from the header's byte rate, which nothing checks: a
// file that claims 4 GB a second must not have each buffer take gigabytes.
// What one buffer feeds the device is bounded as well, so that a rate no
// device plays cannot ask for more.
uint32_t capacityFor(const tWAVEPLAY *lpwp, uint32_t dwMs) {
    const waveformat_extended_tag &f = lpwp->reader ? lpwp->wfxFed : lpwp->lpwio->wfx;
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
// the source ends first (a cut-off recording plays what it holds).
uint32_t playableBytes(const tWAVEPLAY *lpwp) {
    if (lpwp->reader) {
        // The 16-bit frames the reader gives, as many as 32 bits count.
        const uint64_t frame = lpwp->wfxFed.nBlockAlign;
        return uint32_t(std::min<uint64_t>(lpwp->reader->frames(), UINT32_MAX / frame) * frame);
    }
    const int64_t size = lpwp->hmmio ? mmioFileSize(lpwp->hmmio) : lpwp->file->source->size();
    const int64_t rest = size - int64_t(lpwp->lpwio->dwDataOffset);
    return rest <= 0 ? 0 : uint32_t(std::min<int64_t>(rest, lpwp->lpwio->dwDataBytes));
}

// The frames that play from dwOffset bytes into the data (a whole number of
// blocks), or UINT32_MAX for all the data holds. An ADPCM encoder fills the
// last block up to its full size, and the "fact" count says where the sound
// ends: the padding is not sound and is not played. Without a count (or
// with 0, which no encoder writes for sound it kept) the blocks play whole,
// as a conversion decodes them.
uint32_t framesToPlay(const tWAVEPLAY *lpwp, uint32_t dwOffset) {
    const tWAVEIOCB *w = lpwp->lpwio;
    if (w->wfx.wFormatTag != WAVE_FORMAT_ADPCM || w->fNoFact || w->dwDataSamples == 0 ||
        !w->wfx.nBlockAlign)
        return UINT32_MAX;
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(&w->wfx);
    const uint64_t start = uint64_t(dwOffset / w->wfx.nBlockAlign) * lpwf->wSamplesPerBlock;
    return start >= w->dwDataSamples ? 0 : uint32_t(w->dwDataSamples - start);
}

// Counts the blocks that cannot be decoded in L bytes just read from
// dwOffset bytes into the data (a whole number of blocks from its start),
// each block once however often it is read. The device plays them as
// silence; the host may want to say so.
void noteDamage(tWAVEPLAY *lpwp, const char *p, uint32_t dwOffset, uint32_t L) {
    const tWAVEIOCB *lpwio = lpwp->lpwio;
    const uint32_t unit = lpwio->wfx.nBlockAlign;
    if (lpwio->wfx.wFormatTag != WAVE_FORMAT_ADPCM || !unit || !wioFormatRecordComplete(lpwio) ||
        !adpcmIsValidFormat(&lpwio->wfx))
        return;
    const auto *lpwf = reinterpret_cast<const adpcmwaveformat_tag *>(&lpwio->wfx);
    const auto *pb = reinterpret_cast<const uint8_t *>(p);
    for (uint32_t at = 0; at < L; at += unit) {
        if (dwOffset + at < lpwp->dwDamageScanned) continue;
        const uint32_t n = std::min(unit, L - at);
        const int32_t iPair = adpcmBlockBadPair(lpwf, pb + at, n);
        if (iPair >= 0)
            adpcmNoteDamage(&lpwp->damage, lpwf, (dwOffset + at) / unit, adpcmUnitFrames(lpwf, n),
                            iPair);
    }
    lpwp->dwDamageScanned = std::max(lpwp->dwDamageScanned, dwOffset + L);
}

// Reads the next L bytes of the sound into p: the file's own, or the 16-bit
// frames the reader reduces them to; false when fewer came.
bool readSound(tWAVEPLAY *lpwp, char *p, uint32_t L) {
    if (lpwp->reader) {
        const uint32_t n = L / lpwp->wfxFed.nBlockAlign;
        int err = 0;
        return lpwp->reader->read(reinterpret_cast<int16_t *>(p), n, &err) == int64_t(n);
    }
    return L <= uint32_t(INT32_MAX) && mmioRead(lpwp->hmmio, p, int32_t(L)) == int32_t(L);
}

// Fills a buffer with the next L bytes; false when the source gave fewer.
bool fill(tWAVEPLAY *lpwp, wavehdr_tag *hdr) {
    const uint32_t L = std::min(lpwp->dwBytesPerBuffer, lpwp->dwBytesLeft);
    hdr->dwBufferLength = L;
    hdr->dwFlags = 0;
    hdr->dwLoops = 0;
    if (!readSound(lpwp, hdr->lpData, L)) return false;
    noteDamage(lpwp, hdr->lpData, playableBytes(lpwp) - lpwp->dwBytesLeft, L);
    lpwp->dwBytesLeft -= L;
    return true;
}

// Prepares and writes a filled buffer; on a failed write it is unprepared
// again, so that no header stays prepared with nothing queued.
bool queue(tWAVEPLAY *lpwp, wavehdr_tag *hdr) {
    if (waveOutPrepareHeader(lpwp->hwo, hdr, sizeof *hdr) != MMSYSERR_NOERROR) return false;
    if (waveOutWrite(lpwp->hwo, hdr, sizeof *hdr) != MMSYSERR_NOERROR) {
        waveOutUnprepareHeader(lpwp->hwo, hdr, sizeof *hdr);
        return false;
    }
    return true;
}

// Releases the buffers. Still open only after a stop whose wait the quit
// message ended: the buffers came back or are about to, and the device must
// let go of them before they are released.
void releaseBuffers(tWAVEPLAY *lpwp) {
    if (lpwp->hwo) {
        waveOutReset(lpwp->hwo);
        for (int w = 0; w < WIO_BUFFERS; ++w) {
            if (lpwp->apWaveHdr[w])
                waveOutUnprepareHeader(lpwp->hwo, lpwp->apWaveHdr[w], WIO_HEADER_BYTES);
            lpwp->afQueued[w] = false;
        }
        closeDevice(lpwp, true);
    }
    for (int w = 0; w < WIO_BUFFERS; ++w) {
        if (lpwp->apWaveHdr[w]) {
            GlobalFreePtr(lpwp->apWaveHdr[w]);
            lpwp->apWaveHdr[w] = nullptr;
        }
        lpwp->afQueued[w] = false;
    }
}

// The device error path: stop, unprepare what is still marked, close.
int32_t deviceError(tWAVEPLAY *lpwp, int32_t result) {
    wioStopWave(lpwp);
    for (int w = 0; w < WIO_BUFFERS; ++w) {
        if (lpwp->afQueued[w]) {
            if (lpwp->hwo) waveOutUnprepareHeader(lpwp->hwo, lpwp->apWaveHdr[w], WIO_HEADER_BYTES);
            lpwp->afQueued[w] = false;
        }
    }
    if (lpwp->hwo) closeDevice(lpwp);
    return result;
}

int32_t playSync(tWAVEPLAY *lpwp, uint32_t dwOffset) {
    const uint32_t N = capacityFor(lpwp, WIO_SYNC_BUFFER_MS);
    wavehdr_tag *hdr = newBuffer(N);
    if (!hdr) {
        closeDevice(lpwp, true);
        return WIOERR_ERROR;
    }
    int32_t result = WIOERR_NOERROR;
    bool prepared = false;
    const uint32_t from = std::min(dwOffset, playableBytes(lpwp));
    const uint32_t L = std::min(N, playableBytes(lpwp) - from);
    hdr->dwBufferLength = L;
    if (!readSound(lpwp, hdr->lpData, L)) {
        result = WIOERR_FILEERROR;
    } else {
        noteDamage(lpwp, hdr->lpData, from, L);
        if (waveOutPrepareHeader(lpwp->hwo, hdr, sizeof *hdr) != MMSYSERR_NOERROR) {
            result = WIOERR_ERROR;
        } else {
            prepared = true;
            if (waveOutWrite(lpwp->hwo, hdr, sizeof *hdr) != MMSYSERR_NOERROR)
                result = WIOERR_ERROR;
        }
    }
    if (prepared) waveOutUnprepareHeader(lpwp->hwo, hdr, sizeof *hdr);
    GlobalFreePtr(hdr);
    closeDevice(lpwp, true);
    return result;
}

int32_t playStreaming(tWAVEPLAY *lpwp, uint32_t dwOffset, bool fPaused) {
    if (!AllocWaveHeaders(lpwp)) return deviceError(lpwp, WIOERR_ERROR);
    // With no room in a buffer the data would never get used up: every
    // buffer would come back empty and be queued empty again, for ever.
    if (lpwp->dwBytesPerBuffer == 0 && lpwp->lpwio->dwDataBytes != 0)
        return deviceError(lpwp, WIOERR_ERROR);
    lpwp->dwBytesLeft = playableBytes(lpwp) - std::min(dwOffset, playableBytes(lpwp));
    waveOutPause(lpwp->hwo);
    for (int w = 0; w < WIO_BUFFERS; ++w) {
        wavehdr_tag *hdr = lpwp->apWaveHdr[w];
        if (!fill(lpwp, hdr)) return deviceError(lpwp, WIOERR_FILEERROR);
        if (!queue(lpwp, hdr)) return deviceError(lpwp, WIOERR_ERROR);
        lpwp->afQueued[w] = true;
        // The sound starts as soon as the device holds some: the other
        // buffers are read and queued while the first one plays, which
        // takes far less than its 400 ms.
        if (w == 0 && !fPaused) waveOutRestart(lpwp->hwo);
        if (lpwp->dwBytesLeft == 0) break;
    }
    fStopping = 0;
    return WIOERR_NOERROR;
}

// Whether the device takes the file's format as it is: PCM of 8 or 16 bits
// in one or two channels, and ADPCM, which its mapper decodes.
bool takenAsItIs(const tWAVEIOCB *lpwio) {
    const waveformat_extended_tag &f = lpwio->wfx;
    if (f.wFormatTag == WAVE_FORMAT_ADPCM) return true;
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
           (f.nChannels == 1 || f.nChannels == 2) &&
           f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
}

// Sets up the reduced reading of a format the device does not take: the
// sample reader, and 16-bit PCM of the file's rate and channels for the
// device. WIOERR_BADFORMAT with the reason set when the reader cannot read
// the format or the device could not play its channels.
int32_t prepareReduced(tWAVEPLAY *lpwp) {
    std::unique_ptr<SampleReader> r;
    const int e = SampleReader::create(lpwp->file, &r);
    if (e == SREAD_NOMEM) return WIOERR_NOMEM;
    if (e != SREAD_OK) return WIOERR_BADFORMAT;
    const uint32_t nChannels = r->channels();
    if (nChannels != 1 && nChannels != 2) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "%u channels; the sound output plays 1 or 2 (mix down first, e.g. sox "
                      "in.wav -c 2 out.wav)",
                      unsigned(nChannels));
        reasonSet(text);
        return WIOERR_BADFORMAT;
    }
    waveformat_extended_tag &f = lpwp->wfxFed;
    f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = uint16_t(nChannels);
    f.nSamplesPerSec = lpwp->lpwio->wfx.nSamplesPerSec;
    f.wBitsPerSample = 16;
    f.nBlockAlign = uint16_t(2 * nChannels);
    f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
    lpwp->reader = std::move(r);
    return WIOERR_NOERROR;
}

int32_t startPlayback(HWND hwnd, tWAVEPLAY *lpwp, uint32_t dwOffset = 0, bool fPaused = false) {
    if (lpwp->hwo) return WIOERR_ALREADYPLAYING;
    wioStopWave(lpwp);

    const tWAVEIOCB *lpwio = lpwp->lpwio;
    const waveformat_extended_tag *lpwfx = &lpwio->wfx;
    if (lpwp->fReduce && !takenAsItIs(lpwio)) {
        if (!lpwp->reader)
            if (const int32_t r = prepareReduced(lpwp); r != WIOERR_NOERROR) return r;
        lpwfx = &lpwp->wfxFed;
    } else if (!wioFormatRecordComplete(lpwio)) {
        // The device reads the whole record; one cut short cannot be handed over.
        return WIOERR_BADFORMAT;
    }
    switch (wioWaveOpen(hwnd, &lpwp->hwo, lpwfx, 0)) {
    case MMSYSERR_NOERROR:
        try {
            std::lock_guard lock(gPlayingMutex);
            gPlaying.push_back({lpwp->hwo, lpwp});
        } catch (const std::bad_alloc &) {
            // Unrouted notifications would leave the device open for ever.
            closeDevice(lpwp, true);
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

    // The reader finds the data itself, from the frame the offset names.
    if (lpwp->reader) {
        const uint64_t frame = std::min(dwOffset, playableBytes(lpwp)) / lpwp->wfxFed.nBlockAlign;
        if (lpwp->reader->seek(frame) != SREAD_OK) return deviceError(lpwp, WIOERR_FILEERROR);
        return fSyncDriver ? playSync(lpwp, dwOffset) : playStreaming(lpwp, dwOffset, fPaused);
    }
    // The data is read through the parsed file's own source: a handle of
    // the playback's own, kept for its later starts.
    if (!lpwp->hmmio) {
        lpwp->hmmio = lpwp->file->openHandle();
        if (!lpwp->hmmio) return deviceError(lpwp, WIOERR_FILEERROR);
    }
    // Back to the data chunk's header, and read it again.
    const int64_t pos = int64_t(lpwio->dwDataOffset) - 8;
    if (mmioSeek(lpwp->hmmio, pos, MMIO_SEEK_SET) != pos)
        return deviceError(lpwp, WIOERR_FILEERROR);
    MMCKINFO ck{};
    if (mmioDescend(lpwp->hmmio, &ck, nullptr, 0) != 0) return deviceError(lpwp, WIOERR_FILEERROR);
    if (dwOffset != 0) {
        const int64_t at = int64_t(lpwio->dwDataOffset) + std::min(dwOffset, playableBytes(lpwp));
        if (mmioSeek(lpwp->hmmio, at, MMIO_SEEK_SET) != at)
            return deviceError(lpwp, WIOERR_FILEERROR);
    }
    if (const uint32_t frames = framesToPlay(lpwp, dwOffset); frames != UINT32_MAX)
        waveOutLimitFrames(lpwp->hwo, frames);

    return fSyncDriver ? playSync(lpwp, dwOffset) : playStreaming(lpwp, dwOffset, fPaused);
}

// Routes a buffer-done notification to the playback on its device.
intptr_t onWaveOutDone(const MSG *lpMsg) {
    const auto hwo = HWAVEOUT(lpMsg->wParam);
    auto *hdr = reinterpret_cast<wavehdr_tag *>(lpMsg->lParam);
    tWAVEPLAY *found = nullptr;
    {
        std::lock_guard lock(gPlayingMutex);
        for (const Playing &p : gPlaying) {
            if (p.hwo == hwo) {
                found = p.lpwp;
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

tWAVEPLAY *wioPlaybackNew(WaveFileRef file) {
    if (!file || !file->lpwio) return nullptr;
    return new (std::nothrow) tWAVEPLAY(std::move(file));
}

void wioPlaybackDelete(tWAVEPLAY *lpwp) {
    if (!lpwp) return;
    wioStopWave(lpwp);
    if (lpwp->hmmio) {
        mmioClose(lpwp->hmmio, 0);
        lpwp->hmmio = 0;
    }
    releaseBuffers(lpwp);
    delete lpwp;
}

int32_t wioPlayWave(HWND hwnd, tWAVEPLAY *lpwp, const char *lpszFilePath, uint32_t dwFlags) {
    static_cast<void>(gRouted);
    dprintf("wioPlayWave called\n");
    bool owned = false;
    if (!lpwp) {
        // Only one playback is ever the library's own.
        wioReleaseOwnedPlayback();
        WaveFileRef file;
        const int32_t result = waveFileOpen(lpszFilePath, dwFlags, &file);
        if (!file) return result;
        lpwp = wioPlaybackNew(std::move(file));
        if (!lpwp) return WIOERR_NOMEM;
        owned = true;
        gOwned = lpwp;
    }
    const int32_t result = startPlayback(hwnd, lpwp);
    if (owned && !lpwp->hwo) wioReleaseOwnedPlayback();
    return result;
}

int32_t wioPlayWaveFrom(HWND hwnd, tWAVEPLAY *lpwp, uint32_t dwOffset, bool fPaused) {
    static_cast<void>(gRouted);
    if (!lpwp) return WIOERR_ERROR;
    return startPlayback(hwnd, lpwp, dwOffset, fPaused);
}

uint32_t wioPlayableBytes(const tWAVEPLAY *lpwp) {
    return playableBytes(lpwp);
}

bool wioPlayReduced(const tWAVEPLAY *lpwp) {
    return lpwp && lpwp->reader;
}

void wioWaveOutDone(tWAVEPLAY *lpwp, wavehdr_tag *pWaveHdr) {
    const int w = bufferIndex(lpwp, pWaveHdr);
    if (w < 0) return;
    if (lpwp->hwo) {
        waveOutUnprepareHeader(lpwp->hwo, pWaveHdr, WIO_HEADER_BYTES);
        lpwp->afQueued[w] = false;
    }
    if (lpwp->dwBytesLeft != 0 && !fStopping) {
        if (fill(lpwp, pWaveHdr) && queue(lpwp, pWaveHdr)) {
            lpwp->afQueued[w] = true;
            return;
        }
        // The rest is not played: refilling the other buffers would leave a
        // gap where this one's data was, or go on from the middle of a short
        // read.
        lpwp->dwBytesLeft = 0;
    }
    if (anyQueued(lpwp)) return;
    if (lpwp->hwo) closeDevice(lpwp);
    // The library's own playback is done with once its device is closed,
    // unless a stop is waiting on it (its caller releases it then).
    if (lpwp == gOwned && !lpwp->hwo && !isWaiting(lpwp)) wioReleaseOwnedPlayback();
}

void wioStopWave(tWAVEPLAY *lpwp) {
    if (!lpwp) return;
    if (lpwp->hwo) {
        waveOutReset(lpwp->hwo);
        fStopping = 1;
    }
    if (lpwp->hwo && !anyQueued(lpwp)) closeDevice(lpwp);
    const bool tracked = gWaitingCount < gWaiting.size();
    if (tracked) gWaiting[gWaitingCount++] = lpwp;
    MSG msg;
    while (lpwp->hwo) {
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

uint16_t wioIsPlaying(const tWAVEPLAY *lpwp) {
    return lpwp && lpwp->hwo ? 1 : 0;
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

uint16_t AllocWaveHeaders(tWAVEPLAY *lpwp) {
    if (lpwp->apWaveHdr[0]) {
        std::fill(std::begin(lpwp->afQueued), std::end(lpwp->afQueued), false);
        return 1;
    }
    dprintf("AllocWaveHeaders: allocating %u buffers\n", unsigned(WIO_BUFFERS));
    const uint32_t N = capacityFor(lpwp, WIO_BUFFER_MS);
    lpwp->dwBytesPerBuffer = N;
    for (int w = 0; w < WIO_BUFFERS; ++w) {
        wavehdr_tag *hdr = newBuffer(N);
        if (!hdr) {
            FreeWaveHeaders(lpwp);
            return 0;
        }
        lpwp->apWaveHdr[w] = hdr;
        lpwp->afQueued[w] = false;
    }
    return 1;
}

uint16_t FreeWaveHeaders(tWAVEPLAY *lpwp) {
    dprintf("FreeWaveHeaders!\n");
    if (lpwp) releaseBuffers(lpwp);
    return 1;
}

void wioReleaseOwnedPlayback() {
    if (!gOwned || isWaiting(gOwned)) return;
    tWAVEPLAY *lpwp = gOwned;
    gOwned = nullptr;
    wioPlaybackDelete(lpwp);
}
