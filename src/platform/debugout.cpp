#include "platform/debugout.h"

namespace {
DebugSinkProc gSink = nullptr;
void *gSinkUser = nullptr;
} // namespace

void OutputDebugStr(const char *pszText) {
    if (gSink && pszText) gSink(gSinkUser, pszText);
}

void debugSetSink(DebugSinkProc pfn, void *pUser) {
    gSink = pfn;
    gSinkUser = pfn ? pUser : nullptr;
}
