#include "platform/msgqueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

class MsgQueue {
  public:
    ~MsgQueue() {
        if (fd >= 0) ::close(fd);
    }
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> q;
    bool quit = false;
    int32_t quitCode = 0;
    // The descriptor a poll loop waits on (made when first asked for), and
    // whether it reads as ready: exactly while a message or the quit flag
    // waits. Both change under the lock.
    int fd = -1;
    bool fdReady = false;

    // After a post, under the lock.
    void markReady() {
        if (fd < 0 || fdReady) return;
        const uint64_t one = 1;
        fdReady = ::write(fd, &one, sizeof one) == sizeof one;
    }
    // After a take, under the lock.
    void markTaken() {
        if (!fdReady || !q.empty() || quit) return;
        uint64_t n;
        [[maybe_unused]] const ssize_t r = ::read(fd, &n, sizeof n);
        fdReady = false;
    }
};

namespace {

// A few message numbers have handlers; they are set at start-up and by
// tests, and every thread that dispatches reads them.
struct Handler {
    uint32_t message;
    MSGPROC pfn;
};
std::mutex gHandlersMutex;
std::vector<Handler> gHandlers;

MSGPROC handlerOf(uint32_t message) {
    std::lock_guard lock(gHandlersMutex);
    for (const Handler &h : gHandlers)
        if (h.message == message) return h.pfn;
    return nullptr;
}

// Takes the next message; the caller holds the lock.
bool take(MsgQueue &q, MSG *lpMsg, bool remove) {
    if (!q.q.empty()) {
        *lpMsg = q.q.front();
        if (remove) q.q.pop_front();
        if (remove) q.markTaken();
        return true;
    }
    if (q.quit) {
        *lpMsg = MSG{0, WM_QUIT, WPARAM(uint32_t(q.quitCode)), 0};
        if (remove) q.quit = false;
        if (remove) q.markTaken();
        return true;
    }
    return false;
}

} // namespace

MsgQueueRef msgThreadQueue() {
    // Devices hold a reference too, so a post after the thread ended is safe.
    thread_local MsgQueueRef q = std::make_shared<MsgQueue>();
    return q;
}

bool GetMessage(MSG *lpMsg) {
    return MsgWaitMessage(lpMsg, UINT32_MAX) == 1;
}

int MsgWaitMessage(MSG *lpMsg, uint32_t dwTimeout) {
    MsgQueue &q = *msgThreadQueue();
    std::unique_lock lock(q.m);
    auto ready = [&] { return !q.q.empty() || q.quit; };
    if (dwTimeout == UINT32_MAX) {
        q.cv.wait(lock, ready);
    } else if (!q.cv.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready)) {
        return -1;
    }
    take(q, lpMsg, true);
    return lpMsg->message == WM_QUIT ? 0 : 1;
}

bool PeekMessage(MSG *lpMsg, uint32_t wRemoveMsg) {
    MsgQueue &q = *msgThreadQueue();
    std::lock_guard lock(q.m);
    return take(q, lpMsg, (wRemoveMsg & PM_REMOVE) != 0);
}

bool TranslateMessage(const MSG *) {
    return false;
}

intptr_t DispatchMessage(const MSG *lpMsg) {
    if (!lpMsg) return 0;
    // Called outside the lock: a handler may dispatch again.
    const MSGPROC pfn = handlerOf(lpMsg->message);
    return pfn ? pfn(lpMsg) : 0;
}

void msgSetHandler(uint32_t message, MSGPROC pfn) {
    std::lock_guard lock(gHandlersMutex);
    std::erase_if(gHandlers, [&](const Handler &h) { return h.message == message; });
    if (pfn) gHandlers.push_back({message, pfn});
}

void PostQuitMessage(int32_t nExitCode) {
    msgPostQuit(msgThreadQueue(), nExitCode);
}

bool msgPost(const MsgQueueRef &queue, const MSG &msg) {
    if (!queue) return false;
    try {
        std::lock_guard lock(queue->m);
        queue->q.push_back(msg);
        queue->markReady();
    } catch (const std::bad_alloc &) {
        return false; // posted from a device thread: nothing may be thrown there
    }
    queue->cv.notify_all();
    return true;
}

size_t msgPurge(const MsgQueueRef &queue, bool (*match)(const MSG &, uintptr_t), uintptr_t ctx) {
    if (!queue) return 0;
    std::lock_guard lock(queue->m);
    const size_t before = queue->q.size();
    std::erase_if(queue->q, [&](const MSG &m) { return match(m, ctx); });
    queue->markTaken();
    return before - queue->q.size();
}

void msgPostQuit(const MsgQueueRef &queue, int32_t nExitCode) {
    if (!queue) return;
    {
        std::lock_guard lock(queue->m);
        queue->quit = true;
        queue->quitCode = nExitCode;
        queue->markReady();
    }
    queue->cv.notify_all();
}

size_t msgPending() {
    MsgQueue &q = *msgThreadQueue();
    std::lock_guard lock(q.m);
    return q.q.size();
}

int msgWaitDescriptor() {
    MsgQueue &q = *msgThreadQueue();
    std::lock_guard lock(q.m);
    if (q.fd < 0) {
        q.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (q.fd < 0) return -1;
        q.fdReady = false;
        if (!q.q.empty() || q.quit) q.markReady();
    }
    return q.fd;
}
