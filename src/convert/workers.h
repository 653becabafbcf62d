// A few worker threads that share out independent pieces of work with the
// calling thread. Used to convert several blocks at once: blocks keep no
// state from one to the next, so their order of conversion does not matter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
  public:
    using Task = void (*)(void *pContext, uint32_t index);

    // Starts up to nWorkers threads (the caller works too). Starts fewer, or
    // none, when the system refuses threads; the work still gets done.
    explicit WorkerPool(unsigned nWorkers);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs task(pContext, i) for every i below count and returns when all
    // have run.
    void run(Task task, void *pContext, uint32_t count) {
        start(task, pContext, count);
        wait();
    }
    // The same in two halves: start hands the work to the threads and
    // returns at once, so that the caller can do something else meanwhile;
    // wait has the caller take its share of what is left and returns when
    // all have run. Every start is followed by a wait before the next.
    void start(Task task, void *pContext, uint32_t count);
    void wait();

    size_t threads() const { return threads_.size(); }

  private:
    void work();
    void drain();

    std::mutex m_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    uint64_t generation_ = 0;
    bool stop_ = false;
    Task task_ = nullptr;
    void *context_ = nullptr;
    uint32_t count_ = 0;
    uint32_t next_ = 0;
    unsigned busy_ = 0;
};
