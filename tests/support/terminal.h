// Runs a command on a pseudo-terminal of its own, for the tests of what a
// program does when a person sits at it: questions, refusals, status lines.
#pragma once

#include <string>
#include <sys/types.h>

namespace fx {

class Terminal {
  public:
    // Starts cmd with /bin/sh on a new pseudo-terminal, 80 columns wide:
    // stdin, stdout and stderr are the terminal. ok() is false when the
    // system has no pseudo-terminals to give.
    explicit Terminal(const std::string &cmd);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool ok() const { return fd_ >= 0; }
    pid_t pid() const { return pid_; }
    // Reads what the program writes until text has appeared (true) or the
    // program has closed the terminal (false). A safety limit of a minute
    // ends a wait for a program that hangs.
    bool waitFor(const std::string &text);
    // Whether the program still runs (it is not waited for here).
    bool running() const;
    // Types the text, as from the keyboard.
    void type(const std::string &text);
    // The end of input (Ctrl-D at the start of a line).
    void endOfInput();
    // Reads the rest and waits for the program: its exit status, or -1 when
    // a signal ended it.
    int wait();
    // Everything the terminal showed so far (the echo of typed text included).
    const std::string &screen() const { return screen_; }

  private:
    bool readSome(int timeoutMs);
    int fd_ = -1;
    pid_t pid_ = -1;
    bool closed_ = false; // the program's side of the terminal is gone
    bool reaped_ = false; // waited for
    std::string screen_;
};

} // namespace fx
