#include "platform/memory.h"

#include "platform/hook.h"
#include "platform/reason.h"

#include <atomic>
#include <cstdlib>

namespace {
// Allocations may come from a device worker thread as well as the caller's,
// so the counters are atomic.
std::atomic<uint32_t> gCount{0};
std::atomic<uint32_t> gFailAt{0};
std::atomic<bool> gFailOn{false};
std::atomic<int64_t> gOutstanding{0};
Hook<MemAllocHook> gHook;

bool injectFault() {
    uint32_t n = ++gCount;
    uint32_t at = gFailAt.load();
    if (at == 0) return false;
    return gFailOn.load() ? n >= at : n == at;
}

void *allocate(size_t cb, bool fZero) {
    // A job that fails for want of memory says so, whatever step it was at
    // (a step that can do without the block clears it again).
    if (injectFault()) {
        reasonSet(kReasonNoMemory);
        return nullptr;
    }
    // A zero-sized request still yields a distinct block, as a heap would.
    size_t n = cb ? cb : 1;
    void *p = fZero ? std::calloc(1, n) : std::malloc(n);
    if (!p) reasonSet(kReasonNoMemory);
    if (p) {
        ++gOutstanding;
        auto [hook, user] = gHook.get();
        if (hook) hook(user, p, cb, fZero);
    }
    return p;
}

void release(void *p) {
    if (!p) return;
    --gOutstanding;
    std::free(p);
}
} // namespace

void *GlobalAllocPtr(size_t cb, bool fZero) {
    return allocate(cb, fZero);
}
void GlobalFreePtr(void *p) {
    release(p);
}
void *LocalAllocPtr(size_t cb) {
    return allocate(cb, true);
}
void LocalFreePtr(void *p) {
    release(p);
}

void memFailNth(uint32_t n) {
    gFailOn = false;
    gFailAt = n ? gCount.load() + n : 0;
}

void memFailFrom(uint32_t n) {
    gFailOn = n != 0;
    gFailAt = n ? gCount.load() + n : 0;
}

uint32_t memAllocCount() {
    return gCount.load();
}
void memResetCount() {
    gCount = 0;
    gFailAt = 0;
    gFailOn = false;
}
int64_t memOutstanding() {
    return gOutstanding.load();
}

void memSetAllocHook(MemAllocHook pfn, void *pUser) {
    gHook.set(pfn, pUser);
}
