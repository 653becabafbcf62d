// A few worker threads that share out independent pieces of work with the
// calling threads. Used to convert several blocks at once: blocks keep no
// state from one to the next, so their order of conversion does not matter.
//
// Work comes in batches: a batch is count calls of one task. Several batches
// may be queued at once, by one caller or by many, and the threads take the
// pieces of the oldest batch first, so a thread that finds the oldest one
// taken moves on to the next instead of waiting for the last piece of the
// oldest to end. A thread that the system holds up for a while then delays
// only its own piece. A caller that waits for its batch runs pieces itself
// meanwhile, so a batch always ends, with or without workers.
//
// The process has one shared pool (shared()) that every job posts to, so that
// a batch of many files starts a handful of threads, not a pool per file.
//
// The pool's threads only fill the cores that the callers leave free: while
// a caller waits in finish (and so runs pieces itself), no more of the pool's
// threads run pieces at once than the cores the process may use, less the
// callers at work: those with a batch queued, and those that ended one in
// the last 50 ms (a caller converting file after file reads, writes and
// converts short files between its batches, on its core). Files converted side by side, one caller
// per core, are then converted by their callers alone, each its own pieces, with no hand-off to
// another thread; a caller alone has every other core's help.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
  public:
    using Task = void (*)(void *pContext, uint32_t index);
    // A posted batch, for finish and cancel: its slot and its number, so
    // that a batch finished by someone else (to make room) is told apart
    // from the batch that took its slot afterwards.
    using Ticket = uint64_t;
    // Batches queued at once at most; one more is queued only once the
    // oldest has been finished to make room.
    static constexpr unsigned kMostBatches = 32;

    // Starts up to nWorkers threads. Starts fewer, or none, when the system
    // refuses threads; the work still gets done.
    explicit WorkerPool(unsigned nWorkers);
    // Waits for every piece already started; pieces not yet started are
    // dropped.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // The process's pool, with no threads until a job asks for some.
    static WorkerPool &shared();
    // Starts threads until the pool has n (or the system refuses more).
    void grow(unsigned n);

    // Queues task(pContext, i) for every i below count and returns at once.
    // At most nMostWorkers of the pool's threads work on the batch at a time
    // (its caller's own help in finish not counted).
    Ticket post(Task task, void *pContext, uint32_t count, unsigned nMostWorkers = ~0u);
    // Has the caller run pieces (of this batch first, then of the oldest)
    // until every piece of the batch has run; the batch is then no longer
    // queued.
    void finish(Ticket batch);
    // Drops the pieces of the batch not yet started and waits for those that
    // have.
    void cancel(Ticket batch);
    // The same for every batch queued.
    void cancel();

    size_t threads() const;

  private:
    struct Batch {
        Task task = nullptr;
        void *context = nullptr;
        uint32_t count = 0;
        uint32_t next = 0;   // the first piece nobody has taken
        uint32_t done = 0;   // pieces that have ended
        unsigned most = 0;   // workers that may run its pieces at once
        unsigned active = 0; // workers running its pieces now
        bool queued = false;
        uint64_t serial = 0; // order of posting, to find the oldest
        unsigned caller = 0; // its caller's entry in callers_; kMostCallers: none
    };
    // A thread that posts: how many of its batches are queued, and when its
    // last one ended (steady clock, ns).
    struct Caller {
        std::thread::id id;
        unsigned queued = 0;
        int64_t lastEnded = 0;
    };
    static constexpr unsigned kMostCallers = 64;
    // How long after its last batch a caller still counts as at work: longer
    // than a batch's caller takes between two small files, short enough that
    // the last files of a batch soon have the cores that the callers which
    // ran out of files left.
    static constexpr int64_t kCallerLingerNs = 50'000'000;
    void work();
    // A batch with a piece a worker (fWorker) or a caller may take, the
    // oldest first; kMostBatches when there is none. Called with m_ held.
    unsigned takeable(bool fWorker) const;
    // Whether a worker may take a piece now: there is one, and a core the
    // callers leave free for it. Called with m_ held.
    bool workerMayTake() const;
    // Whether the callers at work and the workers running pieces fill every
    // core. Called with m_ held.
    bool coresFull() const;
    // This thread's entry in callers_, made when it has none; kMostCallers
    // when the table is full of callers at work. Called with m_ held.
    unsigned callerEntry();
    // A batch of the caller's has left the queue. Called with m_ held.
    void batchLeft(Batch &x);
    // Runs piece batch's next; called with m_ held, returns with it held.
    void runOne(std::unique_lock<std::mutex> &lock, unsigned batch, bool fWorker);
    // The slot of a ticket still queued, or kMostBatches.
    unsigned slotOf(Ticket t) const;

    mutable std::mutex m_;
    std::condition_variable wake_;
    // One for each slot, told when the last piece of its batch has ended:
    // only that batch's caller (or a cancel) waits for it, so no other
    // caller is woken.
    std::condition_variable ended_[kMostBatches];
    std::vector<std::thread> threads_;
    bool stop_ = false;
    Batch batches_[kMostBatches];
    uint64_t posted_ = 0;
    unsigned cores_ = 1;      // the cores the process may use (its affinity)
    unsigned finishing_ = 0;  // callers in finish now
    unsigned converting_ = 0; // workers running a piece now
    Caller callers_[kMostCallers];
};
