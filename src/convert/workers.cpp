#include "convert/workers.h"

WorkerPool::WorkerPool(unsigned nWorkers) {
    try {
        for (unsigned i = 0; i < nWorkers; ++i)
            threads_.emplace_back([this] { work(); });
    } catch (...) {
        // Fewer helpers than asked for: the caller still does all the work
        // that nobody else takes.
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void WorkerPool::drain() {
    std::unique_lock<std::mutex> lock(m_);
    while (next_ < count_) {
        const uint32_t i = next_++;
        lock.unlock();
        task_(context_, i);
        lock.lock();
    }
}

void WorkerPool::work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        ++busy_;
        lock.unlock();
        drain();
        lock.lock();
        if (--busy_ == 0) done_.notify_all();
    }
}

void WorkerPool::start(Task task, void *pContext, uint32_t count) {
    {
        std::lock_guard<std::mutex> lock(m_);
        task_ = task;
        context_ = pContext;
        count_ = count;
        next_ = 0;
        ++generation_;
    }
    wake_.notify_all();
}

void WorkerPool::wait() {
    drain();
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [&] { return busy_ == 0 && next_ >= count_; });
}
