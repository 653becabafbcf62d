#include "convert/workers.h"

WorkerPool::WorkerPool(unsigned nWorkers) {
    grow(nWorkers);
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

WorkerPool &WorkerPool::shared() {
    // Destroyed at exit and when the library is unloaded, so that no thread
    // runs the library's code once it is gone.
    static WorkerPool pool(0);
    return pool;
}

void WorkerPool::grow(unsigned n) {
    std::lock_guard<std::mutex> lock(m_);
    try {
        while (threads_.size() < n)
            threads_.emplace_back([this] { work(); });
    } catch (...) {
        // Fewer helpers than asked for: the callers still do all the work
        // that nobody else takes.
    }
}

size_t WorkerPool::threads() const {
    std::lock_guard<std::mutex> lock(m_);
    return threads_.size();
}

unsigned WorkerPool::takeable(bool fWorker) const {
    unsigned best = kMostBatches;
    for (unsigned b = 0; b < kMostBatches; ++b) {
        const Batch &x = batches_[b];
        if (!x.queued || x.next >= x.count || (fWorker && x.active >= x.most)) continue;
        if (best == kMostBatches || x.serial < batches_[best].serial) best = b;
    }
    return best;
}

void WorkerPool::runOne(std::unique_lock<std::mutex> &lock, unsigned batch, bool fWorker) {
    Batch &x = batches_[batch];
    const uint32_t i = x.next++;
    const Task task = x.task;
    void *const context = x.context;
    if (fWorker) ++x.active;
    lock.unlock();
    task(context, i);
    lock.lock();
    if (fWorker) {
        --x.active;
        // A worker let go of the batch: another may take its next piece.
        if (x.next < x.count) wake_.notify_one();
    }
    if (++x.done == x.count) done_.notify_all();
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || takeable(true) != kMostBatches; });
        if (stop_) return;
        runOne(lock, takeable(true), true);
    }
}

unsigned WorkerPool::slotOf(Ticket t) const {
    const unsigned slot = unsigned(t % kMostBatches);
    const Batch &x = batches_[slot];
    return x.queued && x.serial == t / kMostBatches ? slot : kMostBatches;
}

WorkerPool::Ticket WorkerPool::post(Task task, void *pContext, uint32_t count,
                                    unsigned nMostWorkers) {
    for (;;) {
        unsigned slot = kMostBatches, oldest = kMostBatches;
        uint64_t serial = 0;
        {
            std::lock_guard<std::mutex> lock(m_);
            for (unsigned b = 0; b < kMostBatches && slot == kMostBatches; ++b) {
                const Batch &x = batches_[b];
                if (!x.queued)
                    slot = b;
                else if (oldest == kMostBatches || x.serial < batches_[oldest].serial)
                    oldest = b;
            }
            if (slot != kMostBatches) {
                serial = ++posted_;
                batches_[slot] = {task, pContext, count, 0, 0, nMostWorkers, 0, true, serial};
            } else {
                serial = batches_[oldest].serial;
            }
        }
        if (slot != kMostBatches) {
            wake_.notify_all();
            return serial * kMostBatches + slot;
        }
        // Every slot taken: the oldest batch is finished here first, so a
        // caller that queues too much only waits, it never loses work.
        finish(serial * kMostBatches + oldest);
    }
}

void WorkerPool::finish(Ticket t) {
    std::unique_lock<std::mutex> lock(m_);
    const unsigned batch = slotOf(t);
    if (batch == kMostBatches) return; // finished already, to make room
    Batch &x = batches_[batch];
    while (x.done < x.count) {
        const unsigned b = x.next < x.count ? batch : takeable(false);
        if (b != kMostBatches)
            runOne(lock, b, false);
        else
            done_.wait(lock);
    }
    x.queued = false;
}

void WorkerPool::cancel(Ticket t) {
    std::unique_lock<std::mutex> lock(m_);
    const unsigned batch = slotOf(t);
    if (batch == kMostBatches) return;
    Batch &x = batches_[batch];
    x.count = x.next;
    done_.wait(lock, [&] { return x.done >= x.count; });
    x.queued = false;
}

void WorkerPool::cancel() {
    std::unique_lock<std::mutex> lock(m_);
    for (Batch &x : batches_)
        if (x.queued) x.count = x.next;
    done_.wait(lock, [&] {
        for (const Batch &x : batches_)
            if (x.queued && x.done < x.count) return false;
        return true;
    });
    for (Batch &x : batches_)
        x.queued = false;
}
