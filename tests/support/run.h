// Runs a command line for tests and captures what it printed.
#pragma once

#include <string>

namespace fx {

struct RunResult {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out, err;
};

// Runs cmd with /bin/sh, stdin from /dev/null.
RunResult run(const std::string &cmd);

// Quotes a word for the shell.
std::string shq(const std::string &s);

// Whether a program is on PATH.
bool haveProgram(const std::string &name);

} // namespace fx
