// morvante play: streams a WAVE file to the sound output, with a progress
// line, until it ends or Ctrl-C stops it.
#include "commands.h"

#include "morvante.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace cli {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;

// The signal's number: the exit status is 128 plus it, as for the other commands.
void onInterrupt(int sig) {
    gInterrupted = sig;
}

std::string clock(uint32_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u:%02u.%u", ms / 60000, ms / 1000 % 60, ms / 100 % 10);
    return buf;
}

std::string playFailure(const std::string &path, int32_t result, const std::string &format) {
    switch (result) {
    case MORVANTE_ERR_NOTPLAYABLE:
        return failure(path, result) + " (" + format + ")";
    case MORVANTE_ERR_PLAYFAILED:
        return failure(path, result) +
               ": the sound output could not be opened (--device null plays silently)";
    default:
        return failure(path, result);
    }
}

int runSteps(const PlayOptions &o) {
    consoleWaitOnNotices(true);
    const int32_t n = PLAYFROMDISK(0, o.path.c_str(), 0);
    switch (n) {
    case MORVANTE_ERR_DEVICEINUSE:
    case MORVANTE_ERR_NOTPLAYABLE:
    case MORVANTE_ERR_PLAYFAILED:
        error(failure(o.path, n) + " (error " + std::to_string(n) + ")");
        return 1;
    default:
        return 0;
    }
}

// The playback closes on every path out of the command.
struct Playback {
    MorvantePlayback *h = nullptr;
    ~Playback() { MorvantePlaybackClose(h); }
};

} // namespace

int runPlay(const PlayOptions &o) {
    MorvanteSetOutputDevice(o.device == "null" ? MORVANTE_DEVICE_NULL : MORVANTE_DEVICE_SOUND);
    MorvanteShowDeviceErrors(o.trace);
    if (o.steps) return runSteps(o);

    Playback play;
    if (const int32_t r = MorvantePlaybackOpen(o.path.c_str(), &play.h)) {
        error(openFailure(o.path, r));
        return 1;
    }
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    MorvantePlaybackGetInfo(play.h, &w);
    const uint32_t total = w.dwFrames ? w.dwDurationMs : w.dwDataDurationMs;

    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    struct sigaction oldInt {
    }, oldTerm{}, oldHup{};
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    sigaction(SIGHUP, &sa, &oldHup);

    int status = 0;
    const int32_t r = MorvantePlaybackStart(play.h);
    if (r != MORVANTE_ERR_NONE) {
        error(playFailure(o.path, r, w.szFormatName));
        status = 1;
    } else {
        const bool live = ::isatty(STDERR_FILENO) && !o.quiet;
        uint32_t elapsed = 0;
        while (MorvantePlaybackIsPlaying(play.h) && !gInterrupted) {
            // Short waits, so that Ctrl-C and the progress line are served.
            int32_t code = 0;
            if (MorvanteWaitMessages(50, &code) == MORVANTE_QUIT) break;
            MorvantePlayPosition pos{};
            pos.cbStruct = sizeof pos;
            if (MorvantePlaybackGetPosition(play.h, &pos) == MORVANTE_ERR_NONE) elapsed = pos.dwMs;
            if (live)
                std::fprintf(stderr, "\r%s / %s ", clock(elapsed).c_str(), clock(total).c_str());
        }
        if (!MorvantePlaybackIsPlaying(play.h)) elapsed = std::max(elapsed, total);
        if (gInterrupted) {
            MorvantePlaybackStop(play.h); // output stops at once
            status = 128 + gInterrupted;
        }
        if (!o.quiet)
            std::fprintf(stderr, "%s%s / %s%s\n", live ? "\r" : "", clock(elapsed).c_str(),
                         clock(total).c_str(), gInterrupted ? " (stopped)" : "");
    }
    MorvantePlaybackClose(play.h);
    play.h = nullptr;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    return status;
}

} // namespace cli
