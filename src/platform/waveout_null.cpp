// The silent device: plays every buffer in real time and hands it back when
// its last frame would have sounded, for machines without sound output.
#include "platform/waveout.h"
#include "platform/waveout_backend.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A worker thread times the front item of the queue against a steady clock. While running,
// frontStart_ is the moment that item began; while paused, frontPlayed_ holds how much of it has
// played. m_ guards the queue and these times and is held during itemDone, so the sink must not
// call back into the backend from there.
class NullBackend final : public WaveOutBackend {
  public:
    explicit NullBackend(WaveOutSink &sink) : sink_(sink) {}
    ~NullBackend() override { stopThread(); }

    uint16_t open(const waveformat_extended_tag &pcm, uint32_t) override {
        rate_ = pcm.nSamplesPerSec;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            return MMSYSERR_NOMEM;
        }
        return MMSYSERR_NOERROR;
    }
    uint16_t write(WaveOutItem *item) override {
        std::lock_guard lock(m_);
        // With nothing queued the item starts now, and the silence before it does not count as
        // played. Otherwise it begins where the item before it ends.
        if (queue_.empty()) {
            frontStart_ = Clock::now();
            frontPlayed_ = {};
        }
        queue_.push_back(item);
        cv_.notify_all();
        return MMSYSERR_NOERROR;
    }
    void pause() override {
        std::lock_guard lock(m_);
        if (paused_) return;
        frontPlayed_ = queue_.empty() ? Clock::duration{} : Clock::now() - frontStart_;
        paused_ = true;
    }
    void restart() override {
        std::lock_guard lock(m_);
        if (!paused_) return;
        paused_ = false;
        // Moves the start back by what had already played: paused 30 ms into a 100 ms item, 70 ms
        // are left however long the pause was.
        frontStart_ = Clock::now() - frontPlayed_;
        frontPlayed_ = {};
        cv_.notify_all();
    }
    void reset() override {
        std::lock_guard lock(m_);
        while (!queue_.empty()) {
            WaveOutItem *item = queue_.front();
            queue_.pop_front();
            sink_.itemDone(item);
        }
        frontPlayed_ = {};
        framesDone_ = 0;
    }
    uint32_t position() override {
        std::lock_guard lock(m_);
        uint64_t frames = framesDone_;
        if (!queue_.empty()) {
            const auto played = paused_ ? frontPlayed_ : playedOfFront(Clock::now());
            // A quarter of a second at 8000 Hz gives 250000 * 8000 / 1000000 = 2000 frames. The
            // cap below stops the count at the item's end while the worker is late to remove it.
            const uint64_t f =
                uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(played).count()) *
                rate_ / 1000000;
            frames += std::min<uint64_t>(f, queue_.front()->frames);
        }
        return uint32_t(frames);
    }
    void close() override { stopThread(); }

  private:
    Clock::duration duration(const WaveOutItem *item) const {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::microseconds(uint64_t(item->frames) * 1000000 / rate_));
    }
    Clock::duration playedOfFront(Clock::time_point now) const {
        return paused_ ? frontPlayed_ : now - frontStart_;
    }
    void run() {
        std::unique_lock lock(m_);
        while (!quit_) {
            if (paused_ || queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            const auto end = frontStart_ + duration(queue_.front());
            if (Clock::now() < end) {
                // A write, pause, restart or stop also ends this wait, so the state is looked at
                // afresh each time.
                cv_.wait_until(lock, end);
                continue;
            }
            WaveOutItem *item = queue_.front();
            queue_.pop_front();
            framesDone_ += item->frames;
            // The next item starts when this one was due, not when the worker woke, so late
            // wakeups do not add up over a long queue.
            frontStart_ = end;
            sink_.itemDone(item);
        }
    }
    void stopThread() {
        {
            std::lock_guard lock(m_);
            // Set under the lock, so that the worker cannot test quit_, miss the notification and
            // then wait for good.
            quit_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    WaveOutSink &sink_;
    uint32_t rate_ = 1;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
    std::deque<WaveOutItem *> queue_;
    bool paused_ = false, quit_ = false;
    Clock::time_point frontStart_{};
    Clock::duration frontPlayed_{};
    uint64_t framesDone_ = 0;
};

} // namespace

std::unique_ptr<WaveOutBackend> makeNullBackend(WaveOutSink &sink) {
    return std::make_unique<NullBackend>(sink);
}
