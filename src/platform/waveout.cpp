/*
 * Lets callers open output handles, queue prepared buffers on them and get each buffer back as a
 * posted message. An open picks a format path (plain PCM, or decoding through the installed
 * mapper), has the selected backend made and enters a Device in a table that later calls search by
 * handle. Headers go through prepare, write and unprepare; a write decodes if needed, records the
 * item with its stream position and passes it to the backend. The backend returns items through
 * itemDone, possibly on its own thread, so flags, queue count and live list share the device's
 * lock. That lock is released before calls into the backend that can hand items back.
 */
#include "platform/waveout.h"

#include "platform/hook.h"
#include "platform/msgqueue.h"
#include "platform/waveout_backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace {

// A prepared header: the item the backend gets and, for a decoded format,
// the PCM the buffer decodes to.
struct HeaderState {
    // The backend and the live list keep this item's address. It stays good because a map's
    // elements do not move, until unprepare erases the entry.
    WaveOutItem item;
    std::vector<uint8_t> decoded;
    uint32_t capacity = 0; // source bytes the decode buffer has room for
};

// One open output and the sink its backend reports to. Calls going down use the backend pointer,
// and finished items come back up through itemDone.
class Device final : public WaveOutSink {
  public:
    HWAVEOUT h = 0;
    HWND hwnd = 0;
    bool fNotify = false;
    MsgQueueRef queue;
    std::vector<uint8_t> source;           // the whole format record as opened (decoded formats)
    const WaveOutMapper *mapper = nullptr; // the decoder, for a decoded format
    waveformat_extended_tag pcm{};
    std::unique_ptr<WaveOutBackend> backend;

    // The headers prepared on this device; only the opening thread uses it.
    std::map<wavehdr_tag *, HeaderState> headers;

    // Header flags and the count of queued buffers change on the backend's
    // thread as well, so both are kept under the lock.
    std::mutex m;
    // Buffers written and not yet handed back. Close is refused while this is above zero.
    size_t queued = 0;
    // Done messages kept back while the backend holds notifications, in order of completion, until
    // waveOutReleaseHeld posts them.
    std::vector<MSG> held;
    // The items queued now, each with the stream frame it starts at (frames
    // written since the open or the last reset), for the levels.
    struct Live {
        uint64_t start;
        WaveOutItem *item;
    };
    // In the order written, so the start frames never decrease, and a write that fails finds its
    // own entry at the back.
    std::deque<Live> live;
    uint64_t streamFrames = 0;
    uint64_t frameLimit = UINT64_MAX; // stream frames that play at most

    // Called by the backend for an item it has finished with. It takes the device lock, which is
    // not recursive, so no thread may call into the backend with that lock held if the call can
    // end here.
    void itemDone(WaveOutItem *item) override {
        std::lock_guard lock(m);
        // The flags change before the message goes out, so whoever receives the message finds the
        // header already marked done and out of the queue.
        item->hdr->dwFlags = (item->hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        if (queued) --queued;
        if (auto it = std::find_if(live.begin(), live.end(),
                                   [&](const Live &l) { return l.item == item; });
            it != live.end())
            live.erase(it);
        // Without a window callback the owner learns of completion from the header flags alone.
        if (!fNotify) return;
        const MSG msg{hwnd, MM_WOM_DONE, WPARAM(h), LPARAM(reinterpret_cast<uintptr_t>(item->hdr))};
        if (!backend->holdNotifications()) {
            msgPost(queue, msg);
            return;
        }
        try {
            held.push_back(msg);
        } catch (const std::bad_alloc &) {
            msgPost(queue, msg); // not held, rather than lost
        }
    }
};

// Guards the device table and the last handle given out.
std::mutex gTableMutex;
std::map<HWAVEOUT, std::unique_ptr<Device>> gDevices;
HWAVEOUT gLastHandle = 0;
std::atomic<WaveOutDevice> gSelected{WaveOutDevice::Sound};
std::atomic<const WaveOutMapper *> gMapper{nullptr};
Hook<WaveOutBackendFactory> gInstalled;
// The ALSA PCM of the sound output; a plain array, so that nothing is left
// to destroy at exit.
std::mutex gNameMutex;
char gDeviceName[WAVEOUT_MAX_NAME + 1] = "default";

// The pointer is used after the table lock is released, so a handle must not be closed while
// another call on it is running.
Device *findDevice(HWAVEOUT h) {
    std::lock_guard lock(gTableMutex);
    auto it = gDevices.find(h);
    return it == gDevices.end() ? nullptr : it->second.get();
}

// Handles are not handed out again soon after a close, so that a stale
// handle names no device.
HWAVEOUT nextHandle() {
    // Call with the table lock held. 0x10000 steps visit each 16-bit value once: after 0xFFFF the
    // count wraps to 0, which is skipped because it means no handle. The result is 0 only when all
    // the others are in use.
    for (int i = 0; i < 0x10000; ++i) {
        gLastHandle = HWAVEOUT(gLastHandle + 1);
        if (gLastHandle != 0 && !gDevices.count(gLastHandle)) return gLastHandle;
    }
    return 0;
}

// The block size must agree with the other fields, because frame counts are later found by
// dividing by it: 16-bit stereo needs 2 * 16 / 8 = 4.
bool isPlainPcm(const waveformat_extended_tag &f) {
    return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
           (f.nChannels == 1 || f.nChannels == 2) && f.nSamplesPerSec != 0 &&
           f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
}

// Filter for msgPurge at close: picks the done messages whose wParam is the handle being closed.
bool matchDevice(const MSG &msg, uintptr_t h) {
    return msg.message == MM_WOM_DONE && msg.wParam == h;
}

// Checks arguments, then the format, and only then makes a backend. The caller's handle is zeroed
// early and set last, so a failure after the argument check leaves it 0. Device 0 takes plain PCM
// only; decoded formats need WAVE_MAPPER.
uint16_t openDevice(HWAVEOUT *lphwo, uint16_t uDeviceID, const waveformat_extended_tag *lpFormat,
                    uint32_t dwCallback, uint32_t dwFlags) {
    const bool fQuery = (dwFlags & WAVE_FORMAT_QUERY) != 0;
    if (!lpFormat || (!fQuery && !lphwo)) return MMSYSERR_INVALPARAM;
    if (!fQuery) *lphwo = 0;
    if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
    const uint32_t callback = dwFlags & CALLBACK_TYPEMASK;
    if (callback != CALLBACK_NULL && callback != CALLBACK_WINDOW) return MMSYSERR_INVALFLAG;

    auto dev = std::make_unique<Device>();
    if (isPlainPcm(*lpFormat)) {
        dev->pcm = *lpFormat;
        dev->pcm.cbSize = 0;
    } else if (const WaveOutMapper *m = gMapper.load();
               uDeviceID == WAVE_MAPPER && m && m->pfnAccepts(lpFormat, &dev->pcm)) {
        // The caller's record holds 18 + cbSize bytes; the decoder reads the
        // block layout and the coefficients from our copy.
        const auto *p = reinterpret_cast<const uint8_t *>(lpFormat);
        // With a cbSize of 32, for example, 18 + 32 = 50 bytes are kept. The caller's record need
        // not outlive the open.
        dev->source.assign(p, p + sizeof(waveformat_extended_tag) + lpFormat->cbSize);
        dev->mapper = m;
    } else {
        return WAVERR_BADFORMAT;
    }
    // A query stops here, so it answers for the format alone: it succeeds even if no backend could
    // be made.
    if (fQuery) return MMSYSERR_NOERROR;

    switch (gSelected.load()) {
    case WaveOutDevice::Sound: {
        char name[WAVEOUT_MAX_NAME + 1];
        waveOutSelectedDeviceName(name);
        dev->backend = makeAlsaBackend(*dev, name);
        break;
    }
    case WaveOutDevice::Null:
        dev->backend = makeNullBackend(*dev);
        break;
    case WaveOutDevice::Installed:
        // With no factory installed the backend stays null, and the open reports MMSYSERR_NODRIVER
        // below.
        if (const auto [make, user] = gInstalled.get(); make) dev->backend = make(*dev, user);
        break;
    }
    if (!dev->backend) return MMSYSERR_NODRIVER;
    dev->hwnd = HWND(dwCallback);
    dev->fNotify = callback == CALLBACK_WINDOW;
    // Taken on the opening thread, because that thread's queue is where the notifications must
    // arrive.
    dev->queue = msgThreadQueue();
    if (const uint16_t r = dev->backend->open(dev->pcm, dwFlags)) return r;

    std::lock_guard lock(gTableMutex);
    // Choosing the number and inserting the device happen under one lock, so two opens at once
    // cannot get the same handle.
    const HWAVEOUT h = nextHandle();
    if (!h) {
        dev->backend->close();
        return MMSYSERR_NOMEM;
    }
    dev->h = h;
    gDevices[h] = std::move(dev);
    *lphwo = h;
    return MMSYSERR_NOERROR;
}

} // namespace

uint16_t waveOutOpen(HWAVEOUT *lphwo, uint16_t uDeviceID, const waveformat_extended_tag *lpFormat,
                     uint32_t dwCallback, uint32_t, uint32_t dwFlags) {
    try {
        return openDevice(lphwo, uDeviceID, lpFormat, dwCallback, dwFlags);
    } catch (const std::bad_alloc &) {
        return MMSYSERR_NOMEM;
    }
}

uint16_t waveOutClose(HWAVEOUT hwo) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard lock(d->m);
        if (d->queued) return WAVERR_STILLPLAYING;
    }
    // Closed before the purge, so that the backend adds no message after the queue has been
    // cleared. Messages still held are never posted; they go with the device.
    d->backend->close();
    // Notifications of a closed device name a handle and headers that mean
    // nothing any more: they must not reach anyone.
    msgPurge(d->queue, matchDevice, hwo);
    // Declared outside the locked block, so the device is destroyed after the table lock is
    // released and other handles are not kept waiting.
    std::unique_ptr<Device> gone;
    {
        std::lock_guard lock(gTableMutex);
        auto it = gDevices.find(hwo);
        gone = std::move(it->second);
        gDevices.erase(it);
    }
    return MMSYSERR_NOERROR;
}

uint16_t waveOutPrepareHeader(HWAVEOUT hwo, wavehdr_tag *lpWaveHdr, uint32_t cbWaveHdr) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!lpWaveHdr || cbWaveHdr != sizeof(wavehdr_tag) || !lpWaveHdr->lpData)
        return MMSYSERR_INVALPARAM;
    // A second prepare changes nothing: the decode buffer keeps its first size even if
    // dwBufferLength has grown since.
    if (d->headers.count(lpWaveHdr)) return MMSYSERR_NOERROR;
    if (const uint16_t r = d->backend->prepare()) return r;
    HeaderState hs;
    hs.item.hdr = lpWaveHdr;
    if (d->mapper) {
        const auto *src = reinterpret_cast<const waveformat_extended_tag *>(d->source.data());
        const uint32_t len = lpWaveHdr->dwBufferLength;
        const uint64_t bytes = d->mapper->pfnDecodedBytes(src, &d->pcm, len);
        try {
            // Sized here for the most the source can decode to, so that a write needs no new
            // decode buffer. A size beyond what a vector can hold throws length_error, which is
            // reported as lack of memory too.
            hs.decoded.resize(size_t(bytes));
        } catch (const std::bad_alloc &) {
            return MMSYSERR_NOMEM;
        } catch (const std::length_error &) {
            return MMSYSERR_NOMEM;
        }
        hs.capacity = len;
    }
    try {
        d->headers.emplace(lpWaveHdr, std::move(hs));
    } catch (const std::bad_alloc &) {
        return MMSYSERR_NOMEM;
    }
    std::lock_guard lock(d->m);
    lpWaveHdr->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// Erasing the entry frees the item and the decode buffer, which the backend may be reading, so a
// queued header is refused. A header that was never prepared here is accepted and only loses its
// flag.
uint16_t waveOutUnprepareHeader(HWAVEOUT hwo, wavehdr_tag *lpWaveHdr, uint32_t cbWaveHdr) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!lpWaveHdr || cbWaveHdr != sizeof(wavehdr_tag)) return MMSYSERR_INVALPARAM;
    std::lock_guard lock(d->m);
    if (lpWaveHdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    d->headers.erase(lpWaveHdr);
    lpWaveHdr->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// Fills in the item, enters it in the stream under the lock, then gives it to the backend without
// the lock. If the backend refuses, the entry is taken back.
uint16_t waveOutWrite(HWAVEOUT hwo, wavehdr_tag *lpWaveHdr, uint32_t cbWaveHdr) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!lpWaveHdr || cbWaveHdr != sizeof(wavehdr_tag)) return MMSYSERR_INVALPARAM;
    auto it = d->headers.find(lpWaveHdr);
    {
        std::lock_guard lock(d->m);
        if (it == d->headers.end() || !(lpWaveHdr->dwFlags & WHDR_PREPARED))
            return WAVERR_UNPREPARED;
        if (lpWaveHdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    }
    HeaderState &hs = it->second;
    const uint32_t len = lpWaveHdr->dwBufferLength;
    if (d->mapper) {
        // The decode buffer was sized for the length at prepare time.
        if (len > hs.capacity) return MMSYSERR_INVALPARAM;
        // Decoding runs without the lock: the header is not queued, so the backend has no use of
        // this buffer now.
        const auto *src = reinterpret_cast<const waveformat_extended_tag *>(d->source.data());
        hs.item.cbData =
            len ? d->mapper->pfnDecode(src, reinterpret_cast<uint8_t *>(lpWaveHdr->lpData), &d->pcm,
                                       hs.decoded.data(), len)
                : 0;
        hs.item.pData = hs.decoded.data();
    } else {
        hs.item.cbData = len;
        hs.item.pData = reinterpret_cast<uint8_t *>(lpWaveHdr->lpData);
    }
    hs.item.frames = hs.item.cbData / d->pcm.nBlockAlign;
    {
        std::lock_guard lock(d->m);
        // With a limit of 1000 and 900 frames written, a buffer of 200 is cut to 100. At 1000
        // written, the next gets 0 frames but is still queued, so that it comes back.
        if (d->streamFrames + hs.item.frames > d->frameLimit)
            hs.item.frames =
                uint32_t(d->frameLimit > d->streamFrames ? d->frameLimit - d->streamFrames : 0);
        // Worked out again from the frames, which also drops a partial frame at the end: 1001
        // bytes at 4 per frame become 250 frames, 1000 bytes.
        hs.item.cbData = hs.item.frames * d->pcm.nBlockAlign;
        try {
            // The one step here that can throw comes first, so a failure leaves flags and counters
            // as they were.
            d->live.push_back({d->streamFrames, &hs.item});
        } catch (const std::bad_alloc &) {
            return MMSYSERR_NOMEM;
        }
        d->streamFrames += hs.item.frames;
        // Marked queued before the backend sees the item, because a synchronous device finishes it
        // inside write, and itemDone must find the flag and the count to undo.
        lpWaveHdr->dwFlags = (lpWaveHdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
        ++d->queued;
    }
    uint16_t r;
    try {
        r = d->backend->write(&hs.item);
    } catch (const std::bad_alloc &) {
        r = MMSYSERR_NOMEM;
    }
    if (r) {
        std::lock_guard lock(d->m);
        lpWaveHdr->dwFlags &= ~WHDR_INQUEUE;
        --d->queued;
        // Not taken: the frames were never part of the stream.
        if (!d->live.empty() && d->live.back().item == &hs.item) {
            d->streamFrames -= hs.item.frames;
            d->live.pop_back();
        }
        return r;
    }
    return MMSYSERR_NOERROR;
}

// Applies to buffers written from now on; those already queued keep their frame counts. A reset
// does not lift the limit.
uint16_t waveOutLimitFrames(HWAVEOUT hwo, uint32_t dwFrames) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    std::lock_guard lock(d->m);
    d->frameLimit = dwFrames;
    return MMSYSERR_NOERROR;
}

uint16_t waveOutPause(HWAVEOUT hwo) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    d->backend->pause();
    return MMSYSERR_NOERROR;
}

uint16_t waveOutRestart(HWAVEOUT hwo) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    d->backend->restart();
    return MMSYSERR_NOERROR;
}

uint16_t waveOutReset(HWAVEOUT hwo) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    // Called without the lock, since the backend hands queued items back through itemDone. The
    // frame count restarts afterwards, in step with the position.
    d->backend->reset();
    std::lock_guard lock(d->m);
    d->live.clear();
    d->streamFrames = 0;
    return MMSYSERR_NOERROR;
}

uint16_t waveOutGetPosition(HWAVEOUT hwo, uint32_t *lpdwSamples) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!lpdwSamples) return MMSYSERR_INVALPARAM;
    *lpdwSamples = d->backend->position();
    return MMSYSERR_NOERROR;
}

// Open devices keep the pointer they took at open, so a change here does not affect them.
void waveOutSetMapper(const WaveOutMapper *lpMapper) {
    gMapper = lpMapper;
}

// Compares the window of frames from the play position with each live buffer's range and measures
// where they overlap, reading the samples the backend was given.
uint16_t waveOutGetLevels(HWAVEOUT hwo, uint32_t nFrames, WaveOutLevels *lpLevels) {
    Device *d = findDevice(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!lpLevels) return MMSYSERR_INVALPARAM;
    *lpLevels = WaveOutLevels{};
    const unsigned channels = d->pcm.nChannels == 2 ? 2 : 1;
    const bool wide = d->pcm.wBitsPerSample == 16;
    lpLevels->nChannels = uint16_t(channels);
    // Asked before the lock: the backend takes its own lock and then this
    // one when it hands an item back.
    const uint64_t from = d->backend->position();
    const uint64_t to = from + nFrames;
    uint32_t peak[2] = {0, 0};
    double sum[2] = {0, 0};
    uint64_t measured = 0;
    // Held through the whole measurement: itemDone needs it to mark a buffer done, so no buffer
    // returns to its owner while its samples are being read.
    std::lock_guard lock(d->m);
    for (const Device::Live &l : d->live) {
        // From position 1000 over 500 frames, a buffer starting at 800 with 400 frames gives 1000
        // to 1200, read from its own frame 200 on. A buffer outside the window gives e <= s and
        // adds nothing.
        const uint64_t s = std::max(from, l.start);
        const uint64_t e = std::min(to, l.start + l.item->frames);
        for (uint64_t f = s; f < e; ++f) {
            const uint8_t *p = l.item->pData + size_t(f - l.start) * d->pcm.nBlockAlign;
            for (unsigned c = 0; c < channels; ++c) {
                int32_t v;
                if (wide) {
                    v = int16_t(uint16_t(p[2 * c] | p[2 * c + 1] << 8));
                } else {
                    // 8-bit samples are unsigned around 128: 0 becomes -32768 and 255 becomes
                    // 32512.
                    v = (int32_t(p[c]) - 128) * 256;
                }
                const uint32_t a = uint32_t(v < 0 ? -v : v);
                peak[c] = std::max(peak[c], a);
                sum[c] += double(v) * double(v);
            }
        }
        if (e > s) measured += e - s;
    }
    lpLevels->nMeasured = uint32_t(measured);
    // With nothing measured the loop is skipped, which avoids dividing by zero and leaves the
    // levels 0.
    for (unsigned c = 0; c < channels && measured; ++c) {
        // A sample of -32768 has the magnitude 32768, one above full scale, so it is capped.
        lpLevels->awPeak[c] = uint16_t(std::min<uint32_t>(peak[c], 32767));
        const double rms = std::sqrt(sum[c] / double(measured));
        lpLevels->awRms[c] = uint16_t(std::min(32767.0, std::floor(rms + 0.5)));
    }
    return MMSYSERR_NOERROR;
}

bool waveOutSelectDeviceName(const char *pszName) {
    if (!pszName || !*pszName) pszName = "default";
    const size_t n = std::strlen(pszName);
    if (n > WAVEOUT_MAX_NAME) return false;
    std::lock_guard lock(gNameMutex);
    // n + 1 includes the terminator; the longest name, 255 characters, just fills the array.
    std::memcpy(gDeviceName, pszName, n + 1);
    return true;
}

void waveOutSelectedDeviceName(char *pszName) {
    std::lock_guard lock(gNameMutex);
    std::memcpy(pszName, gDeviceName, sizeof gDeviceName);
}

void waveOutSelectDevice(WaveOutDevice device) {
    gSelected = device;
}

WaveOutDevice waveOutSelectedDevice() {
    return gSelected.load();
}

// Queries and failed opens never enter the table, so they are not counted.
int waveOutOpenDevices() {
    std::lock_guard lock(gTableMutex);
    return int(gDevices.size());
}

void waveOutInstallBackend(WaveOutBackendFactory pfn, void *pUser) {
    gInstalled.set(pfn, pUser);
}

// Posts the messages that devices have held back, device by device in handle order and oldest
// first within each, and returns how many. The device list is gathered first so that the table
// lock is not held while device locks are taken.
size_t waveOutReleaseHeld() {
    std::vector<Device *> devices;
    {
        std::lock_guard lock(gTableMutex);
        for (auto &[h, d] : gDevices)
            devices.push_back(d.get());
    }
    size_t n = 0;
    for (Device *d : devices) {
        std::lock_guard lock(d->m);
        for (const MSG &msg : d->held)
            msgPost(d->queue, msg);
        n += d->held.size();
        d->held.clear();
    }
    return n;
}
