// Runs a program on a pseudo-terminal of its own, as a user at a terminal
// would: the test types keys into it, reads what it shows, and looks at the
// terminal's modes while and after it runs.
#pragma once

#include <string>
#include <sys/types.h>
#include <termios.h>
#include <utility>
#include <vector>

namespace fx {

class PtySession {
  public:
    // Starts argv[0] (a path) with the environment of the tests plus `env`
    // ("NAME=value"), its stdin, stdout and stderr all on the terminal.
    // fAsJob: run it as a shell runs a job, in a process group of its own
    // under a small job-control leader, so that Ctrl-Z stops it: the leader
    // then takes the terminal, shows "[stopped]", and on a line "c" gives
    // the terminal back and continues the job (as `fg` does).
    // The terminal is `columns` wide.
    PtySession(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               bool fAsJob = false, int columns = 100);
    // Runs a command line with /bin/sh on its own terminal.
    static PtySession shell(const std::string &cmd, int columns = 100) {
        return {{"/bin/sh", "-c", cmd}, {}, false, columns};
    }
    ~PtySession();
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;

    // False when the system had no pseudo-terminal to give.
    bool ok() const { return pid_ > 0 && master_ >= 0; }

    // Reads what the program shows until pred(shown since the last mark)
    // holds; false when the program closed the terminal first, or after a
    // minute, which only a hung program takes.
    template <class Pred> bool waitFor(Pred pred) {
        while (!pred(shown_.substr(mark_)))
            if (!readMore()) return pred(shown_.substr(mark_));
        return true;
    }
    bool waitForText(const std::string &text) {
        return waitFor([&](const std::string &s) { return s.find(text) != std::string::npos; });
    }
    // What follows here is what the next waits look at.
    void mark() { mark_ = shown_.size(); }
    void type(const std::string &keys);
    // The end of input (the terminal's EOF character, Ctrl-D).
    void endOfInput();
    void signal(int sig);
    // Makes the terminal `columns` wide, as a user who drags its window
    // does: the program is sent SIGWINCH.
    void resize(int columns);
    // Whether the program still runs (it is not waited for here).
    bool running() const;
    // Waits for the program's end: its exit status, or 128 + the signal
    // that ended it. Reads what it still shows.
    int wait();
    const std::string &shown() const { return shown_; }
    // The terminal's modes, as the program set them (or left them).
    struct termios modes() const;
    pid_t pid() const { return pid_; }

  private:
    bool readMore();
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string shown_;
    size_t mark_ = 0;
};

} // namespace fx
