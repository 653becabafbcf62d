// A test base for playback: the capture or scripted device instead of the
// sound output, the library's messages pumped on demand, and a check at the
// end that no device is left open.
#pragma once

#include "platform/msgqueue.h"
#include "platform/waveout.h"
#include "support/libtest.h"
#include "support/waveout_test.h"
#include "waveio/playback.h"
#include "waveio/wavefile.h"
#include "waveio/waveio.h"

#include <string>
#include <vector>

class PlaybackTest : public LibraryTest {
  public:
    void SetUp() override {
        LibraryTest::SetUp();
        waveOutSelectTestDevice(TestDevice::Scripted);
        waveOutTestReset();
        memSetAllocHook(recordAlloc, this);
        fStopping = 0;
    }
    void TearDown() override {
        closePlayback();
        memSetAllocHook(nullptr, nullptr);
        LibraryTest::TearDown();
        EXPECT_EQ(waveOutOpenDevices(), 0) << "a device was left open";
        // Nothing of this test may reach the next one.
        MSG msg;
        while (PeekMessage(&msg, PM_REMOVE)) {
        }
    }

    // Dispatches what is pending; returns how many. A quit message is
    // recorded and not dispatched.
    int pump() {
        int n = 0;
        MSG msg;
        while (PeekMessage(&msg, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quits.push_back(int32_t(msg.wParam));
                continue;
            }
            DispatchMessage(&msg);
            ++n;
        }
        return n;
    }

    // Parses the file into a new playback record (pb); the parse's result.
    int32_t open(const fx::Bytes &file, const std::string &name = "t.wav") {
        closePlayback();
        path = tmp.write(name, file);
        WaveFileRef parsed;
        const int32_t r = waveFileOpen(path.c_str(), 0, &parsed);
        if (parsed) pb = wioPlaybackNew(std::move(parsed));
        return r;
    }
    void closePlayback() {
        wioPlaybackDelete(pb);
        pb = nullptr;
    }
    int32_t play() { return wioPlayWave(0x1234, pb, path.c_str(), 0); }

    const WaveOutCapture &cap() const { return waveOutTestCapture(); }
    // The lengths of the buffers written to the device, in order.
    std::vector<uint32_t> writes() const {
        std::vector<uint32_t> w;
        for (const std::string &e : cap().log)
            if (e.rfind("write ", 0) == 0) w.push_back(uint32_t(std::stoul(e.substr(6))));
        return w;
    }
    size_t count(const std::string &entry) const {
        size_t n = 0;
        for (const std::string &e : cap().log)
            n += e == entry;
        return n;
    }

    tWAVEPLAY *pb = nullptr;
    std::string path;
    std::vector<int32_t> quits;
    struct Alloc {
        size_t cb;
        bool fZero;
    };
    std::vector<Alloc> allocs;

  private:
    static void recordAlloc(void *user, const void *, size_t cb, bool fZero) {
        static_cast<PlaybackTest *>(user)->allocs.push_back({cb, fZero});
    }
};

// Deterministic bytes that differ from buffer to buffer.
inline fx::Bytes pattern(size_t n, uint32_t seed = 1) {
    fx::Bytes b(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto &v : b) {
        x = x * 1103515245u + 12345;
        v = uint8_t(x >> 16);
    }
    return b;
}
