// A PCM for ALSA, loaded by the tests' own ALSA configuration, that plays in
// real time without any sound hardware and appends every frame that has
// played to a file, at the moment it plays: what was written but not yet
// played when the stream is dropped never reaches the file. So the file
// shows exactly which frames the tool had played, whatever it did between
// (pause, seek, stop).
//
//   pcm_type.paced { lib "/path/to/this.so" }
//   pcm.name { type paced file "/path/played.raw" pause 1 }
//
// With "pause 0" the PCM has no pause, as some hardware has none.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Paced {
    snd_pcm_ioplug_t io{};
    int out = -1;   // the file of played frames
    int timer = -1; // wakes the writer while it waits for room
    unsigned frameBytes = 1;
    std::vector<unsigned char> pending; // written, not yet played, in order
    snd_pcm_uframes_t played = 0;       // since the last prepare
    bool running = false;
    Clock::time_point last{};
    double carry = 0; // a fraction of a frame of time not yet played

    // Plays the frames whose time has come.
    void advance() {
        if (!running) return;
        const auto now = Clock::now();
        const double due = std::chrono::duration<double>(now - last).count() * io.rate + carry;
        last = now;
        auto n = snd_pcm_uframes_t(due);
        carry = due - double(n);
        const snd_pcm_uframes_t queued = pending.size() / frameBytes;
        if (n >= queued) {
            n = queued;
            carry = 0;
        }
        if (n == 0) return;
        const size_t bytes = size_t(n) * frameBytes;
        size_t done = 0;
        while (done < bytes) {
            const ssize_t w = ::write(out, pending.data() + done, bytes - done);
            if (w <= 0) break;
            done += size_t(w);
        }
        pending.erase(pending.begin(), pending.begin() + ptrdiff_t(bytes));
        played += n;
    }
};

Paced *self(snd_pcm_ioplug_t *io) {
    return static_cast<Paced *>(io->private_data);
}

int pacedStart(snd_pcm_ioplug_t *io) {
    Paced *p = self(io);
    p->running = true;
    p->last = Clock::now();
    p->carry = 0;
    return 0;
}

int pacedStop(snd_pcm_ioplug_t *io) {
    Paced *p = self(io);
    p->advance(); // what played up to the stop is heard
    p->running = false;
    p->pending.clear(); // dropped: never played
    return 0;
}

int pacedPause(snd_pcm_ioplug_t *io, int enable) {
    Paced *p = self(io);
    if (enable) {
        p->advance();
        p->running = false;
    } else {
        p->running = true;
        p->last = Clock::now();
    }
    return 0;
}

snd_pcm_sframes_t pacedPointer(snd_pcm_ioplug_t *io) {
    Paced *p = self(io);
    p->advance();
    return snd_pcm_sframes_t(p->played);
}

snd_pcm_sframes_t pacedTransfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Paced *p = self(io);
    const auto *base = static_cast<const unsigned char *>(areas[0].addr) +
                       (areas[0].first + areas[0].step * offset) / 8;
    try {
        p->pending.insert(p->pending.end(), base, base + size_t(size) * p->frameBytes);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    return snd_pcm_sframes_t(size);
}

int pacedPrepare(snd_pcm_ioplug_t *io) {
    Paced *p = self(io);
    p->pending.clear();
    p->played = 0;
    p->running = false;
    return 0;
}

int pacedHwParams(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    Paced *p = self(io);
    p->frameBytes = unsigned(snd_pcm_format_physical_width(io->format) / 8) * io->channels;
    return 0;
}

int pacedPollRevents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                     unsigned short *revents) {
    Paced *p = self(io);
    uint64_t ticks;
    if (nfds > 0 && (pfd[0].revents & POLLIN))
        while (::read(p->timer, &ticks, sizeof ticks) > 0) {
        }
    *revents = POLLOUT;
    return 0;
}

int pacedClose(snd_pcm_ioplug_t *io) {
    Paced *p = self(io);
    if (p->out >= 0) ::close(p->out);
    if (p->timer >= 0) ::close(p->timer);
    delete p;
    return 0;
}

snd_pcm_ioplug_callback_t callbacks(bool fPause) {
    snd_pcm_ioplug_callback_t c{};
    c.start = pacedStart;
    c.stop = pacedStop;
    c.pointer = pacedPointer;
    c.transfer = pacedTransfer;
    c.close = pacedClose;
    c.hw_params = pacedHwParams;
    c.prepare = pacedPrepare;
    c.pause = fPause ? pacedPause : nullptr;
    c.poll_revents = pacedPollRevents;
    return c;
}
const snd_pcm_ioplug_callback_t kWithPause = callbacks(true);
const snd_pcm_ioplug_callback_t kWithoutPause = callbacks(false);

} // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(paced) {
    static_cast<void>(root);
    const char *file = nullptr;
    long pause = 1;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint"))
            continue;
        if (!std::strcmp(id, "file")) {
            if (snd_config_get_string(n, &file) < 0) return -EINVAL;
        } else if (!std::strcmp(id, "pause")) {
            if (snd_config_get_integer(n, &pause) < 0) return -EINVAL;
        } else {
            return -EINVAL;
        }
    }
    if (!file || stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

    auto *p = new (std::nothrow) Paced;
    if (!p) return -ENOMEM;
    p->out = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    p->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->out < 0 || p->timer < 0) {
        const int e = -errno;
        if (p->out >= 0) ::close(p->out);
        if (p->timer >= 0) ::close(p->timer);
        delete p;
        return e;
    }
    const itimerspec every5ms{{0, 5000000}, {0, 5000000}};
    ::timerfd_settime(p->timer, 0, &every5ms, nullptr);

    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "paced test PCM";
    p->io.callback = pause ? &kWithPause : &kWithoutPause;
    p->io.private_data = p;
    p->io.poll_fd = p->timer;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        pacedClose(&p->io);
        return err;
    }
    const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned int formats[] = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, 1000, 384000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                               1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(paced);
