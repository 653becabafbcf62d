#include "commands.h"

#include "morvante.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

Answer gAnswer = Answer::Ask;
bool gWaitOnNotices = false;

// Runs the library's pending messages, so that playback goes on while a box
// waits for its answer. A quit message stays queued for whoever waits next.
void dispatchPending() {
    int32_t code = 0;
    if (MorvanteDispatchMessages(&code) == MORVANTE_QUIT) MorvantePostQuitMessage(code);
}

// Reads a line from the terminal, dispatching messages while none comes.
bool readLine(std::string &line) {
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int r = ::poll(&p, 1, 20);
        if (r > 0 || (r < 0 && errno != EINTR)) return bool(std::getline(std::cin, line));
        dispatchPending();
    }
}

void traceToStderr(void *, const char *text) {
    std::fputs(text, stderr);
}

int32_t consoleMessageBox(void *, MORVANTE_HWND, const char *text, const char *caption,
                          uint32_t style) {
    const bool yesNo = (style & MORVANTE_MB_TYPEMASK) == MORVANTE_MB_YESNO;
    std::fprintf(stderr, "%s: %s\n", caption, text);
    if (!yesNo) {
        if (gWaitOnNotices && ::isatty(STDIN_FILENO)) {
            std::fputs("  [Enter] ", stderr);
            std::fflush(stderr);
            std::string line;
            readLine(line);
        }
        return MorvanteGetDefaultButton(style);
    }
    if (gAnswer == Answer::Yes || gAnswer == Answer::No) {
        const bool yes = gAnswer == Answer::Yes;
        std::fprintf(stderr, "  -> %s (%s)\n", yes ? "yes" : "no", yes ? "--yes" : "--no");
        return yes ? MORVANTE_IDYES : MORVANTE_IDNO;
    }
    if (!::isatty(STDIN_FILENO)) {
        const int32_t def = MorvanteGetDefaultButton(style);
        std::fprintf(stderr, "  -> %s (no terminal to ask; --yes or --no chooses)\n",
                     def == MORVANTE_IDYES ? "yes" : "no");
        return def;
    }
    for (;;) {
        std::fputs("  [y/n] ", stderr);
        std::fflush(stderr);
        std::string line;
        if (!readLine(line)) return MORVANTE_IDNO;
        if (line == "y" || line == "Y" || line == "yes") return MORVANTE_IDYES;
        if (line == "n" || line == "N" || line == "no") return MORVANTE_IDNO;
    }
}

int32_t answerYesSilently(void *, MORVANTE_HWND, const char *, const char *, uint32_t style) {
    return (style & MORVANTE_MB_TYPEMASK) == MORVANTE_MB_YESNO ? MORVANTE_IDYES
                                                               : MorvanteGetDefaultButton(style);
}

} // namespace

uint16_t quietFormatTag(const std::string &path) {
    // The reason of the failed job stays as it was for the caller.
    MorvanteSetMessageBoxHook(answerYesSilently, nullptr);
    MorvanteWaveFile *f = nullptr;
    uint16_t tag = 0;
    if (MorvanteWaveOpen(path.c_str(), &f) == 0) {
        MorvanteWaveInfo info{};
        info.cbStruct = sizeof info;
        if (MorvanteWaveGetInfo(f, &info) == 0) tag = info.wFormatTag;
        MorvanteWaveClose(f);
    }
    MorvanteSetMessageBoxHook(consoleMessageBox, nullptr);
    return tag;
}

void installConsole(Answer answer, bool trace) {
    gAnswer = answer;
    MorvanteSetMessageBoxHook(consoleMessageBox, nullptr);
    if (trace) MorvanteSetDebugSink(traceToStderr, nullptr);
}

void consoleWaitOnNotices(bool fWait) {
    gWaitOnNotices = fWait;
}

void error(const std::string &message) {
    std::fprintf(stderr, "morvante: %s\n", message.c_str());
}

std::string failure(const std::string &path, int32_t result) {
    return "'" + path + "' " + MorvanteGetErrorName(result);
}

std::string openFailure(const std::string &path, int32_t result) {
    const std::string name = "'" + path + "'";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "cannot open " + name + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "cannot open " + name + ": it is a directory";
    // The library's word on why it could not open the file ("not a regular
    // file" for a FIFO, a socket or a device).
    if (const char *why = MorvanteGetErrorReason(); why && *why)
        return "cannot open " + name + ": " + why;
    if (::access(path.c_str(), R_OK) != 0)
        return "cannot open " + name + ": " + std::strerror(errno);
    return failure(path, result);
}

} // namespace cli
