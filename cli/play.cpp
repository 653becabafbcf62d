// morvante play: streams a WAVE file to the sound output until it ends or is
// stopped. On a terminal the keys steer it (space pauses, the arrows seek,
// q or Esc stops) and a status line shows where it is; otherwise one line at
// the end says how far it got.
#include "commands.h"

#include "morvante.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// The signal that asked to stop (SIGINT, SIGTERM, SIGHUP), or 0.
// Atomic, not a volatile flag: the handler may run on any of the process's
// threads (the sound output has its own).
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The write end of a pipe that the playback loop polls, so that a stop
// signal wakes it wherever the signal is delivered; -1 while none.
std::atomic<int> gWakeFd{-1};

void onStopSignal(int sig) {
    gSignal = sig;
    const int saved = errno;
    if (const int fd = gWakeFd.load(); fd >= 0) {
        const char c = 0;
        [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
    }
    errno = saved;
}

// The terminal's modes before playback changed them. Kept where a signal
// handler can reach them: a crash must not leave the user's terminal
// without echo.
struct termios gSavedModes;
volatile std::sig_atomic_t gModesChanged = 0;

void restoreTerminal() {
    if (gModesChanged) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedModes);
        gModesChanged = 0;
    }
}

// A crash on the way: give the terminal back, then die of the same signal
// (the handler was reset to the default as it was entered).
void onCrash(int sig) {
    restoreTerminal();
    ::raise(sig);
}

// The modes while playing, for a return from Ctrl-Z.
struct termios gRawModes;

// Ctrl-Z: the shell gets its terminal back as it was; when the job goes on
// in the foreground again (SIGCONT) the keys work as before.
void onSuspend(int sig) {
    const int saved = errno;
    restoreTerminal();
    struct sigaction dfl {
    }, mine{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig); // stops here until SIGCONT
    sigaction(sig, &mine, nullptr);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &gRawModes) == 0) gModesChanged = 1;
    errno = saved;
}

constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Keys without echo and without waiting for Enter, for as long as it lives.
// Ctrl-C still sends SIGINT.
class RawTerminal {
  public:
    RawTerminal() {
        if (::tcgetattr(STDIN_FILENO, &gSavedModes) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = onCrash;
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(kCrashSignals); ++i)
            sigaction(kCrashSignals[i], &sa, &old_[i]);
        struct termios raw = gSavedModes;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        gRawModes = raw;
        gModesChanged = 1;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) gModesChanged = 0;
        struct sigaction tstp {};
        tstp.sa_handler = onSuspend;
        sigemptyset(&tstp.sa_mask);
        sigaction(SIGTSTP, &tstp, &oldTstp_);
        active_ = true;
    }
    ~RawTerminal() {
        if (active_) sigaction(SIGTSTP, &oldTstp_, nullptr);
        restoreTerminal();
        if (!active_) return;
        for (size_t i = 0; i < std::size(kCrashSignals); ++i)
            sigaction(kCrashSignals[i], &old_[i], nullptr);
    }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;

  private:
    bool active_ = false;
    struct sigaction old_[std::size(kCrashSignals)]{};
    struct sigaction oldTstp_ {};
};

// SIGINT, SIGTERM and SIGHUP stop the playback instead of the process, so
// that the device is closed and the terminal restored on the way out.
class StopSignals {
  public:
    StopSignals() {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
            gWakeFd = pipe_[1];
        } else {
            pipe_[0] = pipe_[1] = -1;
        }
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], &sa, &old_[i]);
        // One that came before, while the file was opened, stops it as well.
        if (const int sig = caughtSignal()) gSignal = sig;
    }
    ~StopSignals() {
        for (size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], &old_[i], nullptr);
        gWakeFd = -1;
        for (const int fd : pipe_)
            if (fd >= 0) ::close(fd);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    // Polls readable once a stop signal has come; -1 when there is no pipe.
    int descriptor() const { return pipe_[0]; }

  private:
    struct sigaction old_[std::size(kStopSignals)]{};
    int pipe_[2];
};

std::string clock(uint32_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u:%02u.%u", ms / 60000, ms / 1000 % 60, ms / 100 % 10);
    return buf;
}

// "PCM 16-bit 44100 Hz mono", "ADPCM 22050 Hz stereo".
std::string formatLine(const MorvanteWaveInfo &w) {
    std::string s = w.szFormatName;
    if (w.wFormatTag == 1) s += " " + std::to_string(w.wBitsPerSample) + "-bit";
    s += " " + std::to_string(w.nSamplesPerSec) + " Hz";
    s += w.nChannels == 1 ? " mono" : w.nChannels == 2 ? " stereo" : "";
    return s;
}

// A meter of `cells` cells for a peak of 0..32767, on a scale of decibels
// from -48 dB (empty) to full scale (full).
std::string meter(uint16_t peak, int cells) {
    int lit = 0;
    if (peak > 0) {
        const double db = 20.0 * std::log10(double(peak) / 32767.0);
        lit = int(std::lround((db + 48.0) / 48.0 * cells));
        lit = std::clamp(lit, peak > 0 ? 1 : 0, cells);
    }
    return "[" + std::string(size_t(lit), '#') + std::string(size_t(cells - lit), '-') + "]";
}

int terminalWidth() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

struct Status {
    std::string format;
    uint32_t elapsed = 0, total = 0;
    bool paused = false;
    bool meters = true;
    MorvantePlayLevels levels{};
    // Once the first damaged block has been heard (as silence): said on the
    // line from then on, so the gap is not taken for a fault of the sound.
    std::string damaged;
};

// The status line, fitted into `width` columns: what matters most stays when
// the terminal is narrow (the time first, then the pause, the time left, the
// meters, the format).
std::string statusLine(const Status &s, int width) {
    const std::string time = clock(s.elapsed) + " / " + clock(s.total);
    // Rounded up, so that elapsed and left add up to the total as shown.
    const uint32_t rest = s.total > s.elapsed ? s.total - s.elapsed : 0;
    const std::string left = "-" + clock((rest + 99) / 100 * 100);
    const std::string paused = (s.paused ? "  paused" : "") + s.damaged;
    const int room = std::max(1, width - 1); // the last column would wrap
    auto meters = [&](int cells) {
        if (cells <= 0 || !s.meters) return std::string();
        const uint32_t n = std::clamp<uint32_t>(s.levels.nChannels, 1, 2);
        std::string m;
        for (uint32_t c = 0; c < n; ++c)
            m += std::string(c ? " " : "  ") + (n == 2 ? (c ? "R" : "L") : "") +
                 meter(s.levels.awPeak[c], cells);
        return m;
    };
    for (const bool withFormat : {true, false}) {
        for (const bool withLeft : {true, false}) {
            const std::string head =
                (withFormat ? s.format + "  " : "") + time + (withLeft ? "  " + left : "");
            for (const int cells : {20, 12, 8, 4, 0}) {
                const std::string line = head + meters(cells) + paused;
                if (int(line.size()) <= room) return line;
            }
        }
    }
    return (time + paused).substr(0, size_t(room));
}

std::string playFailure(const std::string &path, int32_t result, const std::string &format,
                        const std::string &device, bool fromEnvironment) {
    switch (result) {
    case MORVANTE_ERR_NOTPLAYABLE:
        // The library names the format, or the channels, it cannot play.
        if (const char *why = MorvanteGetErrorReason(); why && *why)
            return "cannot play '" + shown(path) + "': " + why;
        return failure(path, result) + " (" + format + ")";
    case MORVANTE_ERR_PLAYFAILED:
        // The library says why when ALSA itself is missing.
        if (const char *why = MorvanteGetErrorReason(); why && *why)
            return failure(path, result) + ": " + why + " (--device null plays silently)";
        if (device != "sound")
            return failure(path, result) + ": the sound output '" + device + "'" +
                   (fromEnvironment ? " (named by $AUDIODEV)" : "") +
                   " could not be opened (--list-devices shows the ALSA devices)";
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

void printDevice(void *pUser, const char *pszName, const char *pszDescription) {
    // The name null is the tool's own silent output (listed below): ALSA's
    // device of that name cannot be chosen by it.
    if (std::strcmp(pszName, "null") == 0) return;
    ++*static_cast<int *>(pUser);
    std::printf("%s\n", pszName);
    std::string d = pszDescription;
    size_t at = 0;
    while (at < d.size()) {
        const size_t end = std::min(d.find('\n', at), d.size());
        std::printf("    %s\n", d.substr(at, end - at).c_str());
        at = end + 1;
    }
}

int listDevices() {
    int n = 0;
    if (MorvanteListOutputDevices(printDevice, &n) < 0) {
        const char *why = MorvanteGetErrorReason();
        error(why && *why ? std::string("no list of the sound devices: ") + why
                          : std::string("ALSA gives no list of its devices"));
        return 1;
    }
    std::printf("null\n    Morvante's silent output: plays in real time, for machines without "
                "sound\n    (this name is the tool's own, not ALSA's null device, which "
                "discards at once)\n");
    return 0;
}

// The device named on the command line, else $AUDIODEV, else the sound
// output's default.
std::string chosenDevice(const PlayOptions &o) {
    if (!o.device.empty()) return o.device;
    const char *env = std::getenv("AUDIODEV");
    return env && *env ? env : "sound";
}

// A sound server's mixer shows the stream under the name the ALSA plugin
// gives its client: the pulse plugin's client takes PULSE_PROP_OVERRIDE, the
// pipewire plugin's stream PIPEWIRE_ALSA. The user's own settings win.
void nameTheStream() {
    const char *prop = std::getenv("PULSE_PROP");
    if (!std::getenv("PULSE_PROP_OVERRIDE") && !(prop && std::strstr(prop, "application.name")))
        ::setenv("PULSE_PROP_OVERRIDE", "application.name='Morvante' media.role='music'", 0);
    ::setenv("PIPEWIRE_ALSA", "{ application.name = \"Morvante\" media.role = \"Music\" }", 0);
}

// What the keys asked for.
enum class Key { None, Pause, Quit, Back, Forward };

// Reads what the terminal holds and returns the keys in it. A lone Esc is
// told from the start of an arrow's sequence by what follows at once.
std::vector<Key> readKeys() {
    std::vector<Key> keys;
    char buf[64];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return keys;
    std::string in(buf, size_t(n));
    if (in.back() == '\x1b') {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 30) > 0) {
            const ssize_t m = ::read(STDIN_FILENO, buf, sizeof buf);
            if (m > 0) in.append(buf, size_t(m));
        }
    }
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == ' ') {
            keys.push_back(Key::Pause);
        } else if (c == 'q' || c == 'Q') {
            keys.push_back(Key::Quit);
        } else if (c == '\x1b') {
            if (i + 2 < in.size() && (in[i + 1] == '[' || in[i + 1] == 'O')) {
                if (in[i + 2] == 'C') keys.push_back(Key::Forward);
                if (in[i + 2] == 'D') keys.push_back(Key::Back);
                i += 2;
            } else {
                keys.push_back(Key::Quit);
            }
        }
    }
    return keys;
}

// The playback closes on every path out of the command.
struct Playback {
    MorvantePlayback *h = nullptr;
    ~Playback() { MorvantePlaybackClose(h); }
};

constexpr int32_t kSeekMs = 5000;
constexpr auto kRedraw = std::chrono::milliseconds(100); // at most ten a second

} // namespace

int runPlay(const PlayOptions &o) {
    if (o.listDevices) return listDevices();
    const std::string device = chosenDevice(o);
    if (device == "null") {
        MorvanteSetOutputDevice(MORVANTE_DEVICE_NULL);
    } else if (device == "sound") {
        MorvanteSetOutputDevice(MORVANTE_DEVICE_SOUND);
    } else if (MorvanteSetOutputDeviceName(device.c_str()) != 0) {
        error("the device name '" + device + "' is too long");
        return 1;
    }
    nameTheStream();
    MorvanteShowDeviceErrors(o.trace);
    if (o.steps) return runSteps(o);

    // The file is opened and parsed once: the playback reads the same open.
    Playback play;
    MorvanteWaveInfo w{};
    w.cbStruct = sizeof w;
    {
        QuestionsAbout about(o.path);
        MorvanteWaveFile *wave = nullptr;
        // INFO items the table lacks are kept without a question, as info
        // and the conversions keep them: playing changes nothing in them.
        int32_t r = MorvanteWaveOpenEx(o.path.c_str(), MORVANTE_OPEN_KEEPUNKNOWNINFO, &wave);
        if (r == MORVANTE_ERR_NONE) {
            MorvanteWaveGetInfo(wave, &w);
            r = MorvantePlaybackOpenWave(wave, &play.h);
            MorvanteWaveClose(wave);
        }
        if (r != MORVANTE_ERR_NONE) {
            error(openFailure(o.path, r));
            return 1;
        }
    }
    Status st;
    st.format = formatLine(w);
    st.total = w.dwFrames ? w.dwDurationMs : w.dwDataDurationMs;

    StopSignals signals;
    const bool live = ::isatty(STDERR_FILENO) && !o.quiet;
    // Keys only for a job in the terminal's foreground: one started with &
    // would be stopped for touching the terminal's modes.
    const bool keys = ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();

    // The damaged blocks the playback has read; said once the sound reaches
    // the first, or at the end.
    MorvanteDamage damage{};
    auto noteDamage = [&](uint32_t dwFrames) {
        if (!st.damaged.empty()) return;
        damage = MorvanteDamage{};
        damage.cbStruct = sizeof damage;
        if (MorvantePlaybackGetDamage(play.h, &damage) == MORVANTE_ERR_NONE && damage.dwBlocks &&
            dwFrames >= damage.dwFirstFrame)
            st.damaged = "  damaged file: block " + std::to_string(damage.dwFirstBlock) + " at " +
                         frameTime(damage.dwFirstFrame, w.nSamplesPerSec) + " plays as silence";
    };

    int status = 0;
    bool stopped = false;
    const int32_t r = MorvantePlaybackStart(play.h);
    if (r != MORVANTE_ERR_NONE) {
        error(playFailure(o.path, r, w.szFormatName, device, o.device.empty()));
        return 1;
    }
    {
        std::optional<RawTerminal> term;
        if (keys) term.emplace();
        if (live)
            std::fprintf(stderr, "Playing %s\n",
                         shown(o.path) == "-" ? "standard input" : o.path.c_str());
        Clock::time_point drawn{};
        bool drawnPaused = false; // the line shown says "paused"
        auto draw = [&] {
            if (!live) return;
            const auto now = Clock::now();
            if (now - drawn < kRedraw) return;
            const std::string line = "\r" + statusLine(st, terminalWidth()) + "\x1b[K";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            drawn = now;
            drawnPaused = st.paused;
        };
        bool keysOpen = keys; // until the terminal hangs up
        // The loop sleeps until something needs it: a notification of the
        // device (a buffer to refill), a key, a stop signal or, while a
        // status line is shown and moves, its next redraw. Without the
        // message descriptor it falls back to short waits.
        const int messages = MorvanteGetMessageDescriptor();
        while (MorvantePlaybackIsPlaying(play.h) && !gSignal) {
            bool quit = false;
            std::vector<pollfd> fds;
            if (messages >= 0) fds.push_back({messages, POLLIN, 0});
            if (signals.descriptor() >= 0) fds.push_back({signals.descriptor(), POLLIN, 0});
            const size_t keyAt = fds.size();
            if (keysOpen) fds.push_back({STDIN_FILENO, POLLIN, 0});
            int timeout = -1;
            if (live && !(st.paused && drawnPaused))
                timeout = int(std::chrono::ceil<std::chrono::milliseconds>(
                                  std::max(Clock::duration::zero(), drawn + kRedraw - Clock::now()))
                                  .count());
            if (messages < 0) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
            const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
            if (ready > 0 && keysOpen && !(fds[keyAt].revents & POLLIN) &&
                (fds[keyAt].revents & (POLLHUP | POLLERR | POLLNVAL)))
                keysOpen = false;
            if (ready > 0 && keysOpen && (fds[keyAt].revents & POLLIN)) {
                for (const Key k : readKeys()) {
                    int32_t e = MORVANTE_ERR_NONE;
                    switch (k) {
                    case Key::Pause:
                        e = MorvantePlaybackIsPaused(play.h) ? MorvantePlaybackResume(play.h)
                                                             : MorvantePlaybackPause(play.h);
                        break;
                    case Key::Back:
                    case Key::Forward:
                        e = MorvantePlaybackSeek(play.h, k == Key::Back ? -kSeekMs : kSeekMs,
                                                 MORVANTE_SEEK_CUR);
                        break;
                    case Key::Quit:
                        quit = true;
                        break;
                    case Key::None:
                        break;
                    }
                    if (e != MORVANTE_ERR_NONE && e != MORVANTE_ERR_NOTPLAYING) {
                        error(playFailure(o.path, e, w.szFormatName, device, o.device.empty()));
                        status = 1;
                        quit = true;
                    }
                    if (quit) break;
                }
            }
            int32_t code = 0;
            if (MorvanteDispatchMessages(&code) == MORVANTE_QUIT) break;
            if (quit) {
                stopped = true;
                break;
            }
            MorvantePlayPosition pos{};
            pos.cbStruct = sizeof pos;
            if (MorvantePlaybackGetPosition(play.h, &pos) == MORVANTE_ERR_NONE) {
                st.elapsed = pos.dwMs;
                noteDamage(pos.dwFrames);
            }
            st.paused = MorvantePlaybackIsPaused(play.h) != 0;
            st.levels = MorvantePlayLevels{};
            st.levels.cbStruct = sizeof st.levels;
            if (MorvantePlaybackGetLevels(play.h, &st.levels) != MORVANTE_ERR_NONE)
                st.levels.nChannels = w.nChannels;
            draw();
        }
        if (!MorvantePlaybackIsPlaying(play.h) && !stopped) {
            st.elapsed = std::max(st.elapsed, st.total);
            noteDamage(UINT32_MAX);
        }
        if (gSignal || stopped) {
            MorvantePlaybackStop(play.h); // output stops at once
            stopped = true;
            if (gSignal) status = 128 + gSignal;
        }
        st.paused = false;
        st.meters = false;
        // The last line tells all that was heard.
        if (!st.damaged.empty() && MorvantePlaybackGetDamage(play.h, &damage) == MORVANTE_ERR_NONE)
            st.damaged = "  damaged file: " + damageSummary(damage, w.nSamplesPerSec) +
                         "; played as silence";
        if (live) {
            const std::string line = "\r" + statusLine(st, terminalWidth() - 10) +
                                     (stopped ? " (stopped)" : "") + "\x1b[K\n";
            std::fputs(line.c_str(), stderr);
        } else if (!o.quiet) {
            std::fprintf(stderr, "%s / %s%s%s\n", clock(st.elapsed).c_str(),
                         clock(st.total).c_str(), stopped ? " (stopped)" : "", st.damaged.c_str());
        }
    }
    MorvantePlaybackClose(play.h);
    play.h = nullptr;
    return status;
}

} // namespace cli
