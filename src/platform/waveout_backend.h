// Inside the waveform output layer: the device that the handles name, and
// the backends behind it that actually consume the PCM.
#pragma once

#include "platform/waveformat.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct wavehdr_tag;

// One written buffer as the backend sees it: PCM bytes, whole frames.
struct WaveOutItem {
    wavehdr_tag *hdr = nullptr; // the caller's header
    const uint8_t *pData = nullptr;
    uint32_t cbData = 0;
    uint32_t frames = 0;
};

// What a backend calls when it has finished with an item: from any thread,
// exactly once per item written, in the order written.
class WaveOutSink {
  public:
    virtual void itemDone(WaveOutItem *item) = 0;

  protected:
    ~WaveOutSink() = default;
};

class WaveOutBackend {
  public:
    virtual ~WaveOutBackend() = default;
    // Opens for PCM of this format. 0, or the MMSYSERR_/WAVERR_ result.
    // dwFlags are the open's own: a device that plays only synchronously
    // opens when they hold WAVE_ALLOWSYNC, and otherwise refuses with
    // WAVERR_SYNC.
    virtual uint16_t open(const waveformat_extended_tag &pcm, uint32_t dwFlags) = 0;
    // A write on a synchronous device has played its item when it returns.
    virtual bool synchronous() const { return false; }
    // A chance to refuse a prepare (test devices); 0 lets it go on.
    virtual uint16_t prepare() { return 0; }
    // Queues the item (or plays it, when synchronous). 0, or a result; on a
    // failure the item was not taken.
    virtual uint16_t write(WaveOutItem *item) = 0;
    virtual void pause() = 0;
    virtual void restart() = 0;
    // Stops output at once; every item not yet handed back is handed back
    // before this returns.
    virtual void reset() = 0;
    // Frames played since the open or the last reset.
    virtual uint32_t position() = 0;
    // Called with no item queued; releases the output.
    virtual void close() = 0;
    // Test devices may hold the done notifications back.
    virtual bool holdNotifications() const { return false; }
};

// pszName: the ALSA PCM to open (copied).
std::unique_ptr<WaveOutBackend> makeAlsaBackend(WaveOutSink &sink, const char *pszName);
std::unique_ptr<WaveOutBackend> makeNullBackend(WaveOutSink &sink);

// A backend from outside the library, chosen with WaveOutDevice::Installed:
// the factory makes one for each open (null: no such device).
using WaveOutBackendFactory = std::unique_ptr<WaveOutBackend> (*)(WaveOutSink &sink, void *pUser);
void waveOutInstallBackend(WaveOutBackendFactory pfn, void *pUser);
// Posts the done notifications that backends held back; returns how many.
size_t waveOutReleaseHeld();
