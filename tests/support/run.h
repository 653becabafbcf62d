// Runs a command line for tests and captures what it printed.
#pragma once

#include <initializer_list>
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

// Whether every peer tool is on PATH. Each missing one fails the calling test
// with a message saying how to install it, so a missing peer never lets a
// test pass; the caller returns when this is false.
bool havePeers(std::initializer_list<const char *> tools);

} // namespace fx
