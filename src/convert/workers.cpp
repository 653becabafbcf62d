#include "convert/workers.h"

#include <algorithm>
#include <chrono>
#include <sched.h>

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

unsigned coresAllowed() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

WorkerPool::WorkerPool(unsigned nWorkers) : cores_(coresAllowed()) {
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

bool WorkerPool::coresFull() const {
    const int64_t now = nowNs();
    unsigned busy = converting_;
    for (const Caller &c : callers_)
        busy += c.queued > 0 || (c.lastEnded && now - c.lastEnded < kCallerLingerNs);
    return busy >= cores_;
}

bool WorkerPool::workerMayTake() const {
    // With no caller converting, the batches' own limits are the only ones:
    // whoever posted is busy elsewhere, and its batch must end.
    if (takeable(true) == kMostBatches) return false;
    return !finishing_ || !coresFull();
}

unsigned WorkerPool::callerEntry() {
    const std::thread::id self = std::this_thread::get_id();
    const int64_t now = nowNs();
    unsigned spare = kMostCallers;
    for (unsigned i = 0; i < kMostCallers; ++i) {
        const Caller &c = callers_[i];
        if (c.id == self) return i;
        if (spare == kMostCallers && c.queued == 0 && now - c.lastEnded >= kCallerLingerNs)
            spare = i;
    }
    if (spare != kMostCallers) callers_[spare] = {self, 0, 0};
    return spare;
}

void WorkerPool::batchLeft(Batch &x) {
    x.queued = false;
    if (x.caller == kMostCallers) return;
    Caller &c = callers_[x.caller];
    if (c.queued && --c.queued == 0) c.lastEnded = nowNs();
    x.caller = kMostCallers;
}

void WorkerPool::runOne(std::unique_lock<std::mutex> &lock, unsigned batch, bool fWorker) {
    Batch &x = batches_[batch];
    const uint32_t i = x.next++;
    const Task task = x.task;
    void *const context = x.context;
    if (fWorker) {
        ++x.active;
        ++converting_;
        // One more worker where there is room for it: each that wakes wakes
        // the next, so a post wakes no more of them than can work.
        if (workerMayTake()) wake_.notify_one();
    }
    lock.unlock();
    task(context, i);
    lock.lock();
    if (fWorker) {
        --x.active;
        --converting_;
    }
    if (++x.done == x.count) ended_[batch].notify_all();
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        // A worker that ends a piece takes the next one itself; it sleeps
        // only when there is none it may take.
        wake_.wait(lock, [&] { return stop_ || workerMayTake(); });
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
        bool wake = false;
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
                const unsigned caller = callerEntry();
                if (caller != kMostCallers) ++callers_[caller].queued;
                batches_[slot] = {task,         pContext, count, 0,      0,
                                  nMostWorkers, 0,        true,  serial, caller};
                wake = workerMayTake();
            } else {
                serial = batches_[oldest].serial;
            }
        }
        if (slot != kMostBatches) {
            if (wake) wake_.notify_one();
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
    ++finishing_;
    while (x.done < x.count) {
        if (x.next < x.count && coresFull()) {
            // No worker may help while the cores are the callers': the rest
            // of the batch is this caller's, taken at once, so that callers
            // converting side by side do not meet at the lock for each piece.
            const uint32_t first = x.next, end = x.count;
            const Task task = x.task;
            void *const context = x.context;
            x.next = end;
            lock.unlock();
            for (uint32_t i = first; i < end; ++i)
                task(context, i);
            lock.lock();
            x.done += end - first;
            if (x.done == x.count) ended_[batch].notify_all();
            continue;
        }
        const unsigned b = x.next < x.count ? batch : takeable(false);
        if (b != kMostBatches)
            runOne(lock, b, false);
        else
            ended_[batch].wait(lock, [&] { return x.done >= x.count; });
    }
    batchLeft(x);
    --finishing_;
    // A core this caller leaves free may be a worker's now.
    const bool wake = workerMayTake();
    lock.unlock();
    if (wake) wake_.notify_one();
}

void WorkerPool::cancel(Ticket t) {
    std::unique_lock<std::mutex> lock(m_);
    const unsigned batch = slotOf(t);
    if (batch == kMostBatches) return;
    Batch &x = batches_[batch];
    x.count = x.next;
    ended_[batch].wait(lock, [&] { return x.done >= x.count; });
    batchLeft(x);
}

void WorkerPool::cancel() {
    std::unique_lock<std::mutex> lock(m_);
    for (Batch &x : batches_)
        if (x.queued) x.count = x.next;
    for (unsigned b = 0; b < kMostBatches; ++b) {
        Batch &x = batches_[b];
        ended_[b].wait(lock, [&] { return !x.queued || x.done >= x.count; });
    }
    for (Batch &x : batches_)
        if (x.queued) batchLeft(x);
}
