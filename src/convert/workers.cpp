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
    cancel();
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

unsigned WorkerPool::takeable() const {
    unsigned best = kMostBatches;
    for (unsigned b = 0; b < kMostBatches; ++b) {
        const Batch &x = batches_[b];
        if (x.queued && x.next < x.count && (best == kMostBatches || serial_[b] < serial_[best]))
            best = b;
    }
    return best;
}

void WorkerPool::runOne(std::unique_lock<std::mutex> &lock, unsigned batch) {
    Batch &x = batches_[batch];
    const uint32_t i = x.next++;
    const Task task = x.task;
    void *const context = x.context;
    lock.unlock();
    task(context, i);
    lock.lock();
    if (++x.done == x.count) done_.notify_all();
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || takeable() != kMostBatches; });
        if (stop_) return;
        runOne(lock, takeable());
    }
}

unsigned WorkerPool::post(Task task, void *pContext, uint32_t count) {
    unsigned slot = kMostBatches;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (unsigned b = 0; b < kMostBatches && slot == kMostBatches; ++b)
            if (!batches_[b].queued) slot = b;
    }
    if (slot == kMostBatches) {
        // Every slot taken: the oldest batch is finished here first, so a
        // caller that queues too much only waits, it never loses work.
        unsigned oldest = 0;
        {
            std::lock_guard<std::mutex> lock(m_);
            for (unsigned b = 1; b < kMostBatches; ++b)
                if (serial_[b] < serial_[oldest]) oldest = b;
        }
        finish(oldest);
        slot = oldest;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        batches_[slot] = {task, pContext, count, 0, 0, true};
        serial_[slot] = ++posted_;
    }
    wake_.notify_all();
    return slot;
}

void WorkerPool::finish(unsigned batch) {
    std::unique_lock<std::mutex> lock(m_);
    Batch &x = batches_[batch];
    while (x.done < x.count) {
        const unsigned b = x.next < x.count ? batch : takeable();
        if (b != kMostBatches)
            runOne(lock, b);
        else
            done_.wait(lock);
    }
    x.queued = false;
}

void WorkerPool::cancel() {
    std::unique_lock<std::mutex> lock(m_);
    for (Batch &x : batches_)
        x.count = x.next;
    done_.wait(lock, [&] {
        for (const Batch &x : batches_)
            if (x.done < x.count) return false;
        return true;
    });
    for (Batch &x : batches_)
        x.queued = false;
}
