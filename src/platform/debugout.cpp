#include "platform/debugout.h"

#include "platform/hook.h"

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
