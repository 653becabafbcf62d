/*
 * Serves bytes by offset from files, memory, pipes and a caller's callbacks through one read
 * interface. The factory functions at the end check their input, choose a source class and return
 * a shared reference, or null. Regular files, block devices, memory and callbacks of known size
 * can be read at any offset. Pipes and callbacks of unknown size go through StreamSource, which
 * moves only forward and keeps a tail of what has passed. A read returns the count moved, which is
 * short at the end of the data, or -1 with a reason recorded.
 */
#include "platform/source.h"

#include "platform/reason.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads a descriptor at an offset, as often as it takes; the count, or -1.
int64_t preadAll(int fd, uint64_t offset, void *p, size_t n) {
    size_t got = 0;
    auto *out = static_cast<uint8_t *>(p);
    // One pread may return fewer bytes than asked, so the loop goes on until n are in or a zero
    // count marks the end. An interrupted call is simply repeated.
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            reasonSetErrno(errno);
            return -1;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return int64_t(got);
}

// Reads by explicit offset, so the descriptor's own position neither matters nor moves. The size
// is the one found when the source was made; reads do not consult it.
class DescriptorSource final : public ByteSource {
  public:
    DescriptorSource(int fd, bool owned, int64_t size) : fd_(fd), owned_(owned), size_(size) {}
    ~DescriptorSource() override {
        if (owned_) ::close(fd_);
    }
    int64_t readAt(uint64_t offset, void *p, size_t n) override {
        return preadAll(fd_, offset, p, n);
    }
    int64_t size() override { return size_; }
    bool identity(uint64_t *dev, uint64_t *ino) const override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return false;
        *dev = uint64_t(st.st_dev);
        *ino = uint64_t(st.st_ino);
        return true;
    }

  private:
    int fd_;
    bool owned_;
    int64_t size_;
};

class MemorySource final : public ByteSource {
  public:
    MemorySource(const uint8_t *p, size_t cb) : p_(p), cb_(cb) {}
    // The members are initialised in the order they are declared, so copy_ must stay ahead of p_
    // and cb_, which are taken from the vector after the move.
    explicit MemorySource(std::vector<uint8_t> &&copy)
        : copy_(std::move(copy)), p_(copy_.data()), cb_(copy_.size()) {}
    int64_t readAt(uint64_t offset, void *p, size_t n) override {
        // Returning early also keeps the subtraction below from wrapping for an offset past the
        // end.
        if (offset >= cb_) return 0;
        const size_t take = std::min<uint64_t>(n, cb_ - offset);
        std::memcpy(p, p_ + offset, take);
        return int64_t(take);
    }
    int64_t size() override { return int64_t(cb_); }

  private:
    std::vector<uint8_t> copy_;
    const uint8_t *p_;
    size_t cb_;
};

// Bytes that come in order, once: what was read last is kept, so that a
// reader that steps back over a header it has just read finds it; a step
// further back fails. A step forward reads and drops what lies between.
class StreamSource : public ByteSource {
  public:
    int64_t readAt(uint64_t offset, void *p, size_t n) override {
        auto *out = static_cast<uint8_t *>(p);
        size_t done = 0;
        // What the kept tail still holds.
        if (offset < next_) {
            // kept_ ends exactly at next_, so its first byte has this offset. With next_ at 100
            // and 40 bytes kept, offsets from 60 on can still be served.
            const uint64_t keptFrom = next_ - kept_.size();
            if (offset < keptFrom) {
                reasonSetErrno(ESPIPE);
                return -1;
            }
            // A read may straddle the tail and the stream: with next_ at 100, 20 bytes from offset
            // 90 take 10 from the tail and pull the other 10.
            const size_t take = std::min<uint64_t>(n, next_ - offset);
            std::memcpy(out, kept_.data() + (offset - keptFrom), take);
            done = take;
        }
        // Bytes before the offset that nobody asked for.
        uint8_t drop[4096];
        // Runs only for a step forward, as a read served from the tail has offset + done no
        // greater than next_. From 0 to offset 5000 it drops 4096 bytes, then 904. These pass
        // through pull, so they enter the tail as well.
        while (next_ < offset + done && !ended_) {
            const size_t want = std::min<uint64_t>(sizeof drop, offset + done - next_);
            const int64_t r = pull(drop, want);
            if (r < 0) return -1;
            if (r == 0) break;
        }
        // The stream ended before the wanted offset, so there is nothing to return.
        if (next_ < offset + done) return int64_t(done);
        while (done < n && !ended_) {
            const int64_t r = pull(out + done, n - done);
            if (r < 0) return -1;
            if (r == 0) break;
            done += size_t(r);
        }
        return int64_t(done);
    }
    // The length is unknown (-1) until a read has met the end; from then on it is the count of
    // bytes pulled.
    int64_t size() override { return ended_ ? int64_t(next_) : -1; }
    bool seekable() const override { return false; }

  protected:
    // Reads up to n further bytes; 0 at the end, -1 on an error.
    virtual int64_t more(uint64_t offset, void *p, size_t n) = 0;

  private:
    static constexpr size_t kKeep = 64 * 1024;

    // The one place where the stream advances. The tail and next_ must move together, or the
    // offsets worked out in readAt would point at the wrong bytes.
    int64_t pull(uint8_t *p, size_t n) {
        const int64_t r = more(next_, p, n);
        if (r < 0) return -1;
        if (r == 0) {
            ended_ = true;
            return 0;
        }
        keep(p, size_t(r));
        next_ += uint64_t(r);
        return r;
    }
    void keep(const uint8_t *p, size_t n) {
        try {
            // A piece at least as long as the whole tail replaces it, and only its last 64 KiB are
            // kept.
            if (n >= kKeep) {
                kept_.assign(p + (n - kKeep), p + n);
                return;
            }
            // Drops just enough of the oldest bytes: 60000 kept and 10000 new make 70000, so 4464
            // go and 65536 remain.
            const size_t over = kept_.size() + n > kKeep ? kept_.size() + n - kKeep : 0;
            kept_.erase(kept_.begin(), kept_.begin() + ptrdiff_t(over));
            kept_.insert(kept_.end(), p, p + n);
        } catch (const std::bad_alloc &) {
            kept_.clear(); // a step back then fails; the bytes ahead still come
        }
    }

    std::vector<uint8_t> kept_;
    uint64_t next_ = 0;
    bool ended_ = false;
};

class PipeSource final : public StreamSource {
  public:
    PipeSource(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~PipeSource() override {
        if (owned_) ::close(fd_);
    }

  private:
    // The offset is ignored because a pipe hands out its bytes in order; the base class asks for
    // them in that same order.
    int64_t more(uint64_t, void *p, size_t n) override {
        for (;;) {
            const ssize_t r = ::read(fd_, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) reasonSetErrno(errno);
            return r;
        }
    }
    int fd_;
    bool owned_;
};

class CallbackStream final : public StreamSource {
  public:
    explicit CallbackStream(const ByteSourceCallbacks &cb) : cb_(cb) {}

  private:
    int64_t more(uint64_t offset, void *p, size_t n) override {
        const int64_t r = cb_.pfnReadAt(cb_.pUser, offset, p, n);
        // A count above n is refused, as the callers would otherwise advance past the buffer.
        if (r < 0 || uint64_t(r) > n) {
            reasonSet("the caller's read failed");
            return -1;
        }
        return r;
    }
    ByteSourceCallbacks cb_;
};

class CallbackSource final : public ByteSource {
  public:
    CallbackSource(const ByteSourceCallbacks &cb, int64_t size) : cb_(cb), size_(size) {}
    int64_t readAt(uint64_t offset, void *p, size_t n) override {
        // size_ is not negative here, since byteSourceFromCallbacks sends negative sizes to
        // CallbackStream. The callback is therefore never asked for bytes beyond the size it
        // reported.
        if (offset >= uint64_t(size_)) return 0;
        n = size_t(std::min<uint64_t>(n, uint64_t(size_) - offset));
        auto *out = static_cast<uint8_t *>(p);
        size_t done = 0;
        while (done < n) {
            const int64_t r = cb_.pfnReadAt(cb_.pUser, offset + done, out + done, n - done);
            if (r < 0 || uint64_t(r) > n - done) {
                reasonSet("the caller's read failed");
                return -1;
            }
            if (r == 0) break;
            done += size_t(r);
        }
        return int64_t(done);
    }
    int64_t size() override { return size_; }

  private:
    ByteSourceCallbacks cb_;
    int64_t size_;
};

// Turns a failed allocation into null with a reason. The source was then never constructed, so no
// destructor has closed a descriptor passed to it.
template <class T, class... A> ByteSourceRef make(A &&...a) {
    try {
        return std::make_shared<T>(std::forward<A>(a)...);
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        return nullptr;
    }
}

} // namespace

ByteSourceRef byteSourceOpenFile(const char *pszPath) {
    if (!pszPath) return nullptr;
    // The open does not wait for a FIFO's writer, and the type is checked
    // before any read.
    const int fd = ::open(pszPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0) {
        // Saved at once, because the stat below may overwrite errno.
        const int err = errno;
        // A socket cannot be opened at all; say what it is, not the system's
        // "No such device or address".
        if (err == ENXIO && ::stat(pszPath, &st) == 0 && S_ISSOCK(st.st_mode))
            reasonSet("not a regular file");
        else
            reasonSetErrno(err);
        return nullptr;
    }
    bool usable = ::fstat(fd, &st) == 0;
    if (!usable) {
        reasonSetErrno(errno);
    } else if (S_ISDIR(st.st_mode)) {
        reasonSetErrno(EISDIR);
        usable = false;
    } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        reasonSet("not a regular file");
        usable = false;
    }
    if (usable) {
        // Reads of a file that holds its bytes wait for the disk as usual.
        const int fl = ::fcntl(fd, F_GETFL);
        usable = fl != -1 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
    }
    // A block device reports no size of its own: its end is its size.
    if (usable && S_ISBLK(st.st_mode)) {
        // Seeking moves the descriptor's position, which does no harm because DescriptorSource
        // reads with pread.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        usable = end >= 0;
        st.st_size = end;
    }
    if (!usable) {
        ::close(fd);
        return nullptr;
    }
    ByteSourceRef s = make<DescriptorSource>(fd, true, int64_t(st.st_size));
    // Without a source to own it, the descriptor has to be closed here.
    if (!s) ::close(fd);
    return s;
}

ByteSourceRef byteSourceFromDescriptor(int fd, bool fOwned) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // st starts zeroed, so a failed fstat does not pass for a directory and its errno is the
        // one recorded.
        reasonSetErrno(fd < 0 ? EBADF : S_ISDIR(st.st_mode) ? EISDIR : errno);
        return nullptr;
    }
    if (S_ISREG(st.st_mode)) return make<DescriptorSource>(fd, fOwned, int64_t(st.st_size));
    if (S_ISBLK(st.st_mode)) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) return nullptr;
        return make<DescriptorSource>(fd, fOwned, int64_t(end));
    }
    // Anything else, such as a pipe, a socket or a terminal, is read in order as a stream, where
    // byteSourceOpenFile would refuse it.
    return make<PipeSource>(fd, fOwned);
}

ByteSourceRef byteSourceFromMemory(const void *p, size_t cb, bool fCopy) {
    // Null is accepted with a count of 0 and gives an empty source.
    if (!p && cb) return nullptr;
    const auto *b = static_cast<const uint8_t *>(p);
    // Without a copy the source only points at the caller's bytes, which must outlive it.
    if (!fCopy) return make<MemorySource>(b, cb);
    try {
        return make<MemorySource>(std::vector<uint8_t>(b, b + cb));
    } catch (const std::bad_alloc &) {
        reasonSet(kReasonNoMemory);
        return nullptr;
    }
}

ByteSourceRef byteSourceFromCallbacks(const ByteSourceCallbacks &cb) {
    if (!cb.pfnReadAt) return nullptr;
    // The size is asked for once. A missing pfnSize or a negative answer means unknown, and the
    // callback is then read strictly forward.
    const int64_t size = cb.pfnSize ? cb.pfnSize(cb.pUser) : -1;
    if (size < 0) return make<CallbackStream>(cb);
    return make<CallbackSource>(cb, size);
}
