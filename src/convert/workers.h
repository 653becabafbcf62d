// A few worker threads that share out independent pieces of work with the
// calling thread. Used to convert several blocks at once: blocks keep no
// state from one to the next, so their order of conversion does not matter.
//
// Work comes in batches: a batch is count calls of one task. Several batches
// may be queued at once, and the threads take the pieces of the oldest batch
// first, so a thread that finds the oldest one taken moves on to the next
// instead of waiting for the last piece of the oldest to end. A thread that
// the system holds up for a while then delays only its own piece.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
  public:
    using Task = void (*)(void *pContext, uint32_t index);
    // Batches queued at once at most.
    static constexpr unsigned kMostBatches = 4;

    // Starts up to nWorkers threads (the caller works too). Starts fewer, or
    // none, when the system refuses threads; the work still gets done.
    explicit WorkerPool(unsigned nWorkers);
    // Waits for every piece already started; pieces not yet started are
    // dropped.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Queues task(pContext, i) for every i below count and returns at once
    // with the batch's number. At most kMostBatches batches may be queued:
    // finish one before queueing another.
    unsigned post(Task task, void *pContext, uint32_t count);
    // Has the caller run pieces (of this batch first, then of the oldest)
    // until every piece of the batch has run; the batch is then no longer
    // queued.
    void finish(unsigned batch);
    // Drops every piece not yet started and waits for those that have.
    void cancel();

    size_t threads() const { return threads_.size(); }

  private:
    struct Batch {
        Task task = nullptr;
        void *context = nullptr;
        uint32_t count = 0;
        uint32_t next = 0; // the first piece nobody has taken
        uint32_t done = 0; // pieces that have ended
        bool queued = false;
    };
    void work();
    // A batch with a piece nobody has taken, the oldest first; kMostBatches
    // when there is none. Called with m_ held.
    unsigned takeable() const;
    // Runs piece batch's next; called with m_ held, returns with it held.
    void runOne(std::unique_lock<std::mutex> &lock, unsigned batch);

    std::mutex m_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
    Batch batches_[kMostBatches];
    uint64_t serial_[kMostBatches] = {}; // order of posting, to find the oldest
    uint64_t posted_ = 0;
};
