/*
 * Runs a program as the first process of a new session on a pseudo-terminal and keeps the master
 * side, through which keys go in and output comes back. Output enters shown_ only when readMore
 * runs, from the header's waitFor or from wait(), so nothing is collected between waits. status_
 * stays negative until wait() has reaped the child; running(), a repeated wait() and the
 * destructor go by it.
 */
#include "support/pty_session.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fx {

namespace {

// The job-control leader: the session's first process, as a shell is.
[[noreturn]] void leadJob(char **args) {
    ::signal(SIGTTOU, SIG_IGN);
    // Parent and child both set the group and the terminal's foreground group, so the order in
    // which they run does not matter. SIGTTOU is ignored meanwhile because tcsetpgrp from a
    // background group would stop its caller; the child restores it, since an ignored signal stays
    // ignored across exec.
    const pid_t job = ::fork();
    if (job == 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        ::signal(SIGTTOU, SIG_DFL);
        ::execv(args[0], args);
        ::_exit(127);
    }
    ::setpgid(job, job);
    ::tcsetpgrp(STDIN_FILENO, job);
    for (;;) {
        int raw = 0;
        // WUNTRACED makes this return for a stop as well as for an end. The leader exits with the
        // job's own result, so a job ended by signal 2 shows up in wait() as 130.
        if (::waitpid(job, &raw, WUNTRACED) != job) ::_exit(127);
        if (WIFEXITED(raw)) ::_exit(WEXITSTATUS(raw));
        if (WIFSIGNALED(raw)) ::_exit(128 + WTERMSIG(raw));
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, "\r\n[stopped]\r\n", 13);
        char c = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != 'c') {
        }
        ::tcsetpgrp(STDIN_FILENO, job);
        ::kill(-job, SIGCONT);
    }
}

} // namespace

PtySession::PtySession(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       bool fAsJob, int columns) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 24;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
        for (const std::string &e : env)
            ::putenv(const_cast<char *>(e.c_str()));
        // A crash the test provokes leaves no core file behind.
        const struct rlimit none {};
        ::setrlimit(RLIMIT_CORE, &none);
        if (fAsJob) leadJob(args.data());
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

PtySession::~PtySession() {
    // A child already reaped must not be signalled: its pid may belong to another process by now.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

bool PtySession::readMore() {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, 60000);
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false; // EIO: the program closed its side
    shown_.append(buf, size_t(n));
    return true;
}

void PtySession::type(const std::string &keys) {
    [[maybe_unused]] ssize_t n = ::write(master_, keys.data(), keys.size());
}

void PtySession::endOfInput() {
    struct termios t {};
    type(std::string(1, ::tcgetattr(master_, &t) == 0 ? char(t.c_cc[VEOF]) : '\x04'));
}

bool PtySession::running() const {
    if (pid_ <= 0 || status_ >= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped, so wait() can still fetch its status. si_pid
    // stays 0 while nothing has ended.
    return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void PtySession::resize(int columns) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 24;
    ::ioctl(master_, TIOCSWINSZ, &ws);
}

void PtySession::signal(int sig) {
    ::kill(pid_, sig);
}

int PtySession::wait() {
    if (status_ >= 0) return status_;
    // Output is drained first, because a program blocked on a full terminal would never reach its
    // exit.
    while (readMore()) {
    }
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) != pid_) return -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    return status_;
}

struct termios PtySession::modes() const {
    struct termios t {};
    ::tcgetattr(master_, &t);
    return t;
}

} // namespace fx
