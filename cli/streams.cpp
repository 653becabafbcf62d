// Standard input and output as the library's files, and the signals that
// stop the tool's work.
#include "commands.h"

#include "morvante.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cli {
namespace {

// The signal that came. The handler may run on any thread, the library's
// workers included, and the tool's threads read it: an atomic without a lock
// is safe for both.
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// An event the handler sets, so that a wait on a pipe that began just
// before the signal came (too late for it to break the wait) still ends: the
// waits below watch it too. One descriptor (a batch under a tight descriptor
// limit needs every one), made once, kept for good.
int gWake = -1;

void onSignal(int sig) {
    gSignal.store(sig);
    const int e = errno;
    const uint64_t one = 1;
    if (gWake >= 0) (void)!::write(gWake, &one, sizeof one);
    errno = e;
    // Every conversion running now stops before its next block; one that
    // starts later sees the signal at its first block (see the progress
    // hook of the conversion command).
    MorvanteRequestStop();
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gOld[3], gOldPipe;
int gGuards = 0;

// The names that stand for "-"; set once, before any thread starts.
std::string gStdinPath, gStdoutPath;

std::string tempDir() {
    const char *t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Waits until fd is ready for events (POLLIN or POLLOUT); false once a
// signal has come, at once or during the wait.
bool waitReady(int fd, short events) {
    for (;;) {
        if (gSignal) return false;
        struct pollfd fds[2] = {{fd, events, 0}, {gWake, POLLIN, 0}};
        const int r = ::poll(fds, gWake >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        // An error or a closed end shows in the call that follows.
        return !gSignal;
    }
}

// Writes all of n bytes; false with errno set. A signal ends the wait.
bool writeAll(int fd, const char *p, size_t n) {
    while (n) {
        if (!waitReady(fd, POLLOUT)) {
            errno = EINTR;
            return false;
        }
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR && !gSignal) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

SignalGuard::SignalGuard() {
    if (gGuards++) return;
    gSignal.store(0);
    if (gWake < 0) gWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read from a pipe, a write into one and a destination
    // that waits for a reader (a FIFO) give up their wait.
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &sa, &gOld[i]);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &gOldPipe);
    // A signal blocked by whoever started the tool, and perhaps already
    // pending, would otherwise be held back until the work is done (or for
    // good): with the handlers in place it stops the work like any other.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : kSignals)
        sigaddset(&stops, s);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

SignalGuard::~SignalGuard() {
    if (--gGuards) return;
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &gOld[i], nullptr);
    sigaction(SIGPIPE, &gOldPipe, nullptr);
}

int caughtSignal() {
    return gSignal.load();
}

bool stdoutGone() {
    std::cout.flush();
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && !std::cout.bad()) return false;
    if (errno == EPIPE) return true;
    // The failure may lie further back than errno reaches: a pipe whose
    // reader went away shows as an error on its writing end.
    struct pollfd p = {STDOUT_FILENO, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

int endOfCommand(int status) {
    if (status != kExitPipe && status < 128 && stdoutGone()) status = kExitPipe;
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : kSignals)
        sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // With the signals blocked, one that comes from now on waits, pending,
    // and dies with the process: what was seen here is the last word.
    int sig = gSignal.load();
    sigset_t pending;
    if (!sig && sigpending(&pending) == 0)
        for (int s : kSignals)
            if (sigismember(&pending, s)) sig = s;
    // A command stopped by the signal (or by its reader) said so itself.
    if (!sig || status >= 128) return status;
    error(std::string("stopped by ") + signalName(sig) + " after the output was complete");
    return 128 + sig;
}

const char *signalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

std::string shown(const std::string &path) {
    if (!path.empty() && (path == gStdinPath || path == gStdoutPath)) return "-";
    return path;
}

StdinSource::~StdinSource() {
    if (!named.empty()) ::unlink(named.c_str());
    if (fd >= 0) ::close(fd);
}

// A private file in the folder for temporary files, open for reading and
// writing: without a name from the start where the file system allows it,
// else made new (never through a link put in its place) at mode 0600, its
// name in *named. -1 with errno set on failure.
int makeSpool(const char *purpose, std::string *named) {
    named->clear();
    const std::string dir = tempDir();
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = dir + "/.morvante-" + purpose + "-XXXXXX";
    const int made = ::mkostemp(name.data(), O_CLOEXEC);
    if (made >= 0) *named = name;
    return made;
}

// Where the library can open a file by its descriptor, the spool's name goes
// at once: nothing is left behind even if the tool is killed. The path to
// hand the library.
std::string spoolPath(int fd, std::string *named) {
    const std::string byFd = "/proc/self/fd/" + std::to_string(fd);
    if (::access(byFd.c_str(), R_OK) != 0) return named->empty() ? std::string() : *named;
    if (!named->empty() && ::unlink(named->c_str()) == 0) named->clear();
    return byFd;
}

namespace {

// The checks both ways of reading standard input make first; with stdin a
// regular file read from its start, s.path is set to it and nothing is kept.
int settleStdin(StdinSource &s, bool *isFile) {
    *isFile = false;
    if (::isatty(STDIN_FILENO)) {
        error("'-' reads a WAVE file from standard input, which is a terminal: pipe one in "
              "(cat a.wav | morvante ...) or name the file");
        return kExitUsage;
    }
    struct stat st {};
    // A regular file read from its start is the file itself: no copy.
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
        ::lseek(STDIN_FILENO, 0, SEEK_CUR) == 0 && ::access("/proc/self/fd/0", R_OK) == 0) {
        s.path = gStdinPath = "/proc/self/fd/0";
        *isFile = true;
        return kExitOk;
    }
    s.fd = makeSpool("stdin", &s.named);
    if (s.fd >= 0) s.path = spoolPath(s.fd, &s.named);
    if (s.path.empty()) {
        error("standard input could not be kept in '" + tempDir() +
              "': " + std::strerror(s.fd < 0 ? errno : ENOENT));
        return kExitFailed;
    }
    gStdinPath = s.path;
    return kExitOk;
}

// One read from the pipe, kept in the spool: the bytes read (0 at its end),
// or -1 after saying why (s.failed holds the exit status).
ssize_t readSomeStdin(StdinSource &s, char *buf, size_t n) {
    if (s.failed) return -1;
    if (s.ended) return 0;
    for (;;) {
        const ssize_t got = waitReady(STDIN_FILENO, POLLIN) ? ::read(STDIN_FILENO, buf, n) : -1;
        if (got < 0 && errno == EINTR && !gSignal) continue;
        if (gSignal) {
            const int sig = gSignal.load();
            error(std::string("stopped by ") + signalName(sig) + " while reading standard input");
            s.failed = 128 + sig;
            return -1;
        }
        if (got < 0) {
            error(std::string("standard input could not be read: ") + std::strerror(errno));
            s.failed = kExitFailed;
            return -1;
        }
        if (got == 0) {
            s.ended = true;
            return 0;
        }
        if (!writeAll(s.fd, buf, size_t(got))) {
            if (gSignal) continue; // said at the next read
            error("standard input could not be kept in '" + tempDir() +
                  "': " + std::strerror(errno));
            s.failed = kExitFailed;
            return -1;
        }
        s.received += uint64_t(got);
        return got;
    }
}

} // namespace

int openStdinStream(StdinSource &s) {
    bool isFile = false;
    const int status = settleStdin(s, &isFile);
    s.streaming = status == kExitOk && !isFile;
    return status;
}

int64_t readStdinAt(StdinSource &s, uint64_t at, void *p, uint32_t cb) {
    auto *out = static_cast<char *>(p);
    uint32_t done = 0;
    // What was read already is in the spool.
    while (done < cb && at + done < s.received) {
        const size_t want = size_t(std::min<uint64_t>(cb - done, s.received - (at + done)));
        const ssize_t n = ::pread(s.fd, out + done, want, off_t(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error(std::string("standard input's copy could not be read back: ") +
                  std::strerror(n < 0 ? errno : EIO));
            s.failed = kExitFailed;
            return -1;
        }
        done += uint32_t(n);
    }
    // A gap before the offset asked for is read (and kept) on the way.
    static thread_local char skip[1 << 16];
    while (s.received < at) {
        const ssize_t n =
            readSomeStdin(s, skip, size_t(std::min<uint64_t>(sizeof skip, at - s.received)));
        if (n < 0) return -1;
        if (n == 0) return 0;
    }
    while (done < cb) {
        const ssize_t n = readSomeStdin(s, out + done, cb - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += uint32_t(n);
    }
    return done;
}

int drainStdin(StdinSource &s) {
    static thread_local char buf[1 << 16];
    for (;;) {
        const ssize_t n = readSomeStdin(s, buf, sizeof buf);
        if (n < 0) return s.failed;
        if (n == 0) return kExitOk;
    }
}

int openStdin(StdinSource &s) {
    bool isFile = false;
    if (const int status = settleStdin(s, &isFile)) return status;
    return isFile ? kExitOk : drainStdin(s);
}

// Sends the bytes of the private file as they become final.
struct StdoutSender {
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool quit = false;
    uint64_t sent = 0;        // bytes that went to standard output
    uint64_t headerEnd = 0;   // where the data begins; 0 until found
    std::vector<char> header; // the bytes before it, as sent
    int status = kExitOk;     // a failed write's (said already)
};

namespace {

// Where the data chunk's bytes begin in the file being written, once its
// header is there; 0 before.
uint64_t dataStart(int fd, uint64_t size) {
    for (uint64_t at = 12; at + 8 <= size;) {
        unsigned char h[8];
        if (::pread(fd, h, 8, off_t(at)) != 8) return 0;
        if (std::memcmp(h, "data", 4) == 0) return at + 8;
        const uint64_t n =
            uint64_t(h[4]) | uint64_t(h[5]) << 8 | uint64_t(h[6]) << 16 | uint64_t(h[7]) << 24;
        at += 8 + n + (n & 1);
    }
    return 0;
}

// Sends the file from what went out up to its size now; with fAll, up to
// its end whatever it holds. Only the sender's thread (or, once it has
// ended, the caller) runs it. 0 or the status of a failed write.
int sendMore(StdoutTarget &t, bool fAll, bool fQuietSignal) {
    StdoutSender &s = *t.sender;
    struct stat st {};
    if (s.status || ::fstat(t.fd, &st) != 0) return s.status;
    const uint64_t size = uint64_t(st.st_size);
    if (!s.headerEnd) s.headerEnd = dataStart(t.fd, size);
    // The header is final once the data has begun (its sizes come first).
    if (!fAll && (!s.headerEnd || size <= s.headerEnd)) return kExitOk;
    static thread_local char buf[1 << 16];
    while (s.sent < size) {
        const ssize_t n = ::pread(t.fd, buf, size_t(std::min<uint64_t>(sizeof buf, size - s.sent)),
                                  off_t(s.sent));
        if (n < 0 && errno == EINTR && !gSignal) continue;
        if (n <= 0 || !writeAll(STDOUT_FILENO, buf, size_t(n))) {
            if (const int sig = gSignal.load()) {
                // The sender's own stop is said by the conversion's.
                if (!fQuietSignal)
                    error(std::string("stopped by ") + signalName(sig) +
                          ": standard output got part of the file");
                s.status = 128 + sig;
            } else if (n > 0 && errno == EPIPE) {
                s.status = kExitPipe; // the reader went away: quiet, as in any pipeline
            } else {
                error(std::string("'-' could not be written: ") +
                      std::strerror(n < 0 ? errno : EIO));
                s.status = kExitFailed;
            }
            return s.status;
        }
        for (ssize_t i = 0; i < n && s.sent + uint64_t(i) < s.headerEnd; ++i)
            s.header.push_back(buf[i]);
        s.sent += uint64_t(n);
    }
    return kExitOk;
}

// Ends the sender's thread.
void joinSender(StdoutTarget &t) {
    if (!t.sender || !t.sender->thread.joinable()) return;
    {
        std::lock_guard lock(t.sender->m);
        t.sender->quit = true;
    }
    t.sender->cv.notify_one();
    t.sender->thread.join();
}

} // namespace

StdoutTarget::StdoutTarget() = default;

StdoutTarget::~StdoutTarget() {
    joinSender(*this);
    if (!named.empty()) ::unlink(named.c_str());
    if (fd >= 0) ::close(fd);
}

int prepareStdout(StdoutTarget &t) {
    if (::isatty(STDOUT_FILENO)) {
        error("'-' writes the WAVE file to standard output, which is a terminal: redirect it "
              "(> out.wav) or pipe it on (| ...)");
        return kExitUsage;
    }
    t.fd = makeSpool("stdout", &t.named);
    if (t.fd >= 0) t.path = spoolPath(t.fd, &t.named);
    if (t.path.empty()) {
        error("no room for the file bound for standard output in '" + tempDir() +
              "': " + std::strerror(t.fd < 0 ? errno : ENOENT));
        return kExitFailed;
    }
    gStdoutPath = t.path;
    return kExitOk;
}

void startSending(StdoutTarget &t) {
    if (t.sender || !t.named.empty() || t.fd < 0) return;
    t.sender = std::make_unique<StdoutSender>();
    StdoutSender *s = t.sender.get();
    try {
        s->thread = std::thread([&t, s] {
            std::unique_lock lock(s->m);
            while (!s->quit) {
                // Woken as blocks are written; a look now and then besides.
                s->cv.wait_for(lock, std::chrono::milliseconds(20));
                if (s->quit) break;
                lock.unlock();
                const int status = sendMore(t, false, true);
                lock.lock();
                if (status) break;
            }
        });
    } catch (...) {
        // No thread: the file goes out when it is finished, as before.
        t.sender.reset();
    }
}

void moreWritten(StdoutTarget &t) noexcept {
    if (t.sender) t.sender->cv.notify_one();
}

bool stopSending(StdoutTarget &t) {
    joinSender(t);
    return t.sender && t.sender->sent > 0;
}

int sendToStdout(StdoutTarget &t) {
    if (t.sender) {
        joinSender(t);
        if (const int status = sendMore(t, true, false)) return status;
        // What went out before the end must be what the file now begins with.
        StdoutSender &s = *t.sender;
        std::vector<char> now(s.header.size());
        if (::pread(t.fd, now.data(), now.size(), 0) != ssize_t(now.size()) || now != s.header) {
            error("'-': the file's header changed after it went to standard output; what "
                  "standard output got is not the converted file");
            return kExitFailed;
        }
        return kExitOk;
    }
    if (!t.named.empty()) {
        // Without /proc the library wrote the file by its name, replacing
        // the one made for it: read what is there now.
        const int now = ::open(t.named.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (now < 0) {
            error(std::string("the finished file could not be read back: ") + std::strerror(errno));
            return kExitFailed;
        }
        ::close(t.fd);
        t.fd = now;
        // From here the file needs no name: nothing can be left behind.
        ::unlink(t.named.c_str());
        t.named.clear();
    }
    t.sender = std::make_unique<StdoutSender>();
    return sendMore(t, true, false);
}

} // namespace cli
