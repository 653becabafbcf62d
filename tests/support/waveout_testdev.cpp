// The test devices. The capture device records every byte it plays and plays
// each buffer the moment it may (not paused); the scripted device does the
// same, but can be busy, refuse formats, be synchronous only, fail a prepare
// or a write, keep buffers queued until told, and hold its notifications.
// Neither has a thread of its own: all happens on the caller's thread.
#include "platform/waveout.h"
#include "platform/waveout_backend.h"
#include "support/waveout_test.h"

#include <cstdio>
#include <deque>
#include <string>

namespace {

// Recording and script live outside the device, so a test can still read the log after the device
// is closed and destroyed.
WaveOutCapture gCapture;
WaveOutScript gScript;
// Calls since the last reset, failed ones included.
uint32_t gPrepares = 0, gWrites = 0;
class TestBackend;
TestBackend *gOpen = nullptr;

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// An item travels from write through queue_ to playFront or reset, which hand it back with
// itemDone. The queue holds bare pointers, so an item must stay valid until then.
class TestBackend final : public WaveOutBackend {
  public:
    TestBackend(WaveOutSink &sink, bool fScripted) : sink_(sink), scripted_(fScripted) {}
    ~TestBackend() override {
        // A device whose open was refused is destroyed too, and must not clear the slot of the one
        // that is open.
        if (gOpen == this) gOpen = nullptr;
    }

    uint16_t open(const waveformat_extended_tag &pcm, uint32_t dwFlags) override {
        // Logged before the checks, so refused opens appear in the log, while opens counts only
        // the successful ones.
        gCapture.log.push_back("open " + hex(dwFlags));
        if (scripted_ && gScript.wOpenResult) return gScript.wOpenResult;
        if (scripted_ && gScript.fSyncOnly && !(dwFlags & WAVE_ALLOWSYNC)) return WAVERR_SYNC;
        if (gOpen) return MMSYSERR_ALLOCATED; // one test device at a time
        gCapture.format = pcm;
        ++gCapture.opens;
        gOpen = this;
        return MMSYSERR_NOERROR;
    }
    bool synchronous() const override { return scripted_ && gScript.fSyncOnly; }
    uint16_t prepare() override {
        ++gPrepares;
        // The count is raised first, so it starts at 1: with dwFailPrepare 2, the first prepare
        // succeeds, the second fails and the third succeeds again.
        if (scripted_ && gScript.dwFailPrepare && gPrepares == gScript.dwFailPrepare)
            return MMSYSERR_NOMEM;
        return MMSYSERR_NOERROR;
    }
    uint16_t write(WaveOutItem *item) override {
        ++gWrites;
        // A write that fails is counted but neither logged nor queued, so itemDone is not called
        // for its item.
        if (scripted_ && gScript.dwFailWrite && gWrites == gScript.dwFailWrite)
            return MMSYSERR_ERROR;
        gCapture.log.push_back("write " + std::to_string(item->cbData));
        queue_.push_back(item);
        // A synchronous device plays before write returns, even when paused or manual. Otherwise
        // the item waits for restart or, under a manual script, for waveOutTestComplete.
        if (synchronous() || (!paused_ && !manual())) playAll();
        return MMSYSERR_NOERROR;
    }
    void pause() override {
        gCapture.log.push_back("pause");
        paused_ = true;
    }
    void restart() override {
        gCapture.log.push_back("restart");
        paused_ = false;
        if (!manual()) playAll();
    }
    void reset() override {
        gCapture.log.push_back("reset");
        position_ = 0;
        // Queued items go back unplayed: they are logged as "returned" and add nothing to played
        // or to the position. Each is popped before itemDone, so a call back into the device does
        // not find it still queued.
        while (!queue_.empty()) {
            WaveOutItem *item = queue_.front();
            queue_.pop_front();
            gCapture.log.push_back("returned " + std::to_string(item->cbData));
            sink_.itemDone(item);
        }
    }
    uint32_t position() override { return position_; }
    void close() override {
        gCapture.log.push_back("close");
        ++gCapture.closes;
        if (gOpen == this) gOpen = nullptr;
    }
    bool holdNotifications() const override { return scripted_ && gScript.fHoldNotifications; }

    size_t complete(size_t n) {
        size_t done = 0;
        // paused_ is tested before each item, so a pause made during itemDone stops the run. With
        // two items queued, complete(3) returns 2; on a paused device it returns 0.
        while (done < n && !queue_.empty() && !paused_) {
            playFront();
            ++done;
        }
        return done;
    }
    size_t queued() const { return queue_.size(); }

  private:
    bool manual() const { return scripted_ && gScript.fManual; }
    void playAll() {
        while (!queue_.empty())
            playFront();
    }
    void playFront() {
        WaveOutItem *item = queue_.front();
        queue_.pop_front();
        // The bytes are copied before itemDone, after which the item's owner may reuse or free the
        // buffer.
        gCapture.played.insert(gCapture.played.end(), item->pData, item->pData + item->cbData);
        gCapture.log.push_back("done " + std::to_string(item->cbData));
        position_ += item->frames;
        sink_.itemDone(item);
    }

    WaveOutSink &sink_;
    bool scripted_;
    bool paused_ = false;
    uint32_t position_ = 0;
    std::deque<WaveOutItem *> queue_;
};

std::unique_ptr<WaveOutBackend> makeTestBackend(WaveOutSink &sink, void *pUser) {
    return std::make_unique<TestBackend>(sink, pUser != nullptr);
}

} // namespace

void waveOutSelectTestDevice(TestDevice device) {
    // The scripted device is told by a non-null pointer.
    static int scripted;
    // Only the pointer's being non-null counts; the value of the static is not read.
    waveOutInstallBackend(makeTestBackend, device == TestDevice::Scripted ? &scripted : nullptr);
    waveOutSelectDevice(WaveOutDevice::Installed);
}

size_t waveOutTestRelease() {
    return waveOutReleaseHeld();
}

void waveOutTestReset(const WaveOutScript &script) {
    // Assigned in place, so a reference from waveOutTestCapture stays valid and shows the emptied
    // record. An open device and its queue are left alone, and a scripted one follows the new
    // script from its next call.
    gCapture = WaveOutCapture{};
    gScript = script;
    gPrepares = 0;
    gWrites = 0;
}

const WaveOutCapture &waveOutTestCapture() {
    return gCapture;
}

size_t waveOutTestComplete(size_t n) {
    return gOpen ? gOpen->complete(n) : 0;
}

size_t waveOutTestQueued() {
    return gOpen ? gOpen->queued() : 0;
}
