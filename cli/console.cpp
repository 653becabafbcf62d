#include "commands.h"

#include "morvante.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

Answer gAnswer = Answer::Ask;
bool gWaitOnNotices = false;
bool gQuiet = false, gVerbose = false, gTrace = false;

// Everything the tool writes on stderr goes under this lock: conversions run
// on several threads, and a message must not land in the middle of the
// status line or of a question.
std::recursive_mutex gStderr;
bool gStatusShown = false;

// Opens that only want to look at a file answer its questions silently; per
// thread, so that another thread's questions still reach the user.
thread_local bool tSilent = false;

// The file the calling thread's library calls are about, named in their
// questions, and whether a question of theirs was answered No.
thread_local std::string tAbout;
thread_local bool tAnsweredNo = false;

// Writes a whole message to stderr. A signal that comes while stderr is a
// full pipe breaks the wait of the write (our handlers do not restart it);
// the message is still owed, so the write goes on where it stopped.
void sayLocked(const char *prefix, const char *text, const char *suffix) noexcept {
    for (const char *part : {prefix, text, suffix}) {
        size_t left = std::strlen(part);
        while (left) {
            const ssize_t n = ::write(STDERR_FILENO, part, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            part += n;
            left -= size_t(n);
        }
    }
}

void clearLocked() {
    if (gStatusShown) std::fputs("\r\033[K", stderr);
    gStatusShown = false;
}

// Runs the library's pending messages, so that playback goes on while a box
// waits for its answer. A quit message stays queued for whoever waits next.
void dispatchPending() {
    int32_t code = 0;
    if (MorvanteDispatchMessages(&code) == MORVANTE_QUIT) MorvantePostQuitMessage(code);
}

// Reads a line from the terminal, dispatching messages while none comes.
// False at the end of input.
bool readLine(std::string &line) {
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int r = ::poll(&p, 1, 20);
        if (r > 0 || (r < 0 && errno != EINTR)) return bool(std::getline(std::cin, line));
        if (caughtSignal()) return false;
        dispatchPending();
    }
}

void traceToStderr(void *, const char *text) {
    std::lock_guard lock(gStderr);
    clearLocked();
    std::fputs(text, stderr);
}

// Asks until the answer is yes, no, Enter (the default) or the end of input
// (the default too). The lock is held by the caller.
bool askLocked(const std::string &prompt, bool def) {
    for (;;) {
        std::fprintf(stderr, "%s %s ", prompt.c_str(), def ? "[Y/n]" : "[y/N]");
        std::fflush(stderr);
        std::string line;
        if (!readLine(line)) {
            std::fputc('\n', stderr);
            return def;
        }
        if (line.empty()) return def;
        if (line == "y" || line == "Y" || line == "yes") return true;
        if (line == "n" || line == "N" || line == "no") return false;
    }
}

int32_t askOrTell(const char *text, const char *caption, uint32_t style) {
    const int32_t def = MorvanteGetDefaultButton(style);
    const bool yesNo = (style & MORVANTE_MB_TYPEMASK) == MORVANTE_MB_YESNO;
    if (tSilent) return def;
    std::lock_guard lock(gStderr);
    clearLocked();
    // The caption names the library's function that asks: for a person
    // only with the trace. A question names the file it is about, as
    // several files may be converted at once.
    std::string said = gTrace ? std::string(caption) + ": " + text : text;
    if (yesNo && !tAbout.empty()) said = "'" + shown(tAbout) + "': " + said;
    if (!yesNo) {
        if (!gQuiet || gWaitOnNotices) std::fprintf(stderr, "%s\n", said.c_str());
        if (gWaitOnNotices && ::isatty(STDIN_FILENO)) {
            std::fputs("  [Enter] ", stderr);
            std::fflush(stderr);
            std::string line;
            readLine(line);
        }
        return def;
    }
    if (gAnswer == Answer::Yes || gAnswer == Answer::No) {
        const bool yes = gAnswer == Answer::Yes;
        if (!gQuiet)
            std::fprintf(stderr, "%s\n  -> %s (%s)\n", said.c_str(), yes ? "yes" : "no",
                         yes ? "-y" : "--no");
        return yes ? MORVANTE_IDYES : MORVANTE_IDNO;
    }
    if (!canAsk()) {
        if (!gQuiet)
            std::fprintf(stderr, "%s\n  -> %s (no terminal to ask; -y or --no chooses)\n",
                         said.c_str(), def == MORVANTE_IDNO ? "no" : "yes");
        return def;
    }
    return askLocked(said, def != MORVANTE_IDNO) ? MORVANTE_IDYES : MORVANTE_IDNO;
}

// The hook is called from within the library: nothing may be thrown back
// through it. Without memory for the question, its default answer stands.
int32_t consoleMessageBox(void *, MORVANTE_HWND, const char *text, const char *caption,
                          uint32_t style) {
    try {
        const int32_t answer = askOrTell(text, caption, style);
        if (answer == MORVANTE_IDNO) tAnsweredNo = true;
        return answer;
    } catch (...) {
        return MorvanteGetDefaultButton(style);
    }
}

} // namespace

QuestionsAbout::QuestionsAbout(const std::string &path) {
    tAbout = path;
    tAnsweredNo = false;
}
QuestionsAbout::~QuestionsAbout() {
    tAbout.clear();
}
bool answeredNo() {
    return tAnsweredNo;
}

bool quietWaveInfo(const std::string &path, MorvanteWaveInfo *info) {
    // The reason of the failed job stays as it was for the caller.
    tSilent = true;
    MorvanteWaveFile *f = nullptr;
    bool ok = false;
    if (MorvanteWaveOpenEx(path.c_str(), MORVANTE_OPEN_KEEPUNKNOWNINFO, &f) == 0) {
        *info = MorvanteWaveInfo{};
        info->cbStruct = sizeof *info;
        ok = MorvanteWaveGetInfo(f, info) == 0;
        MorvanteWaveClose(f);
    }
    tSilent = false;
    return ok;
}

int32_t quietOpen(const std::string &path, MorvanteWaveFile **file) {
    tSilent = true;
    const int32_t r = MorvanteWaveOpenEx(path.c_str(), MORVANTE_OPEN_KEEPUNKNOWNINFO, file);
    tSilent = false;
    return r;
}

std::string frameTime(uint64_t frame, uint32_t rate) {
    const uint64_t ms = rate ? (frame * 1000 + rate / 2) / rate : 0;
    char buf[48];
    if (ms >= 3600000)
        std::snprintf(buf, sizeof buf, "%u:%02u:%02u.%03u", unsigned(ms / 3600000),
                      unsigned(ms / 60000 % 60), unsigned(ms / 1000 % 60), unsigned(ms % 1000));
    else
        std::snprintf(buf, sizeof buf, "%u:%02u.%03u", unsigned(ms / 60000),
                      unsigned(ms / 1000 % 60), unsigned(ms % 1000));
    return buf;
}

std::string damagedBlock(const MorvanteDamage &d, uint32_t rate) {
    return "block " + std::to_string(d.dwFirstBlock) + " at " + frameTime(d.dwFirstFrame, rate) +
           " is damaged (pair index " + std::to_string(d.dwPairIndex) + " of " +
           std::to_string(d.dwPairs) + ")";
}

std::string damageSummary(const MorvanteDamage &d, uint32_t rate) {
    if (d.dwBlocks == 1) return damagedBlock(d, rate);
    return std::to_string(d.dwBlocks) + " blocks are damaged, the first block " +
           std::to_string(d.dwFirstBlock) + " at " + frameTime(d.dwFirstFrame, rate) +
           " (pair index " + std::to_string(d.dwPairIndex) + " of " + std::to_string(d.dwPairs) +
           ")";
}

uint16_t quietFormatTag(const std::string &path) {
    MorvanteWaveInfo info;
    return quietWaveInfo(path, &info) ? info.wFormatTag : 0;
}

void installConsole(Answer answer, bool trace) {
    gAnswer = answer;
    gTrace = trace;
    MorvanteSetMessageBoxHook(consoleMessageBox, nullptr);
    if (trace) MorvanteSetDebugSink(traceToStderr, nullptr);
}

void setVerbosity(bool quiet, bool verbose) {
    gQuiet = quiet;
    gVerbose = verbose && !quiet;
}
bool isQuiet() {
    return gQuiet;
}
bool isVerbose() {
    return gVerbose;
}

void consoleWaitOnNotices(bool fWait) {
    gWaitOnNotices = fWait;
}

void error(const std::string &message) {
    std::lock_guard lock(gStderr);
    clearLocked();
    sayLocked("morvante: ", message.c_str(), "\n");
}

void errorText(const char *message) noexcept {
    // The lock allocates nothing; stderr is unbuffered.
    try {
        std::lock_guard lock(gStderr);
        clearLocked();
        sayLocked("morvante: ", message, "\n");
    } catch (...) {
        sayLocked("morvante: ", message, "\n");
    }
}

void note(const std::string &message) {
    if (!gQuiet) error(message);
}

void statusLine(const std::string &text) {
    std::lock_guard lock(gStderr);
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    gStatusShown = true;
}

void statusClear() {
    std::lock_guard lock(gStderr);
    clearLocked();
}

bool canAsk() {
    // A spooled standard input was a pipe: isatty says so.
    return ::isatty(STDIN_FILENO) != 0;
}

bool askYesNo(const std::string &question, bool def) {
    std::lock_guard lock(gStderr);
    clearLocked();
    return askLocked(question, def);
}

std::string failure(const std::string &path, int32_t result) {
    return "'" + shown(path) + "' " + MorvanteGetErrorName(result);
}

std::string openFailure(const std::string &path, int32_t result) {
    const std::string name = "'" + shown(path) + "'";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "cannot open " + name + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "cannot open " + name + ": it is a directory";
    // The library's word on why it could not open the file ("not a regular
    // file" for a FIFO, a socket or a device); for a file it read and could
    // not take as WAVE, the cause and what to do about it.
    if (const char *why = MorvanteGetErrorReason(); why && *why)
        return S_ISREG(st.st_mode) &&
                       (result == MORVANTE_ERR_NOTWAVE || result == MORVANTE_ERR_NOFORMAT)
                   ? failure(path, result) + ": " + why
                   : "cannot open " + name + ": " + why;
    if (::access(path.c_str(), R_OK) != 0)
        return "cannot open " + name + ": " + std::strerror(errno);
    return failure(path, result);
}

} // namespace cli
