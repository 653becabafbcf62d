/*
 * Runs a shell command on a pseudo-terminal and gathers what it prints in screen_. waitFor and
 * wait call readSome in slices of 100 ms, so they can check their one-minute limit even when the
 * program is silent. closed_ records that no more output can come and reaped_ that the child's
 * status has been taken; later calls go by both.
 */
#include "support/terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fx {

Terminal::Terminal(const std::string &cmd) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return;
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    fd_ = master;
    pid_ = pid;
}

Terminal::~Terminal() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
}

bool Terminal::readSome(int timeoutMs) {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) return true;
    // A timeout returns true, since a quiet terminal is still open.
    if (r <= 0) return r == 0;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // EIO: every descriptor of the terminal's other side is closed.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    screen_.append(buf, size_t(n));
    return true;
}

bool Terminal::waitFor(const std::string &text) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The search covers the whole screen, so text shown before this call ends the wait at once.
    while (screen_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > limit) return false;
        if (!readSome(100) && closed_) return screen_.find(text) != std::string::npos;
    }
    return true;
}

bool Terminal::running() const {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info{};
    return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void Terminal::type(const std::string &text) {
    // The "!" uses the result of write; with GCC, a cast to void alone does not silence the
    // unused-result warning.
    if (fd_ >= 0) (void)!::write(fd_, text.data(), text.size());
}

void Terminal::endOfInput() {
    termios t{};
    const char eof = ::tcgetattr(fd_, &t) == 0 ? char(t.c_cc[VEOF]) : '\x04';
    type(std::string(1, eof));
}

int Terminal::wait() {
    if (pid_ <= 0 || reaped_) return -1;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!closed_ && std::chrono::steady_clock::now() < limit)
        readSome(100);
    int status = 0;
    // A program that still holds the terminal at the limit is killed, so that waitpid cannot hang;
    // the result is then -1.
    if (!closed_) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    closed_ = reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace fx
