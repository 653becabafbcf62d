// The sound output: an ALSA PCM ("default" unless another is named), which
// also reaches a sound server where one runs. A worker thread per open device writes the queued
// buffers to ALSA and hands each one back once its last frame has been played (the frames written
// minus ALSA's delay). It never calls the library: handing back only marks the header and posts a
// notification to the opening thread's queue.
//
// ALSA's library is loaded when the first device is opened or listed, not
// with ours: a host that only converts never pays for loading and relocating
// it, and the library works where ALSA is not installed (a server, a
// container), where only playback on the sound output fails, saying why.
#include "platform/reason.h"
#include "platform/waveout.h"
#include "platform/waveout_backend.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <deque>
#include <dlfcn.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Every function of ALSA's library that the sound output calls.
#define MV_ALSA_FUNCTIONS(X)                                                                       \
    X(snd_pcm_open)                                                                                \
    X(snd_pcm_set_params)                                                                          \
    X(snd_pcm_hw_params_sizeof)                                                                    \
    X(snd_pcm_hw_params_current)                                                                   \
    X(snd_pcm_hw_params_can_pause)                                                                 \
    X(snd_pcm_state)                                                                               \
    X(snd_pcm_pause)                                                                               \
    X(snd_pcm_drop)                                                                                \
    X(snd_pcm_prepare)                                                                             \
    X(snd_pcm_resume)                                                                              \
    X(snd_pcm_delay)                                                                               \
    X(snd_pcm_writei)                                                                              \
    X(snd_pcm_start)                                                                               \
    X(snd_pcm_poll_descriptors_count)                                                              \
    X(snd_pcm_poll_descriptors)                                                                    \
    X(snd_pcm_poll_descriptors_revents)                                                            \
    X(snd_pcm_close)                                                                               \
    X(snd_device_name_hint)                                                                        \
    X(snd_device_name_get_hint)                                                                    \
    X(snd_device_name_free_hint)                                                                   \
    X(snd_lib_error_set_handler)

constexpr char kAlsaLibrary[] = "libasound.so.2";

struct AlsaApi {
#define MV_ALSA_POINTER(name) decltype(&::name) name = nullptr;
    MV_ALSA_FUNCTIONS(MV_ALSA_POINTER)
#undef MV_ALSA_POINTER
};

void quietHandler(const char *, int, const char *, int, const char *, ...) {}

std::atomic<bool> gQuietErrors{false};

// ALSA's library, loaded once for the process. It stays loaded: a device's
// worker may still be in it while the process ends. When our library is
// unloaded, ALSA is left with no handler of ours to call.
class AlsaLibrary {
  public:
    ~AlsaLibrary() {
        if (loaded_.load()) api_.snd_lib_error_set_handler(nullptr);
    }
    // The functions, or null with the reason recorded when the library is
    // not there.
    const AlsaApi *get() {
        std::call_once(once_, [this] { load(); });
        if (loaded_.load()) return &api_;
        reasonSet(why_.c_str());
        return nullptr;
    }
    // The functions if the library was loaded already; null otherwise.
    const AlsaApi *ifLoaded() const { return loaded_.load() ? &api_ : nullptr; }

  private:
    void load() {
        void *h = ::dlopen(kAlsaLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char *e = ::dlerror();
            why_ = std::string("the sound system could not be loaded (") + (e ? e : kAlsaLibrary) +
                   ")";
            return;
        }
#define MV_ALSA_RESOLVE(name)                                                                      \
    api_.name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name));                            \
    if (!api_.name) {                                                                              \
        why_ = std::string("the sound system's ") + kAlsaLibrary + " lacks " #name;                \
        return;                                                                                    \
    }
        MV_ALSA_FUNCTIONS(MV_ALSA_RESOLVE)
#undef MV_ALSA_RESOLVE
        loaded_.store(true);
        api_.snd_lib_error_set_handler(gQuietErrors.load() ? quietHandler : nullptr);
    }

    std::once_flag once_;
    AlsaApi api_;
    std::atomic<bool> loaded_{false};
    std::string why_;
};

AlsaLibrary gAlsa;

// About 200 ms of sound queued in ALSA: short enough for a reset to be
// heard at once, long enough to ride out a busy moment.
constexpr unsigned kLatencyUs = 200000;
// The longest the worker sleeps while buffers wait to be handed back: it
// wakes when the first of them should have played, and looks again no
// later than this should ALSA's clock run slow.
constexpr int kMostWaitMs = 500;

uint16_t openError(int e) {
    switch (-e) {
    case EBUSY:
    case EAGAIN:
        return MMSYSERR_ALLOCATED;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return MMSYSERR_NODRIVER;
    case ENOMEM:
        return MMSYSERR_NOMEM;
    default:
        return MMSYSERR_ERROR;
    }
}

class AlsaBackend final : public WaveOutBackend {
  public:
    AlsaBackend(const AlsaApi &alsa, WaveOutSink &sink, const char *pszName)
        : a_(alsa), sink_(sink), name_(pszName) {}
    ~AlsaBackend() override { shutdown(); }

    uint16_t open(const waveformat_extended_tag &pcm, uint32_t) override {
        const snd_pcm_format_t format =
            pcm.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
        frameBytes_ = pcm.nBlockAlign;
        rate_ = pcm.nSamplesPerSec;
        // Not blocking, so that a device in use is reported instead of waited for.
        int e = a_.snd_pcm_open(&pcm_, name_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (e < 0) {
            pcm_ = nullptr;
            return openError(e);
        }
        e = a_.snd_pcm_set_params(pcm_, format, SND_PCM_ACCESS_RW_INTERLEAVED, pcm.nChannels,
                                  pcm.nSamplesPerSec, 1, kLatencyUs);
        if (e < 0) {
            shutdown();
            return e == -EINVAL ? WAVERR_BADFORMAT : openError(e);
        }
        // A device that cannot pause is stopped instead and fed again from
        // the frame it had reached.
        std::vector<unsigned char> hwSpace(a_.snd_pcm_hw_params_sizeof(), 0);
        auto *hw = reinterpret_cast<snd_pcm_hw_params_t *>(hwSpace.data());
        canPause_ =
            a_.snd_pcm_hw_params_current(pcm_, hw) == 0 && a_.snd_pcm_hw_params_can_pause(hw);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            shutdown();
            return MMSYSERR_NOMEM;
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            shutdown();
            return MMSYSERR_NOMEM;
        }
        return MMSYSERR_NOERROR;
    }

    uint16_t write(WaveOutItem *item) override {
        std::lock_guard lock(m_);
        queue_.push_back(Entry{item, 0, 0, false});
        wake();
        return MMSYSERR_NOERROR;
    }

    void pause() override {
        std::lock_guard lock(m_);
        paused_ = true;
        if (a_.snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING) return;
        if (canPause_ && a_.snd_pcm_pause(pcm_, 1) == 0) return;
        dropAt(played());
    }

    void restart() override {
        std::lock_guard lock(m_);
        paused_ = false;
        if (a_.snd_pcm_state(pcm_) == SND_PCM_STATE_PAUSED) a_.snd_pcm_pause(pcm_, 0);
        wake();
    }

    void reset() override {
        std::lock_guard lock(m_);
        a_.snd_pcm_drop(pcm_);
        a_.snd_pcm_prepare(pcm_);
        base_ = 0;
        written_ = 0;
        while (!queue_.empty()) {
            WaveOutItem *item = queue_.front().item;
            queue_.pop_front();
            sink_.itemDone(item);
        }
        wake();
    }

    uint32_t position() override {
        std::lock_guard lock(m_);
        return uint32_t(played());
    }

    void close() override { shutdown(); }

  private:
    struct Entry {
        WaveOutItem *item;
        uint32_t framesWritten; // of this item, given to ALSA
        uint64_t endMark;       // stream frame at which its last frame has played
        bool fullyWritten;
        uint64_t startMark = 0; // stream frame of its first frame (once written)
    };

    // Stops the device at stream frame `at` (what has played) and throws
    // away what it holds beyond: the items are written again from there.
    void dropAt(uint64_t at) {
        a_.snd_pcm_drop(pcm_);
        a_.snd_pcm_prepare(pcm_);
        for (Entry &e : queue_) {
            if (e.framesWritten == 0 || e.startMark + e.framesWritten <= at) continue;
            e.framesWritten = e.startMark >= at ? 0 : uint32_t(at - e.startMark);
            e.fullyWritten = false;
        }
        base_ = at;
        written_ = 0;
    }

    void wake() {
        if (wake_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        }
    }

    // Everything written has played (an underrun, or a stream that could not
    // go on): start again from an empty ring.
    void recover() {
        base_ += written_;
        written_ = 0;
        if (a_.snd_pcm_state(pcm_) == SND_PCM_STATE_SUSPENDED && a_.snd_pcm_resume(pcm_) == 0)
            return;
        a_.snd_pcm_prepare(pcm_);
    }

    // Stream frames played since the open or the last reset.
    uint64_t played() {
        if (broken_) return base_ + written_;
        switch (a_.snd_pcm_state(pcm_)) {
        case SND_PCM_STATE_RUNNING:
        case SND_PCM_STATE_DRAINING:
        case SND_PCM_STATE_PAUSED: {
            snd_pcm_sframes_t delay = 0;
            const int e = a_.snd_pcm_delay(pcm_, &delay);
            if (e == -EPIPE || e == -ESTRPIPE) {
                recover();
                return base_;
            }
            if (e < 0) return base_ + written_;
            if (delay < 0) delay = 0;
            const uint64_t d = std::min<uint64_t>(uint64_t(delay), written_);
            return base_ + written_ - d;
        }
        case SND_PCM_STATE_PREPARED:
            return base_;
        case SND_PCM_STATE_XRUN:
        case SND_PCM_STATE_SUSPENDED:
            recover();
            return base_;
        default:
            return base_ + written_;
        }
    }

    // Writes what ALSA takes; true when data is left that it did not take.
    bool feed() {
        for (Entry &e : queue_) {
            if (e.fullyWritten) continue;
            while (e.framesWritten < e.item->frames && !broken_) {
                if (e.framesWritten == 0) e.startMark = base_ + written_;
                const uint8_t *p = e.item->pData + size_t(e.framesWritten) * frameBytes_;
                const snd_pcm_sframes_t n =
                    a_.snd_pcm_writei(pcm_, p, e.item->frames - e.framesWritten);
                if (n == -EAGAIN) return true;
                if (n == -EPIPE || n == -ESTRPIPE) {
                    recover();
                    continue;
                }
                if (n < 0) {
                    // The device is gone: nothing more can play, and every
                    // buffer must still come back.
                    broken_ = true;
                    break;
                }
                e.framesWritten += uint32_t(n);
                written_ += uint64_t(n);
            }
            e.fullyWritten = true;
            e.endMark = base_ + written_;
        }
        return false;
    }

    // Milliseconds until the first queued item's last frame has played (at
    // least 1, so that a wait never spins), once all of it is written.
    int untilFrontPlayed() {
        const Entry &e = queue_.front();
        if (!e.fullyWritten || broken_ || rate_ == 0) return 1;
        const uint64_t now = played();
        const uint64_t left = e.endMark > now ? e.endMark - now : 0;
        return int(std::clamp<uint64_t>(left * 1000 / rate_ + 1, 1, kMostWaitMs));
    }

    void handBack() {
        const uint64_t now = played();
        while (!queue_.empty() && queue_.front().fullyWritten && queue_.front().endMark <= now) {
            WaveOutItem *item = queue_.front().item;
            queue_.pop_front();
            sink_.itemDone(item);
        }
    }

    void run() {
        std::unique_lock lock(m_);
        std::vector<pollfd> fds;
        while (!quit_) {
            bool blocked = false;
            if (!paused_) {
                blocked = feed();
                if (written_ > 0 && a_.snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED)
                    a_.snd_pcm_start(pcm_);
            }
            handBack();

            int timeout = -1;
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            if (blocked) {
                const int n = a_.snd_pcm_poll_descriptors_count(pcm_);
                if (n > 0) {
                    fds.resize(size_t(n) + 1);
                    a_.snd_pcm_poll_descriptors(pcm_, fds.data() + 1, unsigned(n));
                }
                timeout = 100;
            } else if (!queue_.empty() && !paused_) {
                timeout = untilFrontPlayed();
            }
            lock.unlock();
            ::poll(fds.data(), nfds_t(fds.size()), timeout);
            lock.lock();
            uint64_t count;
            while (::read(wake_, &count, sizeof count) > 0) {
            }
            if (blocked && fds.size() > 1) {
                unsigned short revents = 0;
                a_.snd_pcm_poll_descriptors_revents(pcm_, fds.data() + 1, unsigned(fds.size() - 1),
                                                    &revents);
            }
        }
    }

    void shutdown() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(m_);
                quit_ = true;
                wake();
            }
            thread_.join();
        }
        if (pcm_) {
            a_.snd_pcm_drop(pcm_);
            a_.snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
        if (wake_ >= 0) {
            ::close(wake_);
            wake_ = -1;
        }
    }

    const AlsaApi &a_;
    WaveOutSink &sink_;
    snd_pcm_t *pcm_ = nullptr;
    int wake_ = -1;
    uint32_t frameBytes_ = 1;
    uint32_t rate_ = 0;
    std::mutex m_;
    std::thread thread_;
    std::deque<Entry> queue_;
    uint64_t base_ = 0;    // frames played before the ring was last started afresh
    uint64_t written_ = 0; // frames written since then
    bool paused_ = false, quit_ = false, broken_ = false;
    bool canPause_ = false;
    std::string name_;
};

} // namespace

std::unique_ptr<WaveOutBackend> makeAlsaBackend(WaveOutSink &sink, const char *pszName) {
    const AlsaApi *alsa = gAlsa.get();
    if (!alsa) return nullptr;
    return std::make_unique<AlsaBackend>(*alsa, sink, pszName);
}

int waveOutListDevices(WAVEOUTDEVICEPROC pfn, void *pUser) {
    const AlsaApi *alsa = gAlsa.get();
    if (!alsa) return -1;
    void **hints = nullptr;
    if (alsa->snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return -1;
    int n = 0;
    for (void **h = hints; *h; ++h) {
        char *name = alsa->snd_device_name_get_hint(*h, "NAME");
        char *desc = alsa->snd_device_name_get_hint(*h, "DESC");
        char *io = alsa->snd_device_name_get_hint(*h, "IOID");
        // No IOID: the PCM plays and records.
        const bool output = !io || std::string(io) == "Output";
        if (name && output) {
            if (pfn) pfn(pUser, name, desc ? desc : "");
            ++n;
        }
        free(name);
        free(desc);
        free(io);
    }
    alsa->snd_device_name_free_hint(hints);
    return n;
}

void waveOutQuietDeviceErrors(bool fQuiet) {
    // Kept for when the library is loaded; applied now if it is.
    gQuietErrors.store(fQuiet);
    if (const AlsaApi *alsa = gAlsa.ifLoaded())
        alsa->snd_lib_error_set_handler(fQuiet ? quietHandler : nullptr);
}
