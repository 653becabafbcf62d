// The test devices: what the capture device recorded, and the script that
// the scripted device follows.
#pragma once

#include "platform/types.h"
#include "platform/waveformat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct WaveOutScript {
    uint16_t wOpenResult = 0;        // every open gives this result (0: opens)
    bool fSyncOnly = false;          // the device is synchronous
    uint32_t dwFailPrepare = 0;      // the Nth prepare from now fails (1 = the next)
    uint32_t dwFailWrite = 0;        // the Nth write from now fails
    bool fManual = false;            // written buffers play only when waveOutTestComplete says so
    bool fHoldNotifications = false; // done notifications wait for waveOutTestRelease
};

struct WaveOutCapture {
    std::vector<uint8_t> played;      // every byte that was played, in order
    std::vector<std::string> log;     // "open 0x10000", "pause", "write 4410", "done 4410", ...
    waveformat_extended_tag format{}; // the format the device plays (after the mapper)
    int opens = 0;                    // successful opens
    int closes = 0;
};

enum class TestDevice {
    Capture,  // records what was played, plays at once
    Scripted, // a capture device that follows the script below
};
// Installs the test device as the library's installed backend and selects it.
void waveOutSelectTestDevice(TestDevice device);

// Forgets what was recorded and sets the script (the capture device ignores
// the script).
void waveOutTestReset(const WaveOutScript &script = {});
const WaveOutCapture &waveOutTestCapture();
// Manual script: plays and hands back the n oldest queued buffers (fewer if
// fewer are queued); returns how many.
size_t waveOutTestComplete(size_t n);
// Posts the notifications that were held back; returns how many.
size_t waveOutTestRelease();
// Buffers written and not yet handed back, on the open test device.
size_t waveOutTestQueued();
