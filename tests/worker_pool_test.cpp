// The pool that converts runs: a piece held up in one batch holds up no
// other batch, a cancel drops what has not started and waits for what has,
// and queueing more batches than it holds loses nothing.
#include "convert/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

// A gate a piece waits at until the test opens it.
class Gate {
  public:
    void waitOpen() {
        std::unique_lock<std::mutex> lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

struct Held {
    Gate gate;
    std::atomic<bool> ended{false};
};

void heldPiece(void *p, uint32_t) {
    auto *h = static_cast<Held *>(p);
    h->gate.waitOpen();
    h->ended = true;
}

void countPiece(void *p, uint32_t i) {
    static_cast<std::vector<std::atomic<int>> *>(p)->at(i)++;
}

// Pieces that count themselves and tell a waiting test when all have run.
struct Counted {
    std::mutex m;
    std::condition_variable cv;
    uint32_t ran = 0;
};

void countedPiece(void *p, uint32_t) {
    auto *c = static_cast<Counted *>(p);
    std::lock_guard<std::mutex> lock(c->m);
    ++c->ran;
    c->cv.notify_all();
}

TEST(WorkerPool, APieceHeldUpInOneBatchHoldsUpNoOther) {
    WorkerPool pool(2);
    ASSERT_EQ(pool.threads(), 2u);
    Held held;
    const auto a = pool.post(heldPiece, &held, 1);
    held.gate.waitEntered();

    // One worker is held in batch a; the other, alone (this thread does not
    // help), runs every piece of batch b. Were the workers to wait for the
    // oldest batch first, none would run: the wait gives up after a while
    // rather than hang the runner.
    Counted counted;
    const auto b = pool.post(countedPiece, &counted, 50);
    bool fAllRan;
    {
        std::unique_lock<std::mutex> lock(counted.m);
        fAllRan =
            counted.cv.wait_for(lock, std::chrono::seconds(30), [&] { return counted.ran == 50; });
    }
    const bool fHeldEnded = held.ended;
    held.gate.open();
    pool.finish(b);
    pool.finish(a);
    EXPECT_TRUE(fAllRan);
    EXPECT_FALSE(fHeldEnded);
    EXPECT_EQ(counted.ran, 50u);
    EXPECT_TRUE(held.ended);
}

TEST(WorkerPool, ACancelWaitsForAStartedPiece) {
    WorkerPool pool(1);
    ASSERT_EQ(pool.threads(), 1u);
    Held held;
    pool.post(heldPiece, &held, 1);
    held.gate.waitEntered();
    std::atomic<bool> fEndedWhenCancelled{false};
    std::thread canceller([&] {
        pool.cancel();
        fEndedWhenCancelled = held.ended.load();
    });
    held.gate.open();
    canceller.join();
    EXPECT_TRUE(fEndedWhenCancelled);
}

TEST(WorkerPool, NothingIsLostOrRunTwiceWithoutWorkersOrWithTooManyBatches) {
    // No threads at all: the caller runs every piece; a cancel runs none.
    WorkerPool pool(0);
    std::vector<std::atomic<int>> dropped(20);
    pool.post(countPiece, &dropped, 20);
    pool.cancel();
    for (const auto &n : dropped)
        EXPECT_EQ(n, 0);

    // Two batches more than the pool holds: the oldest are finished to make
    // room, and every piece of every batch runs once.
    constexpr unsigned kBatches = WorkerPool::kMostBatches + 2;
    std::vector<std::vector<std::atomic<int>>> runs;
    for (unsigned i = 0; i < kBatches; ++i)
        runs.emplace_back(7 + i);
    std::vector<WorkerPool::Ticket> ids;
    for (unsigned i = 0; i < kBatches; ++i) {
        ids.push_back(pool.post(countPiece, &runs[i], uint32_t(runs[i].size())));
        if (i >= WorkerPool::kMostBatches) {
            for (const auto &n : runs[i - WorkerPool::kMostBatches]) {
                EXPECT_EQ(n, 1) << "batch " << i - WorkerPool::kMostBatches << " made room";
            }
        }
    }
    for (unsigned i = kBatches - WorkerPool::kMostBatches; i < kBatches; ++i)
        pool.finish(ids[i]);
    for (unsigned i = 0; i < kBatches; ++i) {
        for (const auto &n : runs[i]) {
            EXPECT_EQ(n, 1) << "batch " << i;
        }
    }
}

// One batch's cancel is its own: the batches of other callers on the same
// pool run on, and a ticket of a batch already finished is passed over.
TEST(WorkerPool, ACancelDropsOnlyItsOwnBatch) {
    WorkerPool pool(1);
    std::vector<std::atomic<int>> mine(30), theirs(30);
    // Nobody may take a piece of mine until the cancel: no worker at all.
    const auto a = pool.post(countPiece, &mine, 30, 0);
    const auto b = pool.post(countPiece, &theirs, 30);
    pool.cancel(a);
    pool.finish(b);
    pool.finish(a);
    pool.cancel(a);
    for (const auto &n : mine)
        EXPECT_EQ(n, 0);
    for (const auto &n : theirs)
        EXPECT_EQ(n, 1);
}

struct Concurrency {
    std::atomic<int> now{0}, most{0};
    std::mutex m;
    std::condition_variable cv;
    uint32_t ran = 0;
};

void measuredPiece(void *p, uint32_t) {
    auto *c = static_cast<Concurrency *>(p);
    const int n = ++c->now;
    for (int seen = c->most; n > seen && !c->most.compare_exchange_weak(seen, n);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --c->now;
    std::lock_guard<std::mutex> lock(c->m);
    ++c->ran;
    c->cv.notify_all();
}

// A batch takes no more of the pool's threads than its caller allows, however
// many the pool has (a decoding job gains nothing from more).
TEST(WorkerPool, ABatchTakesNoMoreWorkersThanItsLimit) {
    WorkerPool pool(4);
    for (unsigned limit : {1u, 2u}) {
        Concurrency c;
        const auto t = pool.post(measuredPiece, &c, 24, limit);
        {
            // This thread does not help: only the pool's threads run it.
            std::unique_lock<std::mutex> lock(c.m);
            ASSERT_TRUE(c.cv.wait_for(lock, std::chrono::seconds(30), [&] { return c.ran == 24; }));
        }
        pool.finish(t);
        EXPECT_LE(c.most, int(limit));
        EXPECT_GE(c.most, 1);
    }
}

// While its callers convert on every core the process may use, the pool's
// threads take no piece (they would only make the callers wait for the
// core); once a caller leaves, they take the work on at once. Here the
// process's cores are one: the pool is made on a thread held to one CPU.
TEST(WorkerPool, WorkersLeaveTheCoresOfCallersThatConvert) {
    std::unique_ptr<WorkerPool> pool;
    std::thread maker([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) pool = std::make_unique<WorkerPool>(2);
    });
    maker.join();
    ASSERT_TRUE(pool);
    ASSERT_EQ(pool->threads(), 2u);

    // A caller in finish, held in a piece of its own batch that no worker
    // may take.
    Held held;
    const auto mine = pool->post(heldPiece, &held, 1, 0);
    std::thread caller([&] { pool->finish(mine); });
    held.gate.waitEntered();

    Counted counted;
    const auto other = pool->post(countedPiece, &counted, 20);
    bool fRanMeanwhile;
    {
        std::unique_lock<std::mutex> lock(counted.m);
        fRanMeanwhile = counted.cv.wait_for(lock, std::chrono::milliseconds(200),
                                            [&] { return counted.ran > 0; });
    }
    held.gate.open();
    caller.join();
    bool fAllRan;
    {
        // This thread does not help: the workers run them once the caller
        // has left.
        std::unique_lock<std::mutex> lock(counted.m);
        fAllRan =
            counted.cv.wait_for(lock, std::chrono::seconds(30), [&] { return counted.ran == 20; });
    }
    pool->finish(other);
    EXPECT_FALSE(fRanMeanwhile);
    EXPECT_TRUE(fAllRan);
    EXPECT_EQ(counted.ran, 20u);
}

} // namespace
