/*
 * Collects written bytes in a growing memory block or forwards them to a caller's callback, both
 * behind ByteSink. Failed writes return false with a reason recorded.
 */
#include "platform/sink.h"

#include "platform/reason.h"

#include <cstdlib>
#include <cstring>
#include <new>

MemorySink::~MemorySink() {
    std::free(p_);
}

bool MemorySink::writeAt(uint64_t offset, const void *p, size_t n) {
    // Refuses an end that would not fit in size_t, before the sum below could wrap round to a
    // small number.
    if (offset > SIZE_MAX - n) {
        reasonSet(kReasonNoMemory);
        return false;
    }
    const size_t end = size_t(offset) + n;
    if (end > cap_) {
        // Doubling keeps a file written piece by piece at a linear cost.
        size_t cap = cap_ ? cap_ : 64 * 1024;
        // From 65536, an end of 200000 doubles twice to 262144. Where doubling would overflow, the
        // exact end is used instead.
        while (cap < end)
            cap = cap > SIZE_MAX / 2 ? end : cap * 2;
        auto *grown = static_cast<uint8_t *>(std::realloc(p_, cap));
        // A failed realloc leaves the old block valid, so p_ and cap_ change only after success.
        if (!grown) {
            reasonSet(kReasonNoMemory);
            return false;
        }
        p_ = grown;
        cap_ = cap;
    }
    // Bytes passed over by a write further on read as zeros.
    if (size_t(offset) > cb_) std::memset(p_ + cb_, 0, size_t(offset) - cb_);
    std::memcpy(p_ + offset, p, n);
    if (end > cb_) cb_ = end;
    return true;
}

void *MemorySink::take(uint64_t *pcb) {
    void *p = p_;
    *pcb = cb_;
    // The block now belongs to the caller; with p_ null the destructor frees nothing.
    p_ = nullptr;
    cb_ = cap_ = 0;
    return p;
}

namespace {

class CallbackSink final : public ByteSink {
  public:
    explicit CallbackSink(const ByteSinkCallbacks &cb) : cb_(cb) {}
    bool writeAt(uint64_t offset, const void *p, size_t n) override {
        // A short count is a failure too, since nothing here retries the remainder.
        if (cb_.pfnWriteAt(cb_.pUser, offset, p, n) != int64_t(n)) {
            reasonSet("the caller's write failed");
            return false;
        }
        return true;
    }

  private:
    ByteSinkCallbacks cb_;
};

} // namespace

ByteSinkRef byteSinkFromCallbacks(const ByteSinkCallbacks &cb) {
    if (!cb.pfnWriteAt) return nullptr;
    try {
        return std::make_shared<CallbackSink>(cb);
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        return nullptr;
    }
}
