#include "platform/debugout.h"

#include "platform/hook.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
Hook<DebugSinkProc> gSink;
} // namespace

void OutputDebugStr(const char *pszText) {
    auto [sink, user] = gSink.get();
    if (sink && pszText) sink(user, pszText);
}

void debugSetSink(DebugSinkProc pfn, void *pUser) {
    gSink.set(pfn, pUser);
}

namespace {
constexpr size_t kTraceBuffer = 512;
}

void dprintf(const char *szFormat, ...) {
    char text[kTraceBuffer];
    va_list args;
    va_start(args, szFormat);
    int n = std::vsnprintf(text, sizeof text, szFormat, args);
    va_end(args);
    if (n < 0) return;

    // The line as sent: each "\n" becomes "\r\n" and one more line break ends
    // it. It must fit the 512-byte buffer with its terminator, so a longer
    // text is cut, never a line break in half, and the closing "\r\n" is
    // always there.
    char line[kTraceBuffer];
    constexpr size_t kRoom = kTraceBuffer - 3; // closing "\r\n" and terminator
    size_t out = 0;
    for (const char *p = text; *p; ++p) {
        const size_t need = *p == '\n' ? 2 : 1;
        if (out + need > kRoom) break;
        if (*p == '\n') line[out++] = '\r';
        line[out++] = *p;
    }
    line[out++] = '\r';
    line[out++] = '\n';
    line[out] = '\0';

    // The prefix and its line reach the sink together, also when several
    // threads trace at once. Recursive: a sink may trace again on its thread.
    static std::recursive_mutex lineMutex;
    std::lock_guard lock(lineMutex);
    OutputDebugStr("MORVANTE: ");
    OutputDebugStr(line);
}
