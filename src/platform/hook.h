// A host hook: a function and the pointer it is called with, set by the host
// and read by whatever thread calls it. The pair is read under a lock and
// copied, so that a call never pairs one hook's function with another's
// pointer, and setting it while other threads run is no data race. The
// call itself happens outside the lock.
#pragma once

#include <mutex>
#include <utility>

template <class Fn> class Hook {
  public:
    constexpr Hook() = default;
    Hook(const Hook &) = delete;
    Hook &operator=(const Hook &) = delete;

    void set(Fn fn, void *user) {
        std::lock_guard lock(m_);
        fn_ = fn;
        user_ = fn ? user : nullptr;
    }
    std::pair<Fn, void *> get() const {
        std::lock_guard lock(m_);
        return {fn_, user_};
    }

  private:
    mutable std::mutex m_;
    Fn fn_ = nullptr;
    void *user_ = nullptr;
};
