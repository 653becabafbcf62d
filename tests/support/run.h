// Runs a command line for tests and captures what it printed.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace fx {

struct RunResult {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out, err;
};

// Runs cmd with /bin/sh, stdin from /dev/null.
RunResult run(const std::string &cmd);

// Quotes a word for the shell.
std::string shq(const std::string &s);

// A shell prefix for a command whose tool is stopped by a signal: under the
// address sanitizer, the leak check at the exit of such a process now and
// then never ends (its tracer waits on a thread with the signal pending), so
// it is left to the other tests there. Empty of effect in other builds.
constexpr const char kNoExitLeakCheck[] =
    "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 ";

// Whether a program is on PATH.
bool haveProgram(const std::string &name);

// Whether every peer tool is on PATH. Each missing one fails the calling test
// with a message saying how to install it, so a missing peer never lets a
// test pass; the caller returns when this is false.
bool havePeers(std::initializer_list<const char *> tools);

// ADPCM files the peers' encoders write, each from one 22050 Hz stereo sweep
// of the given length made by sox, in dir: one file per maker named, of
// "sox", "sox-mono", "ffmpeg", "ffmpeg-2048" (2048-byte blocks) and
// "libsndfile". A maker that fails fails the calling test; its file is left
// out.
struct PeerFile {
    std::string maker, path;
};
class TempDir;
std::vector<PeerFile> peerAdpcmFiles(const TempDir &dir, double seconds,
                                     std::initializer_list<const char *> makers);

} // namespace fx
