// morvante play: streams a WAVE file to the sound output, with a progress
// line, until it ends or Ctrl-C stops it.
#include "commands.h"

#include "morvante.h"

#include "platform/msgqueue.h"
#include "platform/reason.h"
#include "platform/waveout.h"
#include "waveio/playback.h"
#include "waveio/waveio.h"
#include "waveio/wavesup.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace cli {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;

void onInterrupt(int) {
    gInterrupted = 1;
}

std::string clock(uint32_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u:%02u.%u", ms / 60000, ms / 1000 % 60, ms / 100 % 10);
    return buf;
}

std::string playFailure(const std::string &path, int32_t result, const std::string &format) {
    const std::string name = "'" + path + "'";
    switch (result) {
    case WIOERR_ALLOCATED:
        return "the sound output is in use";
    case WIOERR_BADFORMAT:
        return "the sound output cannot play " + name + " (" + format + ")";
    case WIOERR_FILEERROR:
        return "cannot read the sound data of " + name;
    default:
        return "the sound output could not be opened for " + name + " (result " +
               std::to_string(result) + "; --device null plays silently)";
    }
}

int runSteps(const PlayOptions &o) {
    consoleWaitOnNotices(true);
    const int32_t n = PLAYFROMDISK(0, o.path.c_str(), 0);
    switch (n) {
    case 20:
        error("the sound output is in use (error 20)");
        return 1;
    case 21:
        error("the sound output cannot play '" + o.path + "' (error 21)");
        return 1;
    case 22:
        error("'" + o.path + "' could not be played (error 22)");
        return 1;
    default:
        return 0;
    }
}

} // namespace

int runPlay(const PlayOptions &o) {
    waveOutSelectDevice(o.device == "null" ? WaveOutDevice::Null : WaveOutDevice::Sound);
    waveOutQuietDeviceErrors(!o.trace);
    if (o.steps) return runSteps(o);

    reasonClear();
    tWAVEIOCB *wio = nullptr;
    if (const int32_t r = wioFileOpen(&wio, o.path.c_str(), 0)) {
        error(openFailure(o.path, r));
        return 1;
    }
    const uint32_t frames =
        wio->dwDataSamples ? wio->dwDataSamples : wsupBytesToSamples(&wio->wfx, wio->dwDataBytes);
    const uint32_t total = wsupSamplesToTime(&wio->wfx, frames);
    const uint32_t rate = wio->wfx.nSamplesPerSec;

    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    struct sigaction oldInt {
    }, oldTerm{};
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);

    int status = 0;
    const int32_t r = wioPlayWave(0, wio, o.path.c_str(), 0);
    if (r != WIOERR_NOERROR) {
        char name[32];
        wsupGetFormatName(&wio->wfx, name);
        error(playFailure(o.path, r, name));
        status = 1;
    } else {
        const bool live = ::isatty(STDERR_FILENO) && !o.quiet;
        uint32_t elapsed = 0;
        MSG msg;
        while (wioIsPlaying(wio) && !gInterrupted) {
            // Short waits, so that Ctrl-C and the progress line are served.
            const int got = MsgWaitMessage(&msg, 50);
            if (got == 0) break;
            if (got == 1) {
                TranslateMessage(&msg);
                DispatchMessage(&msg);
            }
            uint32_t played = 0;
            if (wio->hwo && waveOutGetPosition(wio->hwo, &played) == 0 && rate)
                elapsed = uint32_t(uint64_t(played) * 1000 / rate);
            if (live)
                std::fprintf(stderr, "\r%s / %s ", clock(elapsed).c_str(), clock(total).c_str());
        }
        if (!wioIsPlaying(wio)) elapsed = std::max(elapsed, total);
        if (gInterrupted) {
            wioStopWave(wio); // output stops at once
            status = 130;
        }
        if (!o.quiet)
            std::fprintf(stderr, "%s%s / %s%s\n", live ? "\r" : "", clock(elapsed).c_str(),
                         clock(total).c_str(), gInterrupted ? " (stopped)" : "");
    }
    wioFileClose(&wio, 0);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    return status;
}

} // namespace cli
